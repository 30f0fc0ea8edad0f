"""Crash-prone hostile cases of the analysis functions, run in a child process by
test_reliability_hostile.py::test_crash_prone_cases_in_a_child_process: stand-ins
that change the lists, the namespace and the generator mid-call, and the native
path with the real generator and Python numbers of every kind (a run that never
ends is cut off by the parent's time-out).
"""

from __future__ import annotations

import contextlib
import copy
import io
import math
import random
import signal

import hypothesis.strategies as st
import pytest
from hypothesis import event, given

import python_model as model
import Zorvik
from hostile_child_support import (
    Meddler, alike_in_both, fresh_random, mutations, originals_in, outcome_seen, plans, stand_in,
)
from hostile_values import BudgetExhausted, hostile, money
from reliability_support import (
    BoundedHost, BoundedRandom, assert_usable, call_cleanly, hosted, reliable, time_budget,
)
from side_by_side import shown, unaddressed

# ---------------------------------------------------------------------------
# The analysis functions


@reliable(60)
@given(data=st.data(), seed=st.integers(0, 2**32))
def test_simulator_while_column_functions_meddle(data, seed):
    args = (data.draw(st.sampled_from([1, 0.5, 0.03, 2]), label="base_unit"), 100,
            data.draw(st.sampled_from([5, 10, 30]), label="goal"),
            data.draw(st.sampled_from([5, 20, 50]), label="max_loss"))
    names = data.draw(st.sets(st.sampled_from(["get_winning_columns", "get_column"]),
                              min_size=1), label="stand-ins")
    drawn = {name: data.draw(plans, label=name) for name in sorted(names)}

    def run(world):
        seen: list = []
        with hosted(rng=BoundedRandom(seed=seed, budget=1500), world=world):
            for name, plan in copy.deepcopy(drawn).items():
                setattr(world, name, stand_in(name, seen, plan, seed, world))
            outcome = call_cleanly(world.Zorvik_Simulator, *args)
            left = world.random.left
        if not outcome.raised:
            assert outcome.value in ("yes", "no")
        return outcome_seen(outcome), left, shown(seen)

    alike_in_both(run)


SIMULATOR_STEPS = ("yes", "no", "nonsense", "replace_itself", "delete_itself", "swap_random",
                   "delegate")


@reliable(40)
@given(data=st.data(), seed=st.integers(0, 2**32))
def test_win_probability_while_its_simulator_changes_the_namespace(data, seed):
    steps = data.draw(st.lists(st.tuples(st.sampled_from(SIMULATOR_STEPS), hostile),
                               min_size=1, max_size=5), label="steps")

    def run(world):
        own_steps = copy.deepcopy(steps)

        def simulator_stand_in(offset=0):
            state = {"calls": offset}

            def simulate(*args):
                step, value = own_steps[state["calls"] % len(own_steps)]
                state["calls"] += 1
                if step == "nonsense":
                    return value
                if step == "replace_itself":
                    world.Zorvik_Simulator = simulator_stand_in(state["calls"])
                elif step == "delete_itself":
                    del world.Zorvik_Simulator
                elif step == "swap_random":
                    world.random = fresh_random(seed, 2000, world)
                elif step == "delegate":
                    return originals_in(world)["Zorvik_Simulator"](*args)
                return step if step in ("yes", "no") else "no"

            return simulate

        with hosted(rng=BoundedRandom(seed=seed, budget=2000), world=world):
            world.Zorvik_Simulator = simulator_stand_in()
            outcome = call_cleanly(world.Zorvik_Percentage, 1, 100, 1, 1, "user", True)
            left = world.random.left
        return outcome_seen(outcome), left

    alike_in_both(run)


@reliable(40)
@given(data=st.data())
def test_optimal_base_unit_while_the_base_units_change(data):
    """The host's base-unit list is iterated, then indexed; the probability
    estimates in between change it."""
    drawn = (data.draw(st.lists(st.one_of(money, hostile), min_size=1, max_size=4),
                       label="base units"),
             data.draw(st.lists(mutations, min_size=1, max_size=3), label="meddles"),
             data.draw(st.lists(st.one_of(st.floats(0, 100), hostile), min_size=1, max_size=3),
                       label="percentages"))

    def run(world):
        base_units, plan, percentages = copy.deepcopy(drawn)
        meddler = Meddler([base_units], plan)

        def percentage(*args):
            meddler.step()
            return percentages[meddler.calls % len(percentages)]

        with hosted(BoundedHost(), world=world) as host:
            host.script("get_base_units", base_units)
            world.Zorvik_Percentage = percentage
            outcome = call_cleanly(world.Zorvik_Optimal_Base_Unit, "C", "T", "EUR", 100, 50, 50,
                                   "user", host=host)
        return outcome_seen(outcome), shown(base_units), meddler.calls

    alike_in_both(run)


# The native path: the standard generator and Python numbers of every kind.
# Runs are kept short by a goal and a loss limit of a few base units; a base
# unit that rounds to zero or below must still end the call.
base_units = st.one_of(st.sampled_from([1, 0.5, 0.25, 0.03, 2, 5, True, 0, 0.004, -1, -0.0,
                                        math.nan, math.inf, 10**20]),
                       st.floats(0.01, 5))
balances = st.one_of(st.sampled_from([100, 100.0, 0, -50, 10**30, 2**53 + 1, math.inf,
                                      -math.inf, math.nan, 100.005, True]),
                     st.floats(-1e6, 1e6), st.integers(-10**6, 10**6))


