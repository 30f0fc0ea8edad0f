"""Crash-prone hostile cases, run in a child process by
test_reliability_hostile.py::test_crash_prone_cases_in_a_child_process.

Native code that keeps a borrowed pointer into a list, a namespace entry or a
host object across a call back into Python crashes when that call changes or
frees what the pointer points to. Here the callbacks do exactly that: host
operations and stand-in module functions that change the lists the module is
working on, swap `Crandel`, `time`, `random` or a function out of the namespace
mid-call, and call the module again from inside a call. The analysis
functions also run on their native path with the real generator; a run that
never ends is cut off by the parent's time-out.
"""

from __future__ import annotations

import contextlib
import copy
import gc
import io
import itertools
import math
import random
import signal
import sys
import types

import hypothesis.strategies as st
import pytest
from hypothesis import event, given

import python_model as model
import Zorvik
from reliability_support import (
    ORIGINALS, PLAUSIBLE_ANSWERS, SCAN_OPS, SESSION_OPS, BoundedHost, BoundedRandom,
    BudgetExhausted, assert_usable, call_cleanly, hosted, hostile, money, options,
    reliable, time_budget, wheel_numbers,
)
from side_by_side import shown, unaddressed
from zorvik_host.recording import RecordingClock, recording_live_graph

# ---------------------------------------------------------------------------
# Changing a list in every way a callback can


MUTATIONS = ("clear", "append", "insert", "extend", "replace", "delete_head", "reverse",
             "pop", "set_head", "nothing")


def fresh_random(seed, budget, world=Zorvik):
    """A new bounded generator that inherits what is left of the current one's
    budget, so that swapping generators cannot make a run endless."""
    current = world.random
    if isinstance(current, BoundedRandom):
        budget = min(budget, current.left)
    return BoundedRandom(seed=seed, budget=budget)


def mutate(xs: list, how: str, value) -> None:
    if how == "clear":
        xs.clear()
    elif how == "append":
        xs.append(value)
    elif how == "insert":
        xs.insert(0, value)
    elif how == "extend" and len(xs) < 200:  # bounded, so a long run stays quick
        xs.extend(range(40))
    elif how == "replace":
        xs[:] = [value] * 4
    elif how == "delete_head":
        del xs[:2]
    elif how == "reverse":
        xs.reverse()
    elif how == "pop" and xs:
        xs.pop()
    elif how == "set_head" and xs:
        xs[0] = value


mutations = st.tuples(st.sampled_from(MUTATIONS), st.one_of(wheel_numbers, hostile))


def plausible_answer(op):
    return PLAUSIBLE_ANSWERS.get(op, st.none())


class Meddler:
    """Calls that change every list in `seen` as planned, step by step; after
    `budget` steps they raise instead (a loop over a list that grows at every
    step would otherwise never end)."""

    def __init__(self, seen: list, plan: list, budget: int = 150):
        self.seen = seen
        self.plan = plan
        self.calls = 0
        self.budget = budget

    def step(self):
        if self.calls >= self.budget:
            raise BudgetExhausted("meddling steps")
        how, value = self.plan[self.calls % len(self.plan)]
        self.calls += 1
        for xs in list(self.seen):
            mutate(xs, how, value)

    def host_operation(self, answers):
        """A host answer: meddle, then answer as planned."""

        def answer(*args):
            self.step()
            reply = answers[(self.calls - 1) % len(answers)]
            if isinstance(reply, BaseException):
                raise reply
            return reply

        return answer


def meddling_scripts(data, ops):
    """For some of `ops`: how each changes the lists it sees, and what it answers."""
    scripts = {}
    for op in sorted(data.draw(st.sets(st.sampled_from(ops), min_size=1, max_size=5),
                               label="ops")):
        scripts[op] = (data.draw(st.lists(mutations, min_size=1, max_size=3),
                                 label=f"{op} meddles"),
                       data.draw(st.lists(plausible_answer(op), min_size=1, max_size=3),
                                 label=f"{op} answers"))
    return scripts


def meddling_host(scripts, seen, budget=250):
    host = BoundedHost(budget=budget)
    for op, (plan, answers) in scripts.items():
        host.script(op, Meddler(seen, plan).host_operation(answers))
    return host


