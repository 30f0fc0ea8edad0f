"""The live session and its table scan against the plain-Python model
(python_model.py, the session in session_model.py): random settings, seeds and
host behaviours, and the whole host trace of both, call for call, with the type of every number in it."""
import contextlib
import math
import random

import pytest
from hypothesis import given, strategies as st

import python_model as model
import Zorvik
from reliability_support import reliable
from session_support import OPEN, SCAN, SETTINGS, SHUT, March25, curve, lays
from zorvik_host.recording import RecordingClock, RecordingHost, recording_live_graph

OPTIONS = ["red", "black", "even", "odd", "high", "low"]
CASINOS = ["c", "Stake_us"]
CALL_BUDGET = 6000  # far above any session drawn here; a runaway loop ends as an error


class BudgetHost(RecordingHost):
    """A recording host that refuses to go on past a number of calls."""

    def record(self, name, args, kwargs=None):
        if len(self.trace) >= CALL_BUDGET:
            raise RuntimeError(f"more than {CALL_BUDGET} host calls")
        super().record(name, args, kwargs)


def shown(name, args, kwargs=None):
    """One call as text: repr keeps the type of every number (1, 1.0 and True differ)."""
    return f"{name}{args!r}" + (f" {kwargs!r}" if kwargs else "")


def sharing(host):
    """Which list arguments were one and the same object, call by call."""
    seen = {}
    return [tuple(seen.setdefault(id(a), len(seen)) if isinstance(a, list) else None for a in args)
            for args in host.raw]


def scripted_host(answers):
    host = BudgetHost()
    for operation, script in answers.items():
        host.script(operation, *script)
    return host


