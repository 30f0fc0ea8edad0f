"""Progress lines on a terminal; silent when the output is not a terminal."""

from __future__ import annotations

import sys
from typing import TextIO

from .chips import format_cents
from .table import _format_time


def _is_terminal(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class StatusLine:
    """One line redrawn in place."""

    def __init__(self, stream: TextIO | None = None, enabled: bool | None = None):
        self.stream = sys.stderr if stream is None else stream
        self.enabled = _is_terminal(self.stream) if enabled is None else enabled
        self._width = 0

    def show(self, text: str) -> None:
        if not self.enabled:
            return
        pad = max(0, self._width - len(text))
        self.stream.write("\r" + text + " " * pad)
        self.stream.flush()
        self._width = len(text)

    def note(self, text: str, stream: TextIO | None = None) -> None:
        """A line of its own (on `stream`, standard output by default), above the status line."""
        self.clear()
        out = sys.stdout if stream is None else stream
        out.write(text + "\n")
        out.flush()

    def clear(self) -> None:
        if self.enabled and self._width:
            self.stream.write("\r" + " " * self._width + "\r")
            self.stream.flush()
            self._width = 0

    def close(self) -> None:
        if self.enabled and self._width:
            self.stream.write("\n")
            self.stream.flush()
            self._width = 0


class ProgressBar(StatusLine):
    def __init__(self, total: int, label: str, stream: TextIO | None = None,
                 enabled: bool | None = None, width: int = 30):
        super().__init__(stream, enabled)
        self.total, self.label, self.bar_width = total, label, width

    def update(self, done: int) -> None:
        filled = self.bar_width * done // self.total if self.total else self.bar_width
        bar = "#" * filled + "-" * (self.bar_width - filled)
        self.show(f"{self.label} [{bar}] {done}/{self.total}")


class SpinTicker(StatusLine):
    """The play command's display: one update per spin of the table."""

    def __call__(self, table, spin) -> None:
        elapsed = int(table.clock.time() - table.clock.started) if hasattr(table.clock, "started") else 0
        self.show(f"spin {spin.number:>4}  result {spin.result:>2}"
                  f"  table balance {format_cents(table.ledger.balance_cents):>10}"
                  f"  time {_format_time(max(0, elapsed))}")