class ListChild(list):
    """A list subclass: native list shortcuts must not be taken blindly."""


# ---------------------------------------------------------------------------
# Stand-ins for the module's own functions


BEHAVIOURS = ("delegate", "delegate", "meddle_first", "meddle_after", "nonsense",
              "replace_itself", "swap_random")


MODEL_FUNCTIONS = {name: getattr(model, name) for name in ORIGINALS}


def originals_in(world):
    """The functions of `world` (Zorvik or the model) as it was loaded."""
    return ORIGINALS if world is Zorvik else MODEL_FUNCTIONS


def outcome_seen(outcome):
    return (type(outcome.error), unaddressed(str(outcome.error))) if outcome.raised \
        else shown(outcome.value)


def alike_in_both(run):
    """`run(world)` in Zorvik and in the model, each on its own copies of the
    drawn input: what the two give must agree."""
    native, python = run(Zorvik), run(model)
    assert native == python, f"\n native: {native!r}\n  model: {python!r}"
    assert_usable()


def stand_in(name, seen, plan, data_seed, world=Zorvik):
    """A stand-in for <world>.<name> that calls the original, or answers
    nonsense, and changes lists or the namespace around that call."""
    original = originals_in(world)[name]
    state = {"calls": 0}

    def function(*args):
        behaviour, (how, value) = plan[state["calls"] % len(plan)]
        state["calls"] += 1
        seen.extend(a for a in args if isinstance(a, list))
        del seen[:-8]  # meddle with the latest lists only: the work per call stays bounded
        if behaviour == "nonsense":
            if isinstance(value, BaseException):
                raise value
            return value
        if behaviour == "meddle_first":
            for xs in list(seen):
                mutate(xs, how, value)
        elif behaviour == "replace_itself":
            setattr(world, name, stand_in(name, seen, plan[1:] or plan, data_seed + 1, world))
        elif behaviour == "swap_random":
            world.random = fresh_random(data_seed, 500, world)
        result = original(*args)
        for r in (result if isinstance(result, tuple) else (result,)):
            if isinstance(r, list):
                seen.append(r)
        if behaviour == "meddle_after":
            for xs in list(seen):
                mutate(xs, how, value)
        return result

    return function


plans = st.lists(st.tuples(st.sampled_from(BEHAVIOURS), mutations), min_size=1, max_size=4)


class MeddlingWindow:
    """A live window that keeps the session's lists it is given and changes
    them at every update."""

    def __init__(self, host, seen, plan, *args):
        self.host, self.seen, self.plan, self.calls = host, seen, plan, 0
        host.record("LiveGraph", args)

    def update_graph(self, *args):
        self.host.record("update_graph", args)
        self.seen.extend(a for a in args if isinstance(a, list))
        how, value = self.plan[self.calls % len(self.plan)]
        self.calls += 1
        for xs in list(self.seen):
            mutate(xs, how, value)

    def keep_alive(self):
        self.host.record("keep_alive", ())

    def run(self):
        self.host.record("run", ())


def session_arguments(data):
    return (
        data.draw(st.sampled_from(["Stake_us", "Casino"]), label="casino"), "T", "EUR",
        data.draw(st.sampled_from([1, 0.5, 2, 0.3]), label="base_unit"),
        data.draw(st.sampled_from([100, 100.0, 50.5]), label="initial_balance"),
        data.draw(st.sampled_from([2, 5, 10]), label="goal"),
        data.draw(st.sampled_from([3, 10, 20]), label="max_loss"),
        None, "user@example.com", "v1", data.draw(st.booleans(), label="liveStats"),
    )


# ---------------------------------------------------------------------------
# The table scan and the live session


