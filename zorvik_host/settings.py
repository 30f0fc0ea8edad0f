"""Where the virtual host keeps its files."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping

DATA_DIR_VARIABLE = "ZORVIK_DATA_DIR"


def default_data_dir(environ: Mapping[str, str] | None = None) -> Path:
    env = os.environ if environ is None else environ
    chosen = env.get(DATA_DIR_VARIABLE)
    return Path(chosen).expanduser() if chosen else Path.home() / ".zorvik"


@dataclass(frozen=True)
class DataDir:
    """The session store, the mail outbox and the drawn curves, in one directory."""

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

    def create(self) -> "DataDir":
        if self.root.exists() and not self.root.is_dir():
            raise NotADirectoryError(f"the data directory {self.root} is not a directory")
        # Reports carry mail addresses and money: keep them to their owner.
        self.root.mkdir(mode=0o700, parents=True, exist_ok=True)
        return self
