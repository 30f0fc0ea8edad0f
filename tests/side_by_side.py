"""The native module and the pure-Python model (python_model.py) called side by
side on the same hostile input.

Each world gets its own deep copy of everything the call is given: the
arguments, what the host's operations answer, the draws of a stand-in `random`
and the answers of stand-ins for the module's own functions, so that both
start from equal objects and neither sees what the other did to them. What is
compared is all a caller can see: the value returned (or the exception's type
and message), the arguments afterwards, every host call with its arguments and
every sleep in order, what was printed, and where the generators were left.
"""

from __future__ import annotations

import contextlib
import copy
import io
import random
import re
from dataclasses import dataclass, field
from typing import Any

import python_model as model
import Zorvik
from reliability_support import BoundedRandom, assert_usable, call_cleanly, hosted, scripted_host

ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def unaddressed(text: str) -> str:
    """`text` without memory addresses: what runs on two copies can agree on."""
    return ADDRESS.sub("", text)


def shown(value) -> str:
    return unaddressed(repr(value))


def stand_in(answers):
    """A stand-in for one of the module's functions that answers `answers` in
    turn, cycling; an exception among them is raised."""
    state = {"i": 0}

    def function(*args):
        answer = answers[state["i"] % len(answers)]
        state["i"] += 1
        if isinstance(answer, BaseException):
            raise answer
        return answer

    return function


@dataclass
class Case:
    """One call: the function's name, its arguments, what the host answers
    (operation -> answers), the stand-in `random`'s seed and scripted draws
    (none: the shared generator, seeded with `seed`), and stand-ins for the
    module's functions (name -> answers)."""

    name: str
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    scripts: dict = field(default_factory=dict)
    seed: int = 0
    draws: list | None = None
    draw_budget: int = 3000
    stand_ins: dict = field(default_factory=dict)
    host_budget: int = 300


def run_in(world, case: Case) -> dict[str, Any]:
    """`case` called in `world` (Zorvik or the model), on copies of its input."""
    args, kwargs, scripts, draws, stand_ins = copy.deepcopy(
        (case.args, case.kwargs, case.scripts, case.draws, case.stand_ins))
    host = scripted_host(scripts, case.host_budget)
    rng = None if draws is None else BoundedRandom(seed=case.seed, budget=case.draw_budget,
                                                   answers=draws)
    printed = io.StringIO()
    random.seed(case.seed)
    with hosted(host, rng=rng, world=world), contextlib.redirect_stdout(printed):
        for name, answers in stand_ins.items():
            setattr(world, name, stand_in(answers))
        outcome = call_cleanly(getattr(world, case.name), *args, host=host, **kwargs)
    seen = {
        "outcome": (type(outcome.error), shown(str(outcome.error))) if outcome.raised
        else ("returned", shown(outcome.value)),
        "arguments after": shown((args, kwargs)),
        "host calls": [(call.name, shown(call.args), shown(call.kwargs)) for call in host.trace],
        "printed": unaddressed(printed.getvalue()),
        "shared generator": random.getstate(),
    }
    if rng is not None:
        seen["stand-in random"] = (rng.left, rng._generator.getstate())
    return seen


def assert_alike(case: Case) -> dict[str, Any]:
    """The native call gives what the model gives on the same input; the
    module still works afterwards. Returns what the native call gave."""
    native, python = run_in(Zorvik, case), run_in(model, case)
    assert_usable()
    for key in native:
        assert native[key] == python[key], (
            f"{case.name}: {key} differs\n native: {native[key]!r}, {native['outcome']!r}"
            f"\n  model: {python[key]!r}, {python['outcome']!r}")
    return native