@reliable(80)
@given(data=st.data())
def test_scan_while_the_host_changes_the_callers_results(data):
    results = data.draw(st.lists(st.one_of(wheel_numbers, wheel_numbers, hostile), max_size=5),
                        label="results")
    if data.draw(st.booleans(), label="list subclass"):
        results = ListChild(results)
    scripts = meddling_scripts(data, SCAN_OPS)
    drawn = ((data.draw(st.sampled_from(["Stake_us", "Casino"]), label="casino"), "T", "EUR",
              100, 100, results, data.draw(st.sampled_from([True, False, 0, None]), label="scan"),
              data.draw(options, label="last_option"), "v1",
              data.draw(st.sampled_from([True, False, 1, None]), label="just_start")), scripts)

    def run(world):
        args, own_scripts = copy.deepcopy(drawn)
        host = meddling_host(own_scripts, [args[5]])
        with hosted(host, world=world):
            outcome = call_cleanly(world.scan_n_numbers, *args, host=host)
        return outcome_seen(outcome), shown(args), [(c.name, shown(c.args)) for c in host.trace]

    alike_in_both(run)


@reliable(60)
@given(data=st.data())
def test_scan_over_elements_that_change_their_list(data):
    """Results whose comparisons change the very list being read."""
    results: list = []
    plan = data.draw(st.lists(mutations, min_size=1, max_size=3), label="meddles")
    meddler = Meddler([results], plan)
    results.extend(data.draw(st.lists(st.one_of(wheel_numbers, st.just(None)), min_size=1,
                                      max_size=4), label="results"))
    results[:] = [MeddlingNumber(n, meddler) if n is None else n for n in results]

    def run(world):
        own_results, own_meddler = copy.deepcopy((results, meddler))
        with hosted(BoundedHost(budget=200), world=world) as host:
            outcome = call_cleanly(world.scan_n_numbers, "Casino", "T", "EUR", 100, 100,
                                   own_results, True, "", "v1", False, host=host)
        return (outcome_seen(outcome), shown(own_results), own_meddler.calls,
                [(c.name, shown(c.args)) for c in host.trace])

    alike_in_both(run)


class MeddlingNumber:
    """A result whose comparisons and hashing change the list it sits in."""

    def __init__(self, value, meddler):
        self.value, self.meddler = value, meddler

    def _meddle(self):
        self.meddler.step()

    def __eq__(self, other):
        self._meddle()
        return False

    def __hash__(self):
        self._meddle()
        return 5

    def __mod__(self, other):
        self._meddle()
        return 1

    def __lt__(self, other):
        self._meddle()
        return True

    __le__ = __gt__ = __ge__ = __lt__

    def __rmod__(self, other):
        self._meddle()
        return NotImplemented


@reliable(60)
@given(data=st.data())
def test_rule_functions_over_elements_that_change_their_list(data):
    name = data.draw(st.sampled_from(["check_even_bet_loss", "get_opposite_columns",
                                      "get_column", "get_winning_columns"]), label="function")
    results: list = []
    meddler = Meddler([results], data.draw(st.lists(mutations, min_size=1, max_size=3)))
    results.extend(data.draw(st.lists(st.one_of(wheel_numbers, st.just(None)), min_size=1,
                                      max_size=4)))
    results[:] = [MeddlingNumber(n, meddler) if n is None else n for n in results]
    args = {"check_even_bet_loss": (results,), "get_opposite_columns": (results,),
            "get_column": (MeddlingNumber(0, meddler),),
            "get_winning_columns": (MeddlingNumber(0, meddler), 1)}[name]

    def run(world):
        own_args, own_meddler = copy.deepcopy((args, meddler))
        random.seed(0)
        with hosted(world=world):
            outcome = call_cleanly(getattr(world, name), *own_args)
        return outcome_seen(outcome), shown(own_args), own_meddler.calls, random.getstate()

    alike_in_both(run)


SESSION_FUNCTIONS = ("scan_n_numbers", "get_winning_even", "place_bet_on", "get_opposite_columns",
                     "get_winning_columns", "get_column", "check_even_bet_loss")


