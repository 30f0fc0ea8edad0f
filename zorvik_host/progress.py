"""Progress on a terminal (standard error), drawn by tqdm; silent elsewhere.

tqdm redraws at most a few times a second however fast the updates come, so
a long estimate or a fast session costs the terminal next to nothing.
"""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING, Any, TextIO

from .chips import format_money
from .host import format_time as _format_time

if TYPE_CHECKING:
    from tqdm import tqdm

    from .table import Spin, VirtualTable

REDRAW_SECONDS = 0.25  # the shortest time between two redraws


def is_terminal(stream: TextIO) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def clear_status_line(stream: TextIO | None = None) -> None:
    """Blanks the terminal line that a display stood on, with whatever the terminal echoed
    at its end (Ctrl-C's "^C"), so that the next message starts on a clean line; nothing
    off a terminal (standard error by default)."""
    out = sys.stderr if stream is None else stream
    if not is_terminal(out):
        return
    try:
        width = os.get_terminal_size(out.fileno()).columns
    except (AttributeError, ValueError, OSError):
        width = 0
    # One column short of the width: a full line would wrap on some terminals.
    out.write("\r" + " " * (max(width, 80) - 1) + "\r")
    out.flush()


class _Display:
    def __init__(self, stream: TextIO | None, enabled: bool | None, **bar_options: Any) -> None:
        self.stream = sys.stderr if stream is None else stream
        self.enabled = is_terminal(self.stream) if enabled is None else enabled
        self._bar: tqdm[Any] | None = None
        if self.enabled:  # tqdm is imported only for a display that is shown
            from tqdm import tqdm
            self._bar = tqdm(file=self.stream, mininterval=REDRAW_SECONDS, leave=False, **bar_options)

    def note(self, text: str, stream: TextIO | None = None) -> None:
        """A line of its own (on `stream`, standard output by default), above the display."""
        out = sys.stdout if stream is None else stream
        if self._bar is not None:
            with self._bar.external_write_mode(file=self.stream):
                out.write(text + "\n")
                out.flush()
        else:
            out.write(text + "\n")
            out.flush()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class ProgressBar(_Display):
    """`done` of `total` things of one kind (`unit`: estimates, sessions, cells...); a count
    that grows without a known end where `total` is None."""

    def __init__(self, total: int | None, label: str, stream: TextIO | None = None,
                 enabled: bool | None = None, *, unit: str) -> None:
        super().__init__(stream, enabled, total=total, desc=label, unit=f" {unit}")

    def update(self, done: int) -> None:
        if self._bar is not None:
            self._bar.update(done - self._bar.n)


class SpinTicker(_Display):
    """The play command's display: the latest spin of the table."""

    def __init__(self, stream: TextIO | None = None, enabled: bool | None = None) -> None:
        super().__init__(stream, enabled, bar_format="{desc}")

    def __call__(self, table: VirtualTable, spin: Spin) -> None:
        if self._bar is None:
            return
        elapsed = int(table.clock.time() - table.clock.started) if hasattr(table.clock, "started") else 0
        self._bar.set_description_str(
            f"spin {spin.number:>4}  result {spin.result:>2}"
            f"  table ledger {format_money(table.ledger.balance_cents, table.config.currency):>10}"
            f"  time {_format_time(max(0, elapsed))}", refresh=False)
        self._bar.update(1)
