"""A recording stand-in for the host's automation module and live window.

Every operation appends a `Call` to one shared trace and answers from a
script, so tests can assert on exactly what the strategy asked of the host,
in which order, and with which arguments.
"""

from __future__ import annotations

import copy
import sys
import types
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

from .clock import VirtualClock
from .host import OPERATIONS, LiveWindow, format_time
from .live_graph import live_graph_module

# The answer each host operation gives when no script says otherwise.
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
assert tuple(DEFAULT_ANSWERS) == OPERATIONS, "the fake answers every host operation, in order"


@dataclass(frozen=True)
class Call:
    """One host call: lists among the arguments are copied as they were then."""

    name: str
    args: tuple[Any, ...]
    kwargs: dict[str, Any] = field(default_factory=dict)

    def __iter__(self) -> Iterator[object]:  # lets a test unpack or compare `(name, args)`
        return iter((self.name, self.args))


class _Script:
    """Answers for one operation: values used in turn, the last one repeating,
    or a callable given the call's arguments. An exception instance is raised."""

    def __init__(self, answers: tuple[Any, ...]):
        self.answers = list(answers)

    def next(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        answer = self.answers[0] if len(self.answers) == 1 else self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer) and not isinstance(answer, type):
            return answer(*args, **kwargs)
        return answer


class RecordingHost:
    """Stands in for `Crandel`: each operation is an attribute that records."""

    def __init__(self, trace: list[Call] | None = None):
        self.trace: list[Call] = [] if trace is None else trace
        self.raw: list[tuple[Any, ...]] = []  # the very argument objects, call by call
        self._scripts: dict[str, _Script] = {}

    def script(self, operation: str, *answers: Any) -> RecordingHost:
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

    def record(self, name: str, args: tuple[Any, ...] | list[Any],
               kwargs: dict[str, Any] | None = None) -> None:
        self.trace.append(Call(name, copy.deepcopy(tuple(args)), dict(kwargs or {})))
        self.raw.append(tuple(args))

    def _answer(self, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        self.record(name, args, kwargs)
        script = self._scripts.get(name)
        if script is not None:
            return script.next(args, kwargs)
        if name == "find_best_combination":
            return {args[3]: 1}
        if name == "format_time":
            return format_time(int(args[0]))
        return copy.copy(DEFAULT_ANSWERS[name])

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if name not in DEFAULT_ANSWERS:
            raise AttributeError(f"module 'Crandel' has no attribute {name!r}")

        def operation(*args: Any, **kwargs: Any) -> Any:
            return self._answer(name, args, kwargs)

        operation.__name__ = name
        return operation


class RecordingWindow(LiveWindow):
    """Stands in for a `Live_Graph.LiveGraph` window; records into the trace."""

    def __init__(self, host: RecordingHost, *args: Any):
        self._host = host
        host.record("LiveGraph", args)

    def update_graph(self, *args: Any) -> None:
        self._host.record("update_graph", args)

    def keep_alive(self, *args: Any) -> None:
        self._host.record("keep_alive", args)

    def run(self, *args: Any) -> None:
        self._host.record("run", args)


def recording_live_graph(host: RecordingHost) -> types.ModuleType:
    """A `Live_Graph` module whose windows record into `host`'s trace."""
    # The trace is where its windows leave what they were told; the module keeps none.
    return live_graph_module(lambda *args: RecordingWindow(host, *args),
                             "Live statistics windows that record into a trace.", keep_windows=False)


class RecordingClock(VirtualClock):
    """A virtual clock (sleeping advances it at once) whose every sleep is also
    kept in `slept` and, with a host given, recorded in its trace as
    ("sleep", (s,)), in order among the host's calls."""

    def __init__(self, start: float = 1_700_000_000.0, host: RecordingHost | None = None):
        super().__init__(start=start)
        self.slept: list[float] = []
        self._host = host

    def sleep(self, seconds: float) -> None:
        self.slept.append(seconds)
        if self._host is not None:
            self._host.record("sleep", (seconds,))
        super().sleep(seconds)


def install_modules(host: RecordingHost | None = None) -> RecordingHost:
    """Register fake `Crandel` and `Live_Graph` modules in sys.modules."""
    host = host or RecordingHost()
    crandel = types.ModuleType("Crandel")
    setattr(crandel, "__getattr__", lambda name: getattr(host, name))
    sys.modules["Crandel"] = crandel
    sys.modules["Live_Graph"] = recording_live_graph(host)
    return host


__all__ = [
    "Call",
    "DEFAULT_ANSWERS",
    "RecordingClock",
    "RecordingHost",
    "RecordingWindow",
    "install_modules",
    "recording_live_graph",
]