@reliable(60)
@given(data=st.data())
def test_live_session_while_callbacks_change_its_lists(data):
    """The host, the live window and stand-ins for the module's functions keep
    every list the session shows them and change them as the session goes."""
    scripts = meddling_scripts(data, SESSION_OPS)
    args = session_arguments(data)
    window_plan = data.draw(st.lists(mutations, min_size=1, max_size=3), label="window")
    names = data.draw(st.sets(st.sampled_from(SESSION_FUNCTIONS)), label="stand-ins")
    stand_in_plans = {name: data.draw(plans, label=name) for name in sorted(names)}
    drawn = (scripts, window_plan, stand_in_plans)

    def run(world):
        seen: list = []
        own_scripts, own_window_plan, own_plans = copy.deepcopy(drawn)
        host = meddling_host(own_scripts, seen, budget=300)
        random.seed(0)  # the columns drawn where no result picks them: the same in both
        with hosted(host, world=world):
            world.Live_Graph = types.SimpleNamespace(
                LiveGraph=lambda *a: MeddlingWindow(host, seen, own_window_plan, *a))
            for name, plan in own_plans.items():
                setattr(world, name, stand_in(name, seen, plan, 1, world))
            outcome = call_cleanly(world.Zorvik_Strategy, *args, host=host)
        return (outcome_seen(outcome), [(c.name, shown(c.args)) for c in host.trace],
                random.getstate())

    alike_in_both(run)


class Front:
    """Stands in for `Crandel`, referenced by Zorvik's namespace alone, and
    hands every operation to the recording host behind it."""

    def __init__(self, back):
        self._back = back

    def __getattr__(self, name):
        return getattr(self._back, name)


SWAPS = ("crandel", "time", "live_graph", "reenter_rules", "reenter_scan", "reenter_session",
         "none")
# Calls into the module nest this deep at most: far inside the interpreter's
# recursion limit, which the native call and the model, spending different
# numbers of Python frames per level, would reach at different depths (the
# deep re-entry that ends in RecursionError has tests of its own).
REENTRY_DEPTH = 25
_nesting = {"depth": 0}  # shared by every answer: calls made from inside calls


def swapping_answer(host, swaps, answers, world=Zorvik):
    """A host answer that swaps the namespace's host objects for new ones (the
    old ones are freed at once) or calls the module again, then answers."""
    state = {"calls": 0}

    def reenter(call, *args):
        if _nesting["depth"] < REENTRY_DEPTH:
            _nesting["depth"] += 1
            try:
                call_cleanly(call, *args)
            finally:
                _nesting["depth"] -= 1

    def answer(*args):
        swap = swaps[state["calls"] % len(swaps)]
        reply = answers[state["calls"] % len(answers)]
        state["calls"] += 1
        if swap == "crandel":
            world.Crandel = Front(host)
        elif swap == "time":
            world.time = RecordingClock(host=host)
        elif swap == "live_graph":
            world.Live_Graph = recording_live_graph(host)
        elif swap == "reenter_rules":
            world.check_even_bet_loss([1, 2, 3])
            world.get_opposite_columns([0, 5])
            world.place_bet_on("C", "T", "red")
        elif (swap == "reenter_scan"
              and originals_in(world)["scan_n_numbers"] is world.scan_n_numbers):
            reenter(world.scan_n_numbers, "C", "T", "EUR", 1, 1, [2, 4, 6], True, "red", "v",
                    False)
        elif swap == "reenter_session":
            reenter(world.Zorvik_Strategy, "C", "T", "EUR", 1, 100, 1, 1, None, "to", "v",
                    False)
        if isinstance(reply, BaseException):
            raise reply
        return reply

    return answer


SWAPPING_TARGETS = {
    "place_bet_on": (("C", "T", "red"), ("click_on_red",)),
    "scan_n_numbers": (("Casino", "T", "EUR", 100, 100, [2, 29, 0], True, "red", "v1", False),
                       SCAN_OPS),
    "Zorvik_Strategy": (("Casino", "T", "EUR", 1, 100, 5, 10, None, "to", "v1", True),
                        SESSION_OPS),
    "Zorvik_Optimal_Base_Unit": (("C", "T", "EUR", 100, 1, 1, "user"), ("get_base_units",)),
}


