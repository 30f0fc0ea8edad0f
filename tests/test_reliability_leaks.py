"""Reference leaks: every function of both modules, called thousands of times on
normal and failing inputs, leaves the interpreter's allocated blocks and the
reference counts of the objects passed in as they were."""

from __future__ import annotations

import contextlib
import decimal
import gc
import sys
import types
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

import Zorvik
from hostile_values import HostFault, Hostile, Prickly
from signatures import PARAMETERS
from reliability_support import (
    SANITIZED, BoundedRandom, Discard, namespace_restored, raises, require_installer,
)

ANCHOR = '<option value="Quessel">Quessel</option> '
PAGE = ("<html>\n<select>\n" + " " * 48 + ANCHOR + "\n" + " " * 48
        + '<option value="Other">Other</option>\n</select>\n</html>\n')


@dataclass
class Case:
    """One call repeated many times.

    `args` is the argument tuple, or a callable that makes a fresh one per call
    (for arguments a call consumes, like an iterator). `prepare(host)` runs
    before every call (host scripts, namespace entries). `error` is the
    exception the call must raise; None means it must return.
    """

    id: str
    function: str
    args: Any
    kwargs: dict = field(default_factory=dict)
    prepare: Callable | None = None
    error: type[BaseException] | None = None
    iterations: int = 2000


def script(**answers):
    """Scripts host operations before every call; a tuple gives answers in turn."""
    def prepare(host):
        for op, values in answers.items():
            host.script(op, *(values if isinstance(values, tuple) else (values,)))
    return prepare


def simulated_with(*, seed=1, answers=()):
    def prepare(host):
        Zorvik.random = BoundedRandom(seed=seed, budget=5000, answers=answers)
    return prepare


def replace_function(name, factory):
    def prepare(host):
        setattr(Zorvik, name, factory())
    return prepare


def failing_after(calls, answer):
    """A stand-in function that answers `answer` `calls` times, then raises."""
    def factory():
        left = [calls]

        def stand_in(*args):
            left[0] -= 1
            if left[0] < 0:
                raise HostFault("stand-in gave up")
            return answer
        return stand_in
    return factory


def window_that_fails(host):
    Zorvik.Live_Graph = types.SimpleNamespace(LiveGraph=raises(HostFault, "no window"))


def fresh_results(*values):
    return lambda: ("C", "T", "EUR", 100, 100, list(values), False, "", "v1", True)


def raising_iterator():
    def results():
        yield 0
        raise Hostile("iterator broke")
    return (results(),)