def bounds(units):
    """A goal or loss limit of at most `units` base units (or nan/inf where
    that still ends the run)."""
    return st.one_of(st.integers(-3, units), st.floats(-3, units),
                     st.sampled_from([0, 0.0, math.nan, -math.inf]))


class CappedDraws:
    """Stands in for `random` in the model: the shared generator's own draws,
    at most `cap` of them (a run in Python may take far longer than Zorvik's)."""

    def __init__(self, cap):
        self.left = cap

    def randint(self, a, b):
        self.left -= 1
        if self.left < 0:
            raise BudgetExhausted("model draws")
        return random.randint(a, b)


def seen(outcome, printed):
    return ((type(outcome.error), str(outcome.error)) if outcome.raised else repr(outcome.value),
            unaddressed(printed.getvalue()), random.getstate())


def on_the_native_path(name, args, units=None, cap=100_000, seed=0):
    """`name(*args)` in Zorvik with the standard generator from `seed`, and, where
    the model finishes within `cap` draws, the model from the same seed: the
    same value or exception, the same lines printed, the generator left alike."""
    host = BoundedHost()
    if units is not None:
        host.script("get_base_units", units)
    printed = io.StringIO()
    random.seed(seed)
    with hosted(host), time_budget(2), contextlib.redirect_stdout(printed):
        outcome = call_cleanly(getattr(Zorvik, name), *args, host=host)
    native = seen(outcome, printed)
    model_host = BoundedHost()
    if units is not None:
        model_host.script("get_base_units", units)
    printed = io.StringIO()
    random.seed(seed)
    with hosted(model_host, rng=CappedDraws(cap), world=model), \
            contextlib.redirect_stdout(printed):
        python = call_cleanly(getattr(model, name), *args, host=model_host)
    if isinstance(python.error, BudgetExhausted):
        event("the model did not finish")
    else:
        assert native == seen(python, printed)
    assert_usable()
    return outcome


@reliable(60)
@given(base_unit=base_units, initial_balance=balances,
       goal=st.one_of(bounds(30), st.just(math.inf)), max_loss=bounds(30),
       seed=st.integers(0, 2**32))
def test_simulator_native_path(base_unit, initial_balance, goal, max_loss, seed):
    if isinstance(base_unit, (int, float)) and 0 < abs(base_unit) < 1:
        goal, max_loss = goal * base_unit, max_loss * base_unit
    outcome = on_the_native_path("Zorvik_Simulator", (base_unit, initial_balance, goal, max_loss),
                                 seed=seed)
    if not outcome.raised:
        assert outcome.value in ("yes", "no")


@reliable(8)
@given(base_unit=base_units, initial_balance=balances, goal=bounds(6), max_loss=bounds(6),
       already_checked=st.booleans(), seed=st.integers(0, 2**32))
def test_win_probability_native_path(base_unit, initial_balance, goal, max_loss,
                                     already_checked, seed):
    if isinstance(base_unit, (int, float)) and 0 < abs(base_unit) < 1:
        goal, max_loss = goal * base_unit, max_loss * base_unit
    outcome = on_the_native_path("Zorvik_Percentage", (base_unit, initial_balance, goal,
                                                       max_loss, None, already_checked),
                                 seed=seed)
    if not outcome.raised:
        assert isinstance(outcome.value, float) and 0.0 <= outcome.value <= 100.0


# Units of at least 0.5 (or ones the search never tries), so that a loss limit
# of four keeps each of the 1000 runs per unit short.
optimal_units = st.sampled_from([1, 2, 5, 0.5, True, 0, -1, math.nan, math.inf, 10**20])


@reliable(5)
@given(units=st.lists(optimal_units, min_size=1, max_size=3), initial_balance=balances,
       goal=bounds(4), max_loss=bounds(4), seed=st.integers(0, 2**32))
def test_optimal_base_unit_native_path(units, initial_balance, goal, max_loss, seed):
    outcome = on_the_native_path("Zorvik_Optimal_Base_Unit",
                                 ("C", "T", "EUR", initial_balance, goal, max_loss, "user"),
                                 units=units, seed=seed)
    if not outcome.raised:
        assert isinstance(outcome.value, tuple) and len(outcome.value) == 2


def test_estimates_run_from_a_signal_handler_in_the_middle_of_a_batch():
    """A handler that runs estimates with other settings (and the same ones)
    while a long native batch is under way. It puts the generator back as it
    found it, so the batch must give exactly its answer without the handler."""
    if not hasattr(signal, "setitimer"):
        pytest.skip("needs setitimer")
    settings = (0.05, 200, 50, 100, None, True)  # millions of spins: signals are looked at
    random.seed(3)
    undisturbed = Zorvik.Zorvik_Percentage(*settings)
    handled = []

    def estimate(signum, frame):
        state = random.getstate()
        handled.append(Zorvik.Zorvik_Percentage(1, 100, 10, 50, None, True))
        handled.append(Zorvik.Zorvik_Simulator(0.5, 20, 5, 10))
        random.setstate(state)
        if len(handled) < 6:
            signal.setitimer(signal.ITIMER_REAL, 0.005)

    previous = signal.signal(signal.SIGALRM, estimate)
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    try:
        random.seed(3)
        disturbed = Zorvik.Zorvik_Percentage(*settings)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert handled, "the handler never ran"
    assert disturbed == undisturbed
    assert_usable()
