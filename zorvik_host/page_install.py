"""Listing the strategy in a host page of the user's choosing, safely.

The edit itself is the installer module's `add_code_after_line`; this file
checks the page before and after, so the user learns plainly whether the
page now lists the strategy, already did, or cannot. The check and the edit
are one step under the page's entry lock (safe_files.locked), which the
installer module's own import takes too: installs running at once list the
strategy once, and none reads a page another is rewriting.
"""

from __future__ import annotations

import contextlib
import io
import types
from dataclasses import dataclass
from os import PathLike
from pathlib import Path

from zorvik_host import safe_files
from zorvik_host.errors import UserError
from zorvik_host.installer_cli import ANCHOR, ENTRY, load_installer


class InstallError(UserError):
    """The page cannot be given the strategy's entry."""


@dataclass(frozen=True)
class InstallOutcome:
    page: Path
    changed: bool


def resolve_page(page: str | PathLike[str]) -> Path:
    """The page file: `page` itself, or the index.html inside a directory."""
    path = Path(page).expanduser()
    if path.is_dir():
        inner = path / "index.html"
        if not inner.is_file():
            raise InstallError(f"{path} is a directory without an index.html")
        path = inner
    if not path.exists():
        raise InstallError(f"no page at {path}")
    if not path.is_file():
        raise InstallError(f"{path} is not a regular file")
    return path


def _read(path: Path) -> str:
    try:
        # Text mode with the default encoding, as the installer reads it;
        # under the page lock, so never half way through another's rewrite.
        with safe_files.locked(path), open(path) as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise InstallError(f"cannot read {path}: {exc}") from exc


def _installer() -> types.ModuleType:
    """The installer module, imported so that its own import step edits no page."""
    try:
        installer = load_installer()
    except ImportError as exc:
        raise InstallError(f"the installer module cannot be imported: {exc}") from exc
    if not hasattr(installer, "add_code_after_line"):
        raise InstallError("this build of the installer offers no add_code_after_line")
    return installer


def needs_entry(path: Path) -> bool:
    """Whether the page still lacks the strategy's entry. A page that lacks
    it and the line it goes below is refused."""
    text = _read(path)
    if ENTRY in text:
        return False
    if ANCHOR not in text:
        raise InstallError(f"{path} has no line holding {ANCHOR.strip()} followed by a blank,"
                           " below which the strategy is listed")
    return True


def install(page: str | PathLike[str]) -> InstallOutcome:
    path = resolve_page(page)
    with safe_files.locked(safe_files.entry_lock_path(path), lock_file=True):
        if not needs_entry(path):
            return InstallOutcome(path, changed=False)
        installer = _installer()
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            installer.add_code_after_line(str(path), installer.code1, ANCHOR)
        if ENTRY not in _read(path):
            said = printed.getvalue().strip()
            raise InstallError(f"the page was not changed: {said}" if said else
                               f"the page {path} was not changed")
    return InstallOutcome(path, changed=True)
