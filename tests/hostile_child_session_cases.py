"""Crash-prone hostile cases of the table scan, the rule functions, the live
session and the exact engine's entry, run in a child process by
test_reliability_hostile.py::test_crash_prone_cases_in_a_child_process.

Native code that keeps a borrowed pointer into a list, a namespace entry or a
host object across a call back into Python crashes when that call changes or
frees what the pointer points to. Here the callbacks do exactly that: host
operations and stand-in module functions that change the lists the module is
working on, swap `Crandel`, `time`, `random` or a function out of the namespace
mid-call, and call the module again from inside a call.
"""

from __future__ import annotations

import copy
import random
import types

import hypothesis.strategies as st
import pytest
from hypothesis import given

import Zorvik
from hostile_child_support import (
    ListChild, Meddler, MeddlingWindow, alike_in_both, meddling_host, meddling_scripts, mutations,
    originals_in, outcome_seen, plans, plausible_answer, session_arguments, stand_in,
)
from hostile_values import hostile, options, wheel_numbers
from reliability_support import (
    SCAN_OPS, SESSION_OPS, BoundedHost, BoundedRandom, call_cleanly, hosted, reliable,
)
from side_by_side import shown
from zorvik_host.recording import RecordingClock, recording_live_graph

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
                   "bets_tolerance": 1e-9, "bets_work_limit": 1e9, "memory_budget": 1e9,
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