@pytest.mark.parametrize("name", sorted(SWAPPING_TARGETS))
@reliable(40)
@given(data=st.data())
def test_host_objects_swapped_or_module_reentered_midway(name, data):
    args, ops = SWAPPING_TARGETS[name]
    drawn = {}
    for op in sorted(data.draw(st.sets(st.sampled_from(ops), min_size=1, max_size=4),
                               label="ops")):
        drawn[op] = (data.draw(st.lists(st.sampled_from(SWAPS), min_size=1, max_size=3), label=op),
                     data.draw(st.lists(plausible_answer(op), min_size=1, max_size=2)))

    def run(world):
        host = BoundedHost(budget=300)
        for op, (swaps, answers) in copy.deepcopy(drawn).items():
            host.script(op, swapping_answer(host, swaps, answers, world))
        with hosted(host, rng=BoundedRandom(seed=2, budget=20000), world=world):
            world.Crandel = Front(host)
            world.time = RecordingClock(host=host)
            outcome = call_cleanly(getattr(world, name), *copy.deepcopy(args), host=host)
        return outcome_seen(outcome), [(c.name, shown(c.args)) for c in host.trace]

    alike_in_both(run)


# ---------------------------------------------------------------------------
# The exact engine's entry by keyword


SOLVE_ARGUMENTS = {"base_unit": 1.0, "balance": 10.0, "goal": 2.0, "max_loss": 3.0,
                   "table_limit": None, "max_states": 100000, "tolerance": 1e-13,
                   "spins_tolerance": 1e-9, "spins_work_limit": 1e9, "memory_budget": 1e9,
                   "progress": None, "threads": 1}


@reliable(40)
@given(data=st.data())
def test_exact_solve_by_keyword_gives_what_by_position_gives(data):
    """The first k arguments by position and the rest by keyword in any order,
    all twelve by keyword included; also with an argument it refuses."""
    from zorvik_host import _exact

    names = list(SOLVE_ARGUMENTS)
    arguments = dict(SOLVE_ARGUMENTS)
    if data.draw(st.booleans(), label="refused"):
        arguments[data.draw(st.sampled_from(names), label="which")] = "x"
    k = data.draw(st.integers(0, len(names) - 1), label="by position")
    order = data.draw(st.permutations(names[k:]), label="keyword order")
    by_position = call_cleanly(_exact.solve, *arguments.values())
    by_keyword = call_cleanly(_exact.solve, *[arguments[n] for n in names[:k]],
                              **{n: arguments[n] for n in order})
    assert repr(by_keyword) == repr(by_position)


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


# ---------------------------------------------------------------------------
# Handlers and finalizers that meddle while a native batch runs
#
# A signal handler or a finalizer acts only when it runs at one of the
# module's check points (the interpreter's frame is then the check point's own
# function), where the module has put everything back and draws next. Each
# action notes the state of the generator behind `random.randint` at that
# moment; the pure-Python model is then replayed from the same seed with the
# same actions taken just before the draw that starts from that state. Answers
# and generator states must agree.

ORIGINAL_BELOW = random.Random._randbelow
MODEL_ORIGINALS = {name: getattr(model, name) for name in ("Zorvik_Simulator", "get_column")}
junk: list = []


def world_originals(world):
    return ORIGINALS if world is Zorvik else MODEL_ORIGINALS


def drawing_simulator(*settings):
    """A stand-in simulator that draws from the shared generator."""
    return "yes" if random.random() < 0.5 else "no"


def free_generator(world, arg):
    random.randint = random.Random(arg).randint  # a custom generator before it is freed
    junk[:] = [bytearray(2500) for _ in range(200)]


ACTIONS = {
    "reseed": lambda world, arg: random.randint.__self__.seed(arg),
    "rewind": lambda world, arg: random.randint.__self__.setstate(random.Random(arg).getstate()),
    "free generator": free_generator,
    "standard generator": lambda world, arg: setattr(random, "randint", random._inst.randint),
    "replace simulator": lambda world, arg: setattr(world, "Zorvik_Simulator", drawing_simulator),
    "own simulator": lambda world, arg: setattr(world, "Zorvik_Simulator",
                                                world_originals(world)["Zorvik_Simulator"]),
    "Python get_column": lambda world, arg: setattr(world, "get_column", MODEL_ORIGINALS["get_column"]),
    "own get_column": lambda world, arg: setattr(world, "get_column",
                                                 world_originals(world)["get_column"]),
    "patch draw path": lambda world, arg: setattr(
        random.Random, "_randbelow", lambda self, n: (ORIGINAL_BELOW(self, n) + arg) % n),
    "unpatch draw path": lambda world, arg: setattr(random.Random, "_randbelow", ORIGINAL_BELOW),
}


