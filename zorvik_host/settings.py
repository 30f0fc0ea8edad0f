"""Where the virtual host keeps its files."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping

from . import safe_files

DATA_DIR_VARIABLE = "ZORVIK_DATA_DIR"

# Reports carry mail addresses and money: everything is kept to its owner.
PRIVATE_DIR = 0o700
PRIVATE_FILE = 0o600


class DataDirError(OSError):
    """A data directory, or a path in it, that a session cannot write to."""


def default_data_dir(environ: Mapping[str, str] | None = None) -> Path:
    env = os.environ if environ is None else environ
    chosen = env.get(DATA_DIR_VARIABLE)
    return Path(chosen).expanduser() if chosen else Path.home() / ".zorvik"


def _private_dir(path: Path, what: str) -> None:
    if path.exists() and not path.is_dir():
        raise DataDirError(f"the {what} {path} is not a directory")
    try:
        path.mkdir(mode=PRIVATE_DIR, parents=True, exist_ok=True)
        os.chmod(path, PRIVATE_DIR)
    except OSError as exc:
        raise DataDirError(f"cannot use {path} as the {what}: {exc.strerror or exc}") from None
    if not os.access(path, os.W_OK | os.X_OK):
        raise DataDirError(f"the {what} {path} is not writable")


def _entry_dir(path: Path, what: str) -> None:
    """A directory inside the data directory: made or tightened, never through a link."""
    try:
        safe_files.private_dir(path, what)
    except safe_files.UnsafePathError as exc:
        raise DataDirError(str(exc)) from None
    except OSError as exc:
        raise DataDirError(f"cannot use {path} as the {what}: {exc.strerror or exc}") from None
    if not os.access(path, os.W_OK | os.X_OK):
        raise DataDirError(f"the {what} {path} is not writable")


@dataclass(frozen=True)
class DataDir:
    """The session store, the mail outbox and the drawn pictures, in one directory."""

    root: Path

    @property
    def database(self) -> Path:
        return self.root / "zorvik.sqlite3"

    @property
    def outbox(self) -> Path:
        return self.root / "outbox"

    @property
    def curves(self) -> Path:
        return self.root / "curves"

    @property
    def plots(self) -> Path:
        return self.root / "plots"

    def create(self) -> "DataDir":
        """The directory, its outbox and curves, all owner-only.

        Every path a session writes is checked here, before the first spin,
        so that a session is never played only to fail at its report. The
        directory itself may be a link the player chose; what is made or
        tightened inside it is never reached through a link.
        """
        try:
            str(self.root).encode("utf-8")
        except UnicodeEncodeError:
            raise DataDirError(f"the data directory {str(self.root)!r} holds a byte that is not UTF-8 text,"
                               " and the store keeps the paths of curves and mails as text:"
                               " give another data directory") from None
        _private_dir(self.root, "data directory")
        _entry_dir(self.outbox, "mail outbox")
        _entry_dir(self.curves, "curve directory")
        from .store_schema import sqlite_files
        db = self.database
        for companion in sqlite_files(db):
            safe_files.refuse_link(companion, "session store file")
        if db.exists() and not db.is_file():
            raise DataDirError(f"the session store {db} is not a file")
        if db.exists() and not os.access(db, os.R_OK | os.W_OK):
            raise DataDirError(f"the session store {db} cannot be read and written")
        return self

    def create_plots(self) -> Path:
        _private_dir(self.root, "data directory")
        _entry_dir(self.plots, "picture directory")
        return self.plots

    def check_readable(self) -> None:
        """For reading the history: the directory must be there."""
        if not self.root.exists():
            raise DataDirError(f"the data directory {self.root} does not exist")
        if not self.root.is_dir():
            raise DataDirError(f"the data directory {self.root} is not a directory")