class _ItemsOf:
    """A chip plan whose items() are given as they are."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return list(self._items)


SESSION = ("C", "T", "EUR", 1, 100, 2, 3, 7, "user@example.com", "v1", False)
WINNING_SPINS = script(result_check=(2, 2, 2, 1, 19))
OPTIMAL = ("C", "T", "EUR", 100, 1, 1, "user")

CASES = [
    # even-money options
    Case("list", "check_even_bet_loss", ([2, 4, 6],)),
    Case("tuple of four", "check_even_bet_loss", ((19, 21, 23, 5),)),
    Case("floats and zeros", "check_even_bet_loss", ([0, 36.0, 0],)),
    Case("not sliceable", "check_even_bet_loss", (None,), error=TypeError),
    Case("unhashable element", "check_even_bet_loss", ([[1], 2],), error=TypeError),
    Case("string element", "check_even_bet_loss", (["a"],), error=TypeError),
    Case("raising __eq__", "check_even_bet_loss", ([Prickly("eq")],), error=Hostile),
    Case("mapping", "check_even_bet_loss", ({1: 2},), error=KeyError),
    Case("option", "get_winning_even", ("red",)),
    Case("other string", "get_winning_even", ("Red",)),
    Case("None", "get_winning_even", (None,)),
    Case("raising __eq__", "get_winning_even", (Prickly("eq"),), error=Hostile),
    # columns
    Case("number", "get_column", (34,)),
    Case("float", "get_column", (4.0,)),
    Case("outside the wheel", "get_column", (10**6,)),
    Case("string", "get_column", ("thirty four",)),
    Case("raising __eq__", "get_column", (Prickly("eq"),), error=Hostile),
    Case("column found", "get_opposite_columns", ([17, 3],)),
    Case("zeros skipped", "get_opposite_columns", ([0, 0, 9],)),
    Case("random pair", "get_opposite_columns", ([],)),
    Case("no column: random pair", "get_opposite_columns", ([0, 37, 5],)),
    Case("not iterable", "get_opposite_columns", (None,), error=TypeError),
    Case("unhashable element", "get_opposite_columns", ([[1]],), error=TypeError),
    Case("iterator raising", "get_opposite_columns", raising_iterator, error=Hostile),
    Case("raising __eq__", "get_opposite_columns", ([Prickly("eq")],), error=Hostile),
    Case("two columns", "get_winning_columns", (1, 2)),
    Case("same column twice", "get_winning_columns", (3, 3)),
    Case("by keyword", "get_winning_columns", (), {"col2": 1.0, "col1": True}),
    Case("no column", "get_winning_columns", (0, 4)),
    Case("unhashable column", "get_winning_columns", ([1], 2), error=TypeError),
    Case("raising __hash__", "get_winning_columns", (1, Prickly("hash")), error=Hostile),
    # bet placement
    Case("option", "place_bet_on", ("C", "T", "red")),
    Case("by keyword", "place_bet_on", (), {"option": "low", "table": "T", "casino": "C"}),
    Case("no option", "place_bet_on", ("C", "T", "nope")),
    Case("host fails", "place_bet_on", ("C", "T", "red"),
         prepare=script(click_on_red=raises(HostFault)), error=HostFault),
    Case("raising __eq__", "place_bet_on", ("C", "T", Prickly("eq")), error=Hostile),
    # table scan
    Case("qualifies at once", "scan_n_numbers",
         ("C", "T", "EUR", 100, 100, [2, 4, 6], True, "red", "v1", False), iterations=1000),
    Case("first fill in place", "scan_n_numbers", fresh_results(), iterations=1000),
    Case("Stake_us first read", "scan_n_numbers",
         lambda: ("Stake_us", "T", "EUR", 100, 100, [5], False, "", "v1", True),
         iterations=1000),
    Case("chip and undo passes", "scan_n_numbers",
         ("C", "T", "EUR", 100.5, 100.5, [2, 29, 0], True, "red", "v1", False),
         iterations=500),
    Case("host fails", "scan_n_numbers", fresh_results(),
         prepare=script(can_I_bet=raises(HostFault)), error=HostFault, iterations=1000),
    Case("no base units", "scan_n_numbers",
         ("C", "T", "EUR", 100, 100, [2, 29, 0], True, "red", "v1", False),
         prepare=script(get_base_units=[]), error=ValueError, iterations=1000),
    Case("nonsense result", "scan_n_numbers", fresh_results(),
         prepare=script(result_check="x"), error=TypeError, iterations=1000),
    Case("results not a list", "scan_n_numbers",
         ("C", "T", "EUR", 100, 100, None, True, "", "v1", False), error=TypeError,
         iterations=1000),
    # live session (a whole session settles the interpreter's free lists
    # slowly, hence the longer runs)
    Case("lost session", "Zorvik_Strategy", SESSION, iterations=1200),
    Case("won session", "Zorvik_Strategy", SESSION, prepare=WINNING_SPINS, iterations=1200),
    Case("table limit", "Zorvik_Strategy", SESSION,
         prepare=script(max_bets=[1, 2, 3, 4, 5, -1]), iterations=1200),
    Case("with the live window", "Zorvik_Strategy", SESSION[:-1] + (True,),
         prepare=WINNING_SPINS, iterations=1200),
    Case("light wait", "Zorvik_Strategy", SESSION,
         prepare=script(is_light=(True, True, False)), iterations=1200),
    Case("not a number", "Zorvik_Strategy", SESSION[:3] + ("x",) + SESSION[4:],
         error=TypeError, iterations=500),
    Case("host fails at start", "Zorvik_Strategy", SESSION,
         prepare=script(is_light=raises(HostFault)), error=HostFault, iterations=500),
    Case("chip count not an int", "Zorvik_Strategy", SESSION,
         prepare=script(find_best_combination=lambda *a: {1: 2.5}), error=TypeError,
         iterations=300),
    Case("plan without items", "Zorvik_Strategy", SESSION,
         prepare=script(find_best_combination=lambda *a: [1]), error=AttributeError,
         iterations=300),
    Case("plan item of three", "Zorvik_Strategy", SESSION,
         prepare=script(find_best_combination=lambda *a: _ItemsOf([(1, 2, 3)])),
         error=ValueError, iterations=300),
    Case("mail fails", "Zorvik_Strategy", SESSION,
         prepare=script(send_email=raises(HostFault)), error=HostFault, iterations=1200),
    Case("window fails", "Zorvik_Strategy", SESSION[:-1] + (True,),
         prepare=window_that_fails, error=HostFault, iterations=1200),
    # analysis
    Case("no spin: yes", "Zorvik_Simulator", (1, 100, 0, 10)),
    Case("full run", "Zorvik_Simulator", (1.0, 100.0, 10.0, 50.0), iterations=1000),
    Case("ints", "Zorvik_Simulator", (1, 100, 10, 50), iterations=1000),
    # Ints beyond 2**53 leave the double engine; stakes of the same size keep
    # the run as short as the small one (a unit stake would vanish in the
    # float balance that the first column win makes, and the run go on).
    Case("huge ints", "Zorvik_Simulator", (10**20, 10**22, 10 * 10**20, 50 * 10**20),
         iterations=200),
    Case("decimals", "Zorvik_Simulator",
         (decimal.Decimal("0.5"), decimal.Decimal("100"), 5, 10), iterations=200),
    Case("through a replaced random", "Zorvik_Simulator", (1, 100, 10, 50),
         prepare=simulated_with(seed=3), iterations=200),
    Case("not a number", "Zorvik_Simulator", ("x", 100, 10, 50), error=TypeError),
    Case("None balance", "Zorvik_Simulator", (1, None, 10, 50), error=TypeError),
    Case("raising __round__", "Zorvik_Simulator", (1, 100, 10, Prickly("round")),
         error=Hostile),
    Case("draw raising __eq__", "Zorvik_Simulator", (1, 100, 10, 50),
         prepare=simulated_with(answers=[Prickly("eq")]), error=Hostile, iterations=500),
    Case("all yes", "Zorvik_Percentage", (1, 100, 0, 10, "user", True), iterations=200),
    Case("all no, printing", "Zorvik_Percentage", (1, 100, 10, 0.5, None, False),
         iterations=200),
    Case("short runs", "Zorvik_Percentage", (1, 100, 1, 1, "user", True), iterations=100),
    Case("not a number", "Zorvik_Percentage", ("x", 100, 1, 1, "user", True), error=TypeError),
    Case("raising truth value", "Zorvik_Percentage", (1, 100, 0, 10, "u", Prickly("bool")),
         error=Hostile),
    Case("simulator fails midway", "Zorvik_Percentage", (1, 100, 0, 10, "user", True),
         prepare=replace_function("Zorvik_Simulator", failing_after(10, "yes")),
         error=HostFault, iterations=500),
    Case("nothing to try", "Zorvik_Optimal_Base_Unit", ("C", "T", "EUR", 100, 0, 10, "user")),
    Case("one base unit tried", "Zorvik_Optimal_Base_Unit", OPTIMAL,
         prepare=script(get_base_units=[1, 2]), iterations=30),
    Case("stand-in percentage", "Zorvik_Optimal_Base_Unit", ("C", "T", "EUR", 10, 5, 3, "u"),
         prepare=lambda host: (host.script("get_base_units", [0.1, 0.5, 1, 5]),
                               setattr(Zorvik, "Zorvik_Percentage", lambda *a: 12.5))),
    Case("no base units", "Zorvik_Optimal_Base_Unit", OPTIMAL,
         prepare=script(get_base_units=[]), error=ValueError),
    Case("host fails", "Zorvik_Optimal_Base_Unit", OPTIMAL,
         prepare=script(get_base_units=raises(HostFault)), error=HostFault),
    Case("base units not iterable", "Zorvik_Optimal_Base_Unit", OPTIMAL,
         prepare=script(get_base_units=None), error=TypeError),
    Case("base unit not a number", "Zorvik_Optimal_Base_Unit", OPTIMAL,
         prepare=script(get_base_units=["a"]), error=TypeError),
]


def _ids(case):
    return f"{case.function}-{case.id}"


def _arguments(case):
    return case.args() if callable(case.args) else case.args


def _watched(case):
    """The objects passed in whose reference counts must not grow."""
    values = [] if callable(case.args) else list(case.args)
    values += list(case.kwargs.values())
    found = []
    for v in values:
        found.append(v)
        if isinstance(v, (list, tuple)):
            found.extend(v)
    return found


def allocated_blocks():
    """The interpreter's allocated blocks, counted without garbage and without
    the names the type attribute cache holds.

    That cache keeps a reference to the name last looked up in each of its
    4096 slots, and picks the slot by the name object's address. A lookup by a
    C string (`PyObject_GetAttrString`, `PyObject_CallMethod`) makes a new str
    each time, so the cache keeps some of those strs alive: how many depends on
    the addresses the allocator handed out, which differ from run to run with
    the address-space layout, and it drifts by dozens over a few hundred calls
    long after any warm-up. Clearing the cache before each count drops exactly
    those references. It holds at most one name per slot, so clearing it hides
    nothing that grows with the number of calls.
    """
    gc.collect()
    sys._clear_type_cache()
    return sys.getallocatedblocks()


def assert_no_growth(body, watched, iterations, rounds=4):
    """Runs `body` `iterations` times in `rounds` rounds after a warm-up.

    The reference counts of `watched` must be unchanged. The interpreter's
    allocated blocks must not grow steadily: a leak grows every round, while
    the interpreter's own caches and free lists settle, so the round that grew
    least decides. (Under the sanitizer every object goes through malloc, where
    the block count is always 0; the reference counts are still checked.)
    """
    iterations = max(20, iterations // 5) if SANITIZED else iterations
    per_round = max(5, iterations // rounds)
    growth = []
    gc.collect()
    gc.freeze()  # later collections then only look at what the calls made
    with contextlib.redirect_stdout(Discard()), contextlib.ExitStack() as stack:
        stack.callback(gc.unfreeze)
        for _ in range(max(50, iterations // 2)):  # fills caches and free lists
            body()
        gc.collect()
        refs_before = [sys.getrefcount(o) for o in watched]
        for _ in range(rounds):
            blocks_before = allocated_blocks()
            for _ in range(per_round):
                body()
            growth.append(allocated_blocks() - blocks_before)
        refs_after = [sys.getrefcount(o) for o in watched]
    grown = [(o, a - b) for o, b, a in zip(watched, refs_before, refs_after) if a != b]
    assert not grown, f"reference counts changed by {per_round * rounds} calls: {grown}"
    assert min(growth) < max(8, per_round // 10), (
        f"allocated blocks grew by {growth} in {rounds} rounds of {per_round} calls")


class FixedDatetime:
    """Stands in for the `datetime` class: today is always 25 March 2024.
    (The interpreter's own strftime settles its caches too slowly for a
    few hundred sessions to tell that from a leak.)"""

    class _Day:
        def date(self):
            return self

        def strftime(self, fmt):
            return "25/03/2024"

    @classmethod
    def now(cls):
        return cls._Day()


@pytest.mark.parametrize("case", CASES, ids=_ids)
def test_repeated_calls_leak_nothing(case, host):
    function = getattr(Zorvik, case.function)
    clock = Zorvik.time
    with namespace_restored():
        Zorvik.datetime = FixedDatetime
        def call():
            if case.prepare:
                case.prepare(host)
            try:
                return function(*_arguments(case), **case.kwargs)
            finally:
                host.trace.clear()
                host.raw.clear()
                clock.slept.clear()

        # The case must do what it says before its repetition means anything.
        with contextlib.redirect_stdout(Discard()):
            if case.error is None:
                call()
            else:
                with pytest.raises(case.error):
                    call()

        def body():
            try:
                call()
            except Exception as exc:
                if case.error is None or not isinstance(exc, case.error):
                    raise

        assert_no_growth(body, _watched(case), case.iterations)


# Calls that the argument binding refuses, for every function of both modules.
def _bad_calls(parameters):
    n = len(parameters)
    values = tuple(f"value-{i}-{'x' * 20}" for i in range(n + 1))  # not interned
    if n == 1:
        return values, [("two arguments", values[:2], {}), ("none", (), {}),
                        ("keyword", (), {"results": values[0]})]
    return values, [
        ("one too many", values, {}),
        ("too few", values[:1], {}),
        ("a keyword missing", values[:1], dict(zip(parameters[2:], values[2:]))),
        ("unexpected keyword", values[:n], {"bogus": values[n]}),
        ("multiple values", values[:n], {parameters[0]: values[n]}),
        ("keyword not a string", values[:n - 1], {parameters[-1]: values[0], 1: values[1]}),
    ]


BINDING_CASES = [(name, *bad) for name, params in PARAMETERS.items()
                 for bad in _bad_calls(params)[1]]


@pytest.mark.parametrize("name, kind, args, kwargs", BINDING_CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in BINDING_CASES])
def test_refused_calls_leak_nothing(name, kind, args, kwargs):
    function = getattr(Zorvik, name)

    def body():
        try:
            function(*args, **kwargs)
        except TypeError:
            pass
        else:
            raise AssertionError(f"{name} accepted a call with {kind}")

    body()
    assert_no_growth(body, list(args) + list(kwargs.values()), 2000)


# The installer's one function.
def _installer_cases():
    missing = "/nonexistent-zorvik-dir/index.html"
    return [
        ("entry added", lambda page: (str(page), "\n" + " " * 48 + "<option>Z</option>\n",
                                      ANCHOR), True),
        ("anchor absent", lambda page: (str(page), "x\n", "<option>nowhere</option>"), False),
        ("page missing", lambda page: (missing, "x\n", ANCHOR), False),
        ("target not a string", lambda page: (str(page), "x\n", 5), False),
        ("page is a directory", lambda page: (str(page.parent), "x\n", ANCHOR), False),
    ]


@pytest.mark.parametrize("kind, make_args, rewrites", _installer_cases(),
                         ids=[c[0] for c in _installer_cases()])
def test_installer_calls_leak_nothing(kind, make_args, rewrites, tmp_path):
    module = require_installer()
    page = tmp_path / "index.html"
    args = make_args(page)

    def body():
        page.write_bytes(PAGE.encode())
        assert module.add_code_after_line(*args) is None

    body()
    assert (page.read_bytes() != PAGE.encode()) == rewrites
    assert_no_growth(body, list(args), 500)

    _, bad_calls = _bad_calls(["file_path", "code_to_add", "target_line"])
    for _, bad_args, bad_kwargs in bad_calls:
        def refused():
            with pytest.raises(TypeError):
                module.add_code_after_line(*bad_args, **bad_kwargs)
        assert_no_growth(refused, list(bad_args) + list(bad_kwargs.values()), 500)