def at_check_point(frame) -> bool:
    return frame is not None and frame.f_code.co_filename == "<check point>"


class CheckPointMeddler:
    """Takes the planned actions on `world` one at a time, noting where."""

    def __init__(self, plan, world):
        self.plan, self.world, self.positions = plan, world, []
        self.active = True

    def due(self) -> bool:
        return self.active and len(self.positions) < len(self.plan)

    def step(self):
        self.positions.append(random.randint.__self__.getstate())
        name, arg = self.plan[len(self.positions) - 1]
        ACTIONS[name](self.world, arg)


class Replayed:
    """Stands in for `random` in the model: takes the actions noted by a
    CheckPointMeddler just before the draws that start where they were taken."""

    def __init__(self, meddler):
        self.meddler = meddler
        self.taken = 0

    def randint(self, a, b):
        m = self.meddler
        while self.taken < len(m.positions) and random.randint.__self__.getstate() == m.positions[self.taken]:
            name, arg = m.plan[self.taken]
            ACTIONS[name](model, arg)
            self.taken += 1
        return random.randint(a, b)


class Finalizer:
    """Cyclic garbage whose finalizer meddles, and leaves more garbage behind
    while actions are due."""

    def __init__(self, meddler):
        self.meddler, self.cycle = meddler, self

    def __del__(self):
        if self.meddler.due() and at_check_point(sys._getframe(1)):
            self.meddler.step()
        if self.meddler.due():
            Finalizer(self.meddler)


def meddled(call, meddler, trigger):
    """`call()` with `meddler` taking its actions at check points."""
    if trigger == "signal":
        def handler(signum, frame):
            if meddler.due() and at_check_point(frame):
                meddler.step()
            if meddler.due():
                signal.setitimer(signal.ITIMER_REAL, 2e-4)

        previous = signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 2e-4)
        try:
            return call()
        finally:
            meddler.active = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
    thresholds = gc.get_threshold()
    Finalizer(meddler)
    gc.set_threshold(1)
    try:
        return call()
    finally:
        meddler.active = False
        gc.set_threshold(*thresholds)
        gc.collect()


def restore_shared_random():
    random.randint = random._inst.randint
    random.Random._randbelow = ORIGINAL_BELOW


def from_start(seed, custom_generator):
    random.seed(seed)
    if custom_generator:
        random.randint = random.Random(seed + 1).randint


actions = st.tuples(st.sampled_from(sorted(ACTIONS)), st.integers(1, 5))


# Estimates (batches, with a check point every 0.1 ms of work below) and one
# long single run (live draws, then a held state).
MEDDLED_CALLS = [("Zorvik_Percentage", (1, 100, 10, 50, None, True)),
                 ("Zorvik_Percentage", (5, 1000, 200, 500, None, True)),
                 ("Zorvik_Percentage", (0.5, 50, 10, 20, None, True)),
                 ("Zorvik_Simulator", (0.01, 50, 20, 20))]


@reliable(20)
@given(plan=st.lists(actions, min_size=1, max_size=3), trigger=st.sampled_from(["signal", "gc"]),
       call=st.sampled_from(MEDDLED_CALLS), seed=st.integers(0, 2**32),
       custom_generator=st.booleans())
def test_analysis_while_handlers_and_finalizers_meddle(plan, trigger, call, seed, custom_generator):
    name, args = call
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)  # check points every 0.1 ms of work
    meddler = CheckPointMeddler(plan, Zorvik)
    try:
        with hosted():
            from_start(seed, custom_generator)
            answer = meddled(lambda: getattr(Zorvik, name)(*args), meddler, trigger)
            native = answer, random.randint.__self__.getstate(), random.getstate()
        restore_shared_random()
        replay = Replayed(meddler)
        model.random = replay
        from_start(seed, custom_generator)
        answer = getattr(model, name)(*args)
        python = answer, random.randint.__self__.getstate(), random.getstate()
    finally:
        sys.setswitchinterval(switch_interval)
        restore_shared_random()
        model.random = random
        for function_name, function in MODEL_ORIGINALS.items():
            setattr(model, function_name, function)
    event(f"{name}, {trigger}: {len(meddler.positions)} of {len(plan)} actions taken")
    assert replay.taken == len(meddler.positions)
    assert native == python
    assert_usable()


