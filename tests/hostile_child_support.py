"""What the crash-prone hostile cases (hostile_child_*_cases.py, run in a child
process by test_reliability_hostile.py::test_crash_prone_cases_in_a_child_process)
meddle with: lists changed in every way a callback can, host operations that
change them, stand-ins for the module's own functions, a live window that
changes the session's lists, and the comparison of Zorvik with the model.
"""

from __future__ import annotations

import hypothesis.strategies as st

import python_model as model
import Zorvik
from hostile_values import BudgetExhausted, hostile, wheel_numbers
from reliability_support import ORIGINALS, PLAUSIBLE_ANSWERS, BoundedHost, BoundedRandom, assert_usable
from side_by_side import shown, unaddressed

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
