"""Crash-prone hostile cases of Python code that runs in the middle of a native
batch, run in a child process by
test_reliability_hostile.py::test_crash_prone_cases_in_a_child_process: signal
handlers and finalizers at the module's check points, and lookups whose keys
run Python code.
"""

from __future__ import annotations

import contextlib
import gc
import random
import signal
import sys
import types

import hypothesis.strategies as st
import pytest
from hypothesis import event, given

import python_model as model
import Zorvik
from reliability_support import ORIGINALS, assert_usable, hosted, reliable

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