@contextlib.contextmanager
def hosted(module, host):
    """`module` on `host`, a window module and a virtual clock that record into
    its trace, and a fixed date."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(module, "Crandel", host)
        mp.setattr(module, "Live_Graph", recording_live_graph(host))
        mp.setattr(module, "time", RecordingClock(host=host))
        mp.setattr(module, "datetime", March25)
        yield


def trace_of(module, call, answers, seed):
    """Run `call(module)` on a fresh scripted host: what the host saw, what came
    back, the generator after."""
    host = scripted_host(answers)
    with hosted(module, host):
        random.seed(seed)
        try:
            outcome = f"returned {call(module)!r}"
        except Exception as exc:  # the session's own failure is part of what it does
            outcome = f"raised {type(exc).__name__}: {exc}"
        state = random.getstate()
    calls = [shown(c.name, c.args, c.kwargs) for c in host.trace]
    return outcome, calls, sharing(host), state


def assert_same_trace(call, answers, seed):
    native = trace_of(Zorvik, call, answers, seed)
    python = trace_of(model, call, answers, seed)
    outcome, calls, shared, state = native
    for i, (seen, expected) in enumerate(zip(calls, python[1])):
        if seen != expected:
            before = "\n    ".join(calls[max(0, i - 8):i])
            raise AssertionError(f"host call {i} differs\n  after:\n    {before}\n"
                                 f"  native: {seen}\n  model:  {expected}")
    assert len(calls) == len(python[1]), (calls[len(python[1]):], python[1][len(calls):])
    assert outcome == python[0]
    assert shared == python[2]
    assert state == python[3]
    return native


# --- what is drawn --------------------------------------------------------------------------

def mostly(usual, rare):
    """`usual` nine times in ten, else `rare`."""
    return st.sampled_from([usual] * 9 + [rare]).flatmap(lambda strategy: strategy)


truthy, falsy = st.sampled_from([True, 1, "yes"]), st.sampled_from([False, 0, None, ""])
truth = st.one_of(truthy, falsy)
wheel = st.integers(0, 36)
# Mostly bounds far from the start, so that sessions run long enough to reach the
# columns; now and then one within a stake or two, or none.
balances = st.one_of(st.integers(20, 400), st.floats(20, 400), st.sampled_from([100.005, 99.999]))
bounds = mostly(st.one_of(st.integers(15, 2000), st.floats(15, 2000)),
                st.sampled_from([0, 0.0, 0.5, 1, 3, 10.005]))
base_units = mostly(st.one_of(st.sampled_from([1, 2, 1.0, 0.3, 0.5, 2.5, 0.333, 0.01, 0.005]),
                              st.floats(0.005, 3), st.integers(1, 3)),
                    st.sampled_from([0, 0.004, -1, -0.5, math.nan, 7.5]))  # refused, or large
chips = st.sampled_from([0.1, 0.5, 1, 2, 5, 25])
# Counts are ints; now and then a bool (an int to Python) or a float, which fails.
plan = st.dictionaries(chips, mostly(st.integers(0, 3), st.sampled_from([True, False, 1.0])),
                       max_size=3)
limit = mostly(st.sampled_from([10**6, 1000, 1000.0, 200]), st.sampled_from([50, 10.0, 3]))
table_limits = st.builds(lambda limit, kind: kind([0, 1, 2, 3, 4, limit, 5000]), limit,
                         st.sampled_from([list, tuple]))


# Host operations whose answer the session discards.
QUIET = ["mute", "speak_message", "save_last_results", "click_at_base_unit", "click_on_red",
         "click_on_black", "click_on_even", "click_on_odd", "click_on_first_half",
         "click_on_second_half", "click_on_column", "click_at_repeat", "click_at_undo",
         "save_balance", "save_data", "send_email"]
FAILURE = ConnectionError("the casino page went away")


@st.composite
def host_behaviour(draw):
    """Answers, operation by operation, used in turn; each script ends on an answer
    that repeats and lets the session move on (an open table, a closed light).
    Now and then one operation fails once, somewhere along its script."""
    passes = draw(mostly(st.integers(20, 80), st.integers(0, 5)))
    answers = {
        "is_light": [*draw(st.lists(truth, max_size=3)), draw(falsy)],
        "can_I_bet": [*draw(st.lists(mostly(truthy, falsy), max_size=80)), True],
        "bet_time_closed": [*draw(st.lists(mostly(truthy, falsy), max_size=40)), True],
        "is_there_a_difference": [*draw(st.lists(truth, max_size=25)), True],
        "result_check": [*draw(st.lists(wheel, min_size=10, max_size=150)), draw(wheel)],
        "max_bets": [*(draw(table_limits) for _ in range(passes)), SHUT],
        "get_base_units": draw(st.lists(st.lists(chips, min_size=1, max_size=4, unique=True),
                                        min_size=1, max_size=3)),
    }
    if draw(st.booleans()):  # else one chip of the asked amount
        answers["find_best_combination"] = draw(st.lists(plan, min_size=1, max_size=6))
    if draw(st.integers(0, 7)) == 0:
        operation = draw(st.sampled_from([*answers, *QUIET]))
        script = answers.get(operation, [None])
        script += [script[-1]] * 10
        at = draw(st.integers(0, len(script) - 1))
        answers[operation] = [*script[:at], FAILURE, *script[at:]]
    return answers


@st.composite
def session_settings(draw):
    return dict(casino=draw(st.sampled_from(CASINOS)), table="t", currency="USD",
                base_unit=draw(base_units), initial_balance=draw(balances), goal=draw(bounds),
                max_loss=draw(bounds), number=None, to_addr="me@example.org", version="v",
                liveStats=draw(st.sampled_from([False, True, 0, 1, ""])))


PROPERTY = reliable(300)


@PROPERTY
@given(session_settings(), host_behaviour(), st.integers(0, 2**32 - 1),
       st.sampled_from([None, "desk@vendor.example"]))
def test_a_session_traces_like_the_model(kwargs, answers, seed, sender):
    with pytest.MonkeyPatch.context() as mp:
        if sender is None:
            mp.delenv("ZORVIK_FROM_ADDR", raising=False)
        else:
            mp.setenv("ZORVIK_FROM_ADDR", sender)
        assert_same_trace(lambda module: module.Zorvik_Strategy(**kwargs), answers, seed)


@PROPERTY
@given(st.sampled_from(CASINOS), st.lists(wheel, max_size=5), st.sampled_from([False, True, 0, 1, None]),
       st.sampled_from(["", *OPTIONS]), st.sampled_from([True, False, 1, 0, None]), host_behaviour())
def test_a_scan_traces_like_the_model(casino, results, scan, last_option, just_start, answers):
    def scan_with_own_list(module):
        mine = list(results)
        option, found = module.scan_n_numbers(casino, "t", "USD", 50, 100.0, mine, scan, last_option,
                                              "v", just_start)
        return option, found, found is mine, mine

    assert_same_trace(scan_with_own_list, answers, 0)


# --- the model itself, against the worked example ------------------------------------------

def test_the_model_plays_the_worked_example():
    # After the first scan (2, 4, 6): three losses on red, the rescan offers odd, 17 wins
    # short of 100 (columns 1 and 3), 3 wins on column 3 (swap), 1 on the light column
    # (repeat), 3 on the heavy column (reset).
    host = scripted_host({"result_check": [*SCAN, 2, 4, 6, 17, 3, 1, 3],
                          "max_bets": [*[OPEN] * 8, SHUT]})
    with hosted(model, host):
        model.Zorvik_Strategy(**SETTINGS)
    assert lays(host) == [[("red", 1.0)], [("red", 2.0)], [("red", 3.0)], [("odd", 4.0)],
                          [(1, 4.0), (3, 4.0)], [(3, 8.0), (1, 4.0)], ["repeat"], [("black", 1.0)]]
    assert curve(host) == (list(range(9)), [100.0, 99.0, 97.0, 94.0, 98.0, 102.0, 102.0, 114.0, 113.0])