# ---------------------------------------------------------------------------
# Lookups that run Python code
#
# A dict holding a key that is not an exact str runs that key's `__eq__` when
# a lookup's hash meets it. Python code looks up `random.randint` and
# everything under it at every draw, so such a key's code runs at every draw;
# here it changes the very names being looked up (and frees what they held,
# its memory reused at once). The module must give what the pure-Python model
# gives from the same seed: the same answer, the shared generator left alike.
# (How often a key's code runs depends on the dict's layout as well, which the
# two namespaces do not share; so its changes keep drawing from one generator.)


def colliding_key(name, action):
    """A dict key whose hash is that of `name` and whose comparison runs
    `action` (once the key is in its dict) and then answers "not equal"."""

    class Key(str):
        armed = False

        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            if self.armed:  # not again while the action's own lookups run
                Key.armed = False
                action()
                junk[:] = [bytearray(2500) for _ in range(200)]
                Key.armed = True
            return False

    return Key("~" + name)


def put_key(space, key, name):
    """`key` into `space`'s dict ahead of `name`, so that a lookup of `name`
    compares with it first."""
    names = vars(space)
    value = names.pop(name, None)
    names[key] = 1
    if value is not None:
        names[name] = value
    type(key).armed = True


def key_in_a_stand_in_random(world):
    fake = types.ModuleType("stand_in_random")
    fake.randint = random.Random(5).randint
    put_key(fake, colliding_key("randint", lambda: setattr(world, "random", random)), "randint")
    world.random = fake


def key_in_the_namespace(world):
    generator = random.Random(7)

    def swap():  # a fresh module each time, freeing the last; draws go on from one generator
        fake = types.ModuleType("fresh_random")
        fake.randint = generator.randint
        world.random = fake

    swap()
    put_key(world, colliding_key("random", swap), "random")


def key_in_the_generators_dict(world):
    generator = random.Random(5)
    put_key(generator, colliding_key("randrange", restore_shared_random), "randrange")
    random.randint = generator.randint


def key_in_random_itself(world):
    generator = random.Random(3)
    put_key(random, colliding_key("randint", lambda: setattr(random, "randint", generator.randint)), "randint")


LOOKUP_KEYS = {
    "randint's lookup puts the real random back": key_in_a_stand_in_random,
    "random's lookup swaps the module": key_in_the_namespace,
    "the generator's dict frees the generator": key_in_the_generators_dict,
    "random's own dict swaps randint": key_in_random_itself,
}
LOOKUP_CALLS = [("Zorvik_Simulator", (1, 100, 10, 50)),
                ("Zorvik_Percentage", (0.5, 100, 5, 10, None, True))]


@contextlib.contextmanager
def world_restored(world):
    """`world`'s namespace and the shared `random` module as they were."""
    saved = [(space, dict(vars(space))) for space in (world, random)]
    try:
        yield
    finally:
        for space, names in saved:
            for name in [k for k in vars(space) if k not in names]:
                del vars(space)[name]
            vars(space).update(names)
        restore_shared_random()


@pytest.mark.parametrize("call", LOOKUP_CALLS, ids=[c[0] for c in LOOKUP_CALLS])
@pytest.mark.parametrize("key", LOOKUP_KEYS.values(), ids=LOOKUP_KEYS.keys())
def test_lookups_that_run_python_code(key, call):
    name, args = call
    Zorvik.Zorvik_Simulator(1, 100, 10, 50)  # namespaces found plain before the key arrives
    outcomes = []
    for world in (Zorvik, model):
        with world_restored(world):
            random.seed(4)
            key(world)
            outcomes.append((getattr(world, name)(*args), random.getstate()))
    assert outcomes[0] == outcomes[1]
    assert_usable()
