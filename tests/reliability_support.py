"""Shared pieces of the reliability tests (the values they feed the module are
in hostile_values.py).

- a recording host that ends any session after a budget of calls, and a
  random module that ends any simulation after a budget of draws, so that no
  hostile input can make a test hang;
- the table of the module's functions with a generator of plausible values for
  every parameter;
- the checks: a call returns or raises an ordinary Python exception, and the
  module still gives the right answers afterwards.
"""

from __future__ import annotations

import contextlib
import functools
import os
import random
import sys
import tempfile
from dataclasses import dataclass
from typing import Any, Callable

import hypothesis.strategies as st
from hypothesis import HealthCheck, settings
from hypothesis import event as hypothesis_event
from hypothesis.control import currently_in_test_context

import Zorvik
from hostile_values import (
    BudgetExhausted, HostAbort, HostFault, columns, either, flags, hostile, identifiers, money,
    options, results_lists, wheel_numbers,
)
from zorvik_host.recording import Call, RecordingHost, RecordingClock, recording_live_graph

SANITIZED = os.environ.get("ZORVIK_SANITIZED") == "1"


def reliable(max_examples: int) -> settings:
    """Hypothesis settings for these tests: no deadline (the sanitizer build is
    slow), fewer examples under the sanitizer, where each one costs more."""
    return settings(
        max_examples=max(5, max_examples // 3) if SANITIZED else max_examples,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                               HealthCheck.filter_too_much],
    )


# ---------------------------------------------------------------------------
# Hosts, clocks and random modules that end every call


class BoundedHost(RecordingHost):
    """A recording host that raises `BudgetExhausted` once `budget` calls (host
    operations, window calls and sleeps alike) have been made, so that no
    session can run for ever. Arguments are recorded as given, not copied."""

    def __init__(self, budget: int = 400):
        super().__init__()
        self.budget = budget
        self.faults: list[BaseException] = []  # every exception scripted

    def record(self, name, args, kwargs=None):
        if len(self.trace) >= self.budget:
            raise BudgetExhausted(f"{self.budget} host calls")
        self.trace.append(Call(name, tuple(args), dict(kwargs or {})))
        self.raw.append(tuple(args))

    def script(self, operation, *answers):
        self.faults.extend(a for a in answers if isinstance(a, BaseException))
        return super().script(operation, *answers)


class BoundedRandom:
    """Stands in for the `random` module: draws from a seeded generator, or
    the answers given, and raises `BudgetExhausted` after `budget` draws."""

    def __init__(self, seed: int = 0, budget: int = 3000, answers=()):
        self._generator = random.Random(seed)
        self._answers = list(answers)
        self.left = budget

    def _spend(self):
        self.left -= 1
        if self.left < 0:
            raise BudgetExhausted("random draws")

    def randint(self, a, b):
        self._spend()
        if self._answers:
            answer = self._answers[self.left % len(self._answers)]
            if isinstance(answer, BaseException):
                raise answer
            return answer
        return self._generator.randint(a, b)

    def sample(self, population, k):
        self._spend()
        return self._generator.sample(population, k)


from signatures import FUNCTIONS  # noqa: E402
ORIGINALS = {name: getattr(Zorvik, name) for name in FUNCTIONS}


@contextlib.contextmanager
def namespace_restored(world=Zorvik):
    """Afterwards the namespace of `world` (Zorvik, or the pure-Python model)
    is exactly as before, whatever a call or a test did to it."""
    saved = {k: v for k, v in vars(world).items() if not k.startswith("__")}
    try:
        yield
    finally:
        for name in [k for k in vars(world) if not k.startswith("__") and k not in saved]:
            delattr(world, name)
        for name, value in saved.items():
            setattr(world, name, value)


@contextlib.contextmanager
def hosted(host: RecordingHost | None = None, *, rng=None, world=Zorvik):
    """Puts `host`, its live window module and a virtual clock into the
    namespace of `world` (and `rng` as its random module when given), for the
    block."""
    host = host if host is not None else BoundedHost()
    with namespace_restored(world):
        world.Crandel = host
        world.Live_Graph = recording_live_graph(host)
        world.time = RecordingClock(host=host)
        if rng is not None:
            world.random = rng
        yield host


@contextlib.contextmanager
def time_budget(seconds: float):
    """Ends the block with `BudgetExhausted` from a SIGALRM handler once it has
    run `seconds`: a simulated run is played as written, and with a balance far
    larger than its stakes it may go on for ever, as Python's would."""
    import signal

    def expire(signum, frame):
        raise BudgetExhausted(f"{seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


class Discard:
    """A stdout that forgets what is printed (a capture buffer would grow)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def raises(exception_type, message="on purpose"):
    """A host answer that raises a fresh exception at every call (re-raising
    one instance would grow its traceback)."""

    def answer(*args, **kwargs):
        raise exception_type(message)

    return answer


# ---------------------------------------------------------------------------
# The functions, with a generator of plausible values for each parameter


@dataclass(frozen=True)
class Target:
    name: str
    parameters: dict[str, Any]          # parameter -> strategy of plausible values
    normal: tuple                       # one call that must return
    host_ops: tuple[str, ...] = ()      # host operations the function uses
    single: bool = False                # one positional-only parameter

    def __str__(self):
        return self.name

    @property
    def function(self) -> Callable:
        return getattr(Zorvik, self.name)

    def arguments(self, hostile_values=hostile):
        """A strategy of argument tuples, each value plausible or hostile."""
        return st.tuples(*(either(s, hostile_values=hostile_values)
                           for s in self.parameters.values()))


SCAN_OPS = ("save_last_results", "can_I_bet", "is_there_a_difference", "result_check",
            "get_base_units", "click_at_base_unit", "click_on_black", "click_at_undo",
            "bet_time_closed")
SESSION_OPS = SCAN_OPS + ("is_light", "mute", "speak_message", "max_bets",
                          "find_best_combination", "click_on_red", "click_on_even",
                          "click_on_odd", "click_on_first_half", "click_on_second_half",
                          "click_on_column", "click_at_repeat", "format_time", "save_balance",
                          "save_data", "send_email")

TARGETS = [
    Target("check_even_bet_loss", {"results": results_lists}, ([2, 4, 6],), single=True),
    Target("scan_n_numbers", {
        "casino": identifiers, "table": identifiers, "currency": identifiers,
        "balance": money, "initial_balance": money, "results": results_lists, "scan": flags,
        "last_option": options, "version": identifiers, "just_start": flags,
    }, ("Casino", "T1", "EUR", 100, 100, [2, 4, 6], True, "red", "v1", False),
        host_ops=SCAN_OPS),
    Target("get_winning_even", {"option": options}, ("red",), single=True),
    Target("get_column", {"result": wheel_numbers}, (34,), single=True),
    Target("get_opposite_columns", {"results": results_lists}, ([17, 3],), single=True),
    Target("get_winning_columns", {"col1": columns, "col2": columns}, (1, 2)),
    Target("place_bet_on", {"casino": identifiers, "table": identifiers, "option": options},
           ("Casino", "T1", "high"), host_ops=("click_on_red", "click_on_black",
                                               "click_on_even", "click_on_odd",
                                               "click_on_first_half", "click_on_second_half")),
    Target("Zorvik_Strategy", {
        "casino": identifiers, "table": identifiers, "currency": identifiers,
        "base_unit": money, "initial_balance": money, "goal": money, "max_loss": money,
        "number": identifiers, "to_addr": identifiers, "version": identifiers,
        "liveStats": flags,
    }, ("Casino", "T1", "EUR", 1, 100, 2, 3, 7, "user@example.com", "v1", False),
        host_ops=SESSION_OPS),
    Target("Zorvik_Simulator", {"base_unit": money, "initial_balance": money, "goal": money,
                                "max_loss": money}, (1, 100, 0, 10)),
    Target("Zorvik_Percentage", {"base_unit": money, "initial_balance": money, "goal": money,
                                 "max_loss": money, "username": identifiers,
                                 "already_checked": flags}, (1, 100, 0, 10, "user", True)),
    Target("Zorvik_Optimal_Base_Unit", {
        "casino": identifiers, "table": identifiers, "currency": identifiers,
        "initial_balance": money, "goal": money, "max_loss": money, "username": identifiers,
    }, ("Casino", "T1", "EUR", 100, 0, 10, "user"), host_ops=("get_base_units",)),
]
TARGET = {t.name: t for t in TARGETS}


# ---------------------------------------------------------------------------
# Hosts that answer nonsense


def faults():
    """Exceptions a host operation raises: ordinary ones and one outside the
    Exception family."""
    return st.one_of(st.builds(HostFault, st.text(max_size=3)), st.builds(HostAbort))


# What each host operation plausibly answers; anything else is nonsense.
PLAUSIBLE_ANSWERS = {
    "is_light": st.booleans(),
    "can_I_bet": st.sampled_from([True, True, True, False, 1, 0]),
    "bet_time_closed": st.sampled_from([True, True, False, 1]),
    "is_there_a_difference": st.booleans(),
    "result_check": wheel_numbers,
    "get_base_units": st.lists(money, min_size=1, max_size=4),
    "max_bets": st.lists(money, min_size=6, max_size=7),
    "find_best_combination": st.dictionaries(money, st.integers(0, 3), max_size=2),
    "format_time": st.text(max_size=8),
}


def host_answers(op):
    plausible = PLAUSIBLE_ANSWERS.get(op, st.none())
    return st.lists(st.one_of(plausible, plausible, plausible, hostile, faults()),
                    min_size=1, max_size=4)


def host_scripts(ops):
    """What the host's operations in `ops` answer, as drawn: plausible values,
    nonsense, or exceptions, in turn (operation -> answers)."""
    return st.sets(st.sampled_from(ops), max_size=len(ops)).flatmap(
        lambda chosen: st.fixed_dictionaries({op: host_answers(op) for op in sorted(chosen)}))


def scripted_host(scripts, budget=300):
    """A bounded host answering as `scripts` (from host_scripts) says."""
    host = BoundedHost(budget=budget)
    for op, answers in scripts.items():
        host.script(op, *answers)
    return host


def nonsense_host(ops, budget=300):
    """A bounded host whose operations in `ops` answer as drawn: plausible
    values, nonsense, or exceptions, in turn."""
    return host_scripts(ops).map(lambda scripts: scripted_host(scripts, budget))


# ---------------------------------------------------------------------------
# The installer


@functools.cache
def installer():
    """The installer module, imported with its host page looked for in an
    empty directory (so the import edits nothing)."""
    if "Add_strategy_Zorvik" not in sys.modules:
        had = hasattr(sys, "_MEIPASS")
        old = getattr(sys, "_MEIPASS", None)
        sys._MEIPASS = tempfile.mkdtemp(prefix="zorvik-empty-")
        try:
            import Add_strategy_Zorvik  # noqa: F401
        finally:
            if had:
                sys._MEIPASS = old
            else:
                del sys._MEIPASS
    return sys.modules["Add_strategy_Zorvik"]


def require_installer():
    """The installer module, which must offer `add_code_after_line`."""
    module = installer()
    assert hasattr(module, "add_code_after_line"), "Add_strategy_Zorvik lacks add_code_after_line"
    return module


# ---------------------------------------------------------------------------
# The checks


def event(name: str) -> None:
    """Counts `name` in hypothesis's statistics (outside a property test: nothing)."""
    if currently_in_test_context():
        hypothesis_event(name)


@dataclass
class Outcome:
    value: Any = None
    error: BaseException | None = None

    @property
    def raised(self) -> bool:
        return self.error is not None


def call_cleanly(function, *args, host: BoundedHost | None = None, **kwargs) -> Outcome:
    """Calls `function`; it must return or raise an ordinary Python exception.

    SystemError is the interpreter's sign of a native fault (a NULL without an
    exception, a result with one set, or a C++ exception that escaped). A
    host's scripted exception must arrive as the very object raised.
    """
    try:
        outcome = Outcome(value=function(*args, **kwargs))
        event("returned")
        return outcome
    except SystemError as exc:
        raise AssertionError(f"native fault: {exc!r}") from exc
    except (Exception, HostAbort) as exc:
        if host is not None and isinstance(exc, (HostFault, HostAbort)):
            assert any(exc is f for f in host.faults), f"host exception replaced: {exc!r}"
        event(f"raised {type(exc).__name__}")
        return Outcome(error=exc)


RED = [1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36]
COLUMNS_1_2 = sorted(list(range(1, 37, 3)) + list(range(2, 37, 3)))


def assert_usable() -> None:
    """The module still has its functions and gives the right answers."""
    for name, original in ORIGINALS.items():
        assert getattr(Zorvik, name) is original, f"Zorvik.{name} was replaced"
    assert Zorvik.get_column(34) == 1 and Zorvik.get_column(4.0) == 1
    assert Zorvik.get_column(0) == 0
    assert Zorvik.check_even_bet_loss([2, 4, 6]) == ["red", "odd", "high"]
    assert Zorvik.check_even_bet_loss([]) == ["red", "black", "even", "odd", "high", "low"]
    assert Zorvik.get_winning_even("red") == RED
    assert Zorvik.get_winning_even("bogus") == []
    assert Zorvik.get_winning_columns(1, 2) == COLUMNS_1_2
    assert Zorvik.get_opposite_columns([17, 3]) == [1, 3]
    with hosted(BoundedHost()) as host:
        assert Zorvik.place_bet_on("C", "T", "high") is None
        assert host.names() == ["click_on_second_half"]
