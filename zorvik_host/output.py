"""What a command prints: text for a person, or one JSON document for a program.

With `--json` standard output carries the document and nothing else; every
other line a command or the strategy prints goes to standard error.
"""

from __future__ import annotations

import json
import sys
from contextlib import redirect_stdout
from typing import Any, TextIO

from .jsonable import plain


class Output:
    def __init__(self, json_mode: bool = False) -> None:
        self.json_mode = json_mode
        self.document: dict[str, Any] | None = None
        # The answer's stream, kept while the strategy's own prints go to standard error.
        self._stdout = sys.stdout

    def line(self, text: str = "") -> None:
        """Part of the text answer; left out of a JSON answer (the document says it)."""
        if not self.json_mode:
            print(text, file=self._stdout, flush=True)

    def note(self, text: str) -> None:
        """A message on the way to the answer: standard output for text, standard error for JSON."""
        print(text, file=sys.stderr if self.json_mode else self._stdout, flush=True)

    def set_document(self, document: dict[str, Any]) -> None:
        self.document = document


def strategy_prints_to_stderr() -> redirect_stdout[TextIO]:
    """The strategy's own waiting messages are progress, not the answer."""
    return redirect_stdout(sys.stderr)


def dump_json(document: dict[str, Any], stream: TextIO) -> None:
    stream.write(json.dumps(plain(document), indent=2, allow_nan=False) + "\n")
    stream.flush()


def percent(p: float, digits: int = 2) -> str:
    """A probability (0..1) as a percentage; a tiny non-zero one is not shown as 0."""
    shown = f"{100 * p:.{digits}f}"
    if p > 0 and float(shown) == 0:
        return f"<{10 ** -digits:.{digits}f}%"
    if p < 1 and float(shown) == 100:
        return f">{100 - 10 ** -digits:.{digits}f}%"
    return f"{shown}%"


def percent_range(low: float, high: float) -> tuple[str, str]:
    """Both ends of an interval (fractions of 1), with as many decimals as it takes
    for them to differ and for an end above zero not to read as zero."""
    for digits in range(1, 9):
        a, b = f"{100 * low:.{digits}f}", f"{100 * high:.{digits}f}"
        if a != b and (low == 0 or float(a) > 0) and (high == 0 or float(b) > 0):
            break
    return a, b
