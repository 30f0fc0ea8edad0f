"""A recording stand-in for the host's automation module and live window.

Every operation appends a `Call` to one shared trace and answers from a
script, so tests can assert on exactly what the strategy asked of the host,
in which order, and with which arguments.
"""

from __future__ import annotations

import copy
import types
from dataclasses import dataclass, field
from typing import Any, Callable

from .live_graph import live_graph_module

# The operations of the host automation module, with the answer each gives
# when no script says otherwise.
DEFAULT_ANSWERS: dict[str, Any] = {
    "is_light": False,
    "mute": None,
    "save_last_results": None,
    "speak_message": None,
    "max_bets": [1, 5, 10, 50, 100, 1000],
    "can_I_bet": True,
    "bet_time_closed": True,
    "is_there_a_difference": True,
    "result_check": 0,
    "get_base_units": [0.1, 0.5, 1, 5, 25, 100],
    "find_best_combination": None,  # computed: one chip of the asked amount
    "click_at_base_unit": None,
    "click_on_red": None,
    "click_on_black": None,
    "click_on_even": None,
    "click_on_odd": None,
    "click_on_first_half": None,
    "click_on_second_half": None,
    "click_on_column": None,
    "click_at_repeat": None,
    "click_at_undo": None,
    "format_time": None,  # computed: H:MM:SS
    "save_balance": None,
    "save_data": None,
    "send_email": None,
}
OPERATIONS = tuple(DEFAULT_ANSWERS)


@dataclass(frozen=True)
class Call:
    """One host call: lists among the arguments are copied as they were then."""

    name: str
    args: tuple
    kwargs: dict = field(default_factory=dict)

    def __iter__(self):  # lets a test unpack or compare `(name, args)`
        return iter((self.name, self.args))


class _Script:
    """Answers for one operation: values used in turn, the last one repeating,
    or a callable given the call's arguments. An exception instance is raised."""

    def __init__(self, answers: tuple):
        self.answers = list(answers)

    def next(self, args, kwargs):
        answer = self.answers[0] if len(self.answers) == 1 else self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer) and not isinstance(answer, type):
            return answer(*args, **kwargs)
        return answer


def _format_time(seconds):
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class RecordingHost:
    """Stands in for `Crandel`: each operation is an attribute that records."""

    def __init__(self, trace: list | None = None):
        self.trace: list[Call] = [] if trace is None else trace
        self.raw: list[tuple] = []  # the very argument objects, call by call
        self._scripts: dict[str, _Script] = {}

    def script(self, operation: str, *answers) -> "RecordingHost":
        if operation not in DEFAULT_ANSWERS:
            raise AttributeError(f"the host has no operation {operation!r}")
        if not answers:
            raise ValueError("script needs at least one answer")
        self._scripts[operation] = _Script(answers)
        return self

    def calls(self, *names: str) -> list[Call]:
        """The recorded calls of the given operations (all when none given)."""
        return [c for c in self.trace if not names or c.name in names]

    def names(self) -> list[str]:
        return [c.name for c in self.trace]

    def record(self, name, args, kwargs=None):
        self.trace.append(Call(name, copy.deepcopy(tuple(args)), dict(kwargs or {})))
        self.raw.append(tuple(args))

    def _answer(self, name, args, kwargs):
        self.record(name, args, kwargs)
        script = self._scripts.get(name)
        if script is not None:
            return script.next(args, kwargs)
        if name == "find_best_combination":
            return {args[3]: 1}
        if name == "format_time":
            return _format_time(args[0])
        return copy.copy(DEFAULT_ANSWERS[name])

    def __getattr__(self, name):
        if name not in DEFAULT_ANSWERS:
            raise AttributeError(f"module 'Crandel' has no attribute {name!r}")

        def operation(*args, **kwargs):
            return self._answer(name, args, kwargs)

        operation.__name__ = name
        return operation


class RecordingWindow:
    """Stands in for a `Live_Graph.LiveGraph` window; records into the trace."""

    def __init__(self, host: RecordingHost, *args):
        self._host = host
        host.record("LiveGraph", args)

    def update_graph(self, *args):
        self._host.record("update_graph", args)

    def keep_alive(self, *args):
        self._host.record("keep_alive", args)

    def run(self, *args):
        self._host.record("run", args)


def recording_live_graph(host: RecordingHost) -> types.ModuleType:
    """A `Live_Graph` module whose windows record into `host`'s trace."""
    # The trace is where its windows leave what they were told; the module keeps none.
    return live_graph_module(lambda *args: RecordingWindow(host, *args),
                             "Live statistics windows that record into a trace.", keep_windows=False)


class VirtualClock:
    """Stands in for the `time` module: sleeping advances the clock at once.

    With a host given, every sleep is recorded in its trace as ("sleep", (s,)).
    """

    def __init__(self, start: float = 1_700_000_000.0, host: RecordingHost | None = None):
        self.now = start
        self.slept: list[float] = []
        self._host = host

    def time(self) -> float:
        return self.now

    def sleep(self, seconds) -> None:
        self.slept.append(seconds)
        if self._host is not None:
            self._host.record("sleep", (seconds,))
        self.now += seconds


def install_modules(host: RecordingHost | None = None) -> RecordingHost:
    """Register fake `Crandel` and `Live_Graph` modules in sys.modules."""
    import sys

    host = host or RecordingHost()
    crandel = types.ModuleType("Crandel")
    crandel.__getattr__ = lambda name: getattr(host, name)
    sys.modules["Crandel"] = crandel
    sys.modules["Live_Graph"] = recording_live_graph(host)
    return host


__all__ = [
    "Call",
    "DEFAULT_ANSWERS",
    "OPERATIONS",
    "RecordingHost",
    "RecordingWindow",
    "VirtualClock",
    "install_modules",
    "recording_live_graph",
]
