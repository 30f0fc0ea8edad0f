"""Installing the Zorvik strategy into a host page that the user names.

Importing `Add_strategy_Zorvik` lists the strategy in the page beside the
module (or in `sys._MEIPASS`), once per process. To install into any other
page, `install_into(page)` imports the installer without letting its import
step touch a real page, then does the same step for the page given.
"""

import contextlib
import importlib
import io
import sys
import tempfile
import types
from collections.abc import Iterator
from os import PathLike
from pathlib import Path

from zorvik_host import safe_files

MODULE_NAME = "Add_strategy_Zorvik"
ENTRY = '<option value="Zorvik">Zorvik</option>'
ANCHOR = '<option value="Quessel">Quessel</option> '
ALREADY_LISTED = "Strategy 'Zorvik' is already listed in '{page}'. Code not added."

_UNSET = object()


@contextlib.contextmanager
def _unpacked_into(directory: str) -> Iterator[None]:
    """`sys._MEIPASS` set to `directory` for the duration, then put back as it was.
    (A frozen build's own attribute, so typeshed knows it not: set by name.)"""
    saved = getattr(sys, "_MEIPASS", _UNSET)
    setattr(sys, "_MEIPASS", directory)
    try:
        yield
    finally:
        if saved is _UNSET:
            delattr(sys, "_MEIPASS")
        else:
            setattr(sys, "_MEIPASS", saved)


def load_installer() -> types.ModuleType:
    """The installer module. A first import here runs its page step against an
    empty scratch directory (its one message is discarded), so no page is edited."""
    if MODULE_NAME in sys.modules:
        return sys.modules[MODULE_NAME]
    with tempfile.TemporaryDirectory() as scratch, _unpacked_into(scratch), \
            contextlib.redirect_stdout(io.StringIO()):
        return importlib.import_module(MODULE_NAME)


def _lists_strategy(page: str | PathLike[str]) -> bool:
    try:
        with safe_files.locked(page), open(page, "r") as file:
            return ENTRY in file.read()
    except Exception:
        return False  # add_code_after_line reports why the page cannot be read


def install_into(page: str | PathLike[str]) -> None:
    """List the strategy in `page` as importing the installer beside it would:
    below the Quessel entry, unless the page lists Zorvik already. Reports by
    printing one line on failure or when nothing was added; silent on success.
    The check and the insertion hold the page's entry lock, as the import does."""
    installer = load_installer()
    with safe_files.locked(safe_files.entry_lock_path(Path(page)), lock_file=True):
        if _lists_strategy(page):
            print(ALREADY_LISTED.format(page=page))
            return
        installer.add_code_after_line(page, installer.code1, ANCHOR)
