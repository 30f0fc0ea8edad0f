"""Native analysis loops behave like Python code wherever Python code can run:
the cases of test_reliability_check_points.py, each one a function that the
parent runs in a fresh interpreter of its own (with a time-out, and for some a
small stack), so that a crash, a hang or a batch that cannot be interrupted
fails that case alone. A case returns when it holds and raises otherwise.

The mechanism under test: a native batch hands control to the interpreter
only at check points (about every switch interval of work), writes the
generator's state back before each, and afterwards looks up again everything
it relies on: `random`, its `randint` and generator and the whole path down to
`getrandbits`, the column functions, `Zorvik_Simulator`.
"""

from __future__ import annotations

import _thread
import ctypes
import decimal
import operator
import os
import random
import signal
import threading
import time

from zorvik_host.recording import RecordingHost, install_modules

# Changes to the draw path (the cases below make them before or after a first
# call; the parent may also ask for one before the module is even imported).
def patch_index():
    random._index = lambda x: operator.index(x) + (x == 0)


def patch_getattribute():
    def getattribute(self, name):
        if name == "_randbelow":
            return lambda n: 0
        return object.__getattribute__(self, name)

    random.Random.__getattribute__ = getattribute


def patch_randint_code():
    random.Random.randint.__code__ = (lambda self, a, b: self.randrange(a, b)).__code__


def patch_randrange_defaults():
    random.Random.randrange.__defaults__ = (None, 2)


def patch_randbelow():
    random.Random._randbelow = lambda self, n: 0


def patch_getrandbits():
    random.Random.__mro__[1].getrandbits = lambda self, k: k % 5


def patch_randint_on_the_class():
    random.Random.randint = lambda self, a, b: 3


def patch_instance_randrange():
    random._inst.randrange = lambda a, b: 4


draw_path_calls = [0]


def patch_counting_randrange():
    """A pass-through that counts: its outputs are the original's."""
    original = random.Random.randrange

    def randrange(self, *args):
        draw_path_calls[0] += 1
        return original(self, *args)

    random.Random.randrange = randrange


DRAW_PATH_PATCHES = {
    "_index": patch_index,
    "__getattribute__": patch_getattribute,
    "randint's code": patch_randint_code,
    "randrange's defaults": patch_randrange_defaults,
    "_randbelow": patch_randbelow,
    "getrandbits": patch_getrandbits,
    "randint on the class": patch_randint_on_the_class,
    "randrange on the instance": patch_instance_randrange,
    "a counting randrange": patch_counting_randrange,
}

PATCH_BEFORE_IMPORT = os.environ.get("ZORVIK_PATCH_BEFORE_IMPORT")
if PATCH_BEFORE_IMPORT:
    DRAW_PATH_PATCHES[PATCH_BEFORE_IMPORT]()

install_modules()
import Zorvik  # noqa: E402  (needs the fake host modules registered first)

import python_model as model  # noqa: E402

CASES: dict = {}
SMALL_STACK: set = set()  # cases the parent runs on a 1 MiB main-thread stack

# Hours of spins: a batch that only an interruption ends.
ENDLESS = (0.01, 10**6, 10**6, 10**6, None, True)
# Millions of spins: a batch with many check points.
LONG = (0.05, 200, 50, 100, None, True)


def case(function=None, *, small_stack=False):
    def register(f):
        CASES[f.__name__] = f
        if small_stack:
            SMALL_STACK.add(f.__name__)
        return f

    return register(function) if function is not None else register


class Stop(Exception):
    pass


def stop_after(seconds):
    def stop(signum, frame):
        raise Stop

    signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, seconds)


junk: list = []


def reuse_freed_memory():
    junk[:] = [bytearray(2500) for _ in range(400)]


# ---------------------------------------------------------------------------
# Faults that were seen: a crash, a wrong answer, a loop that could not be stopped


@case
def handler_frees_the_generator_of_a_batch():
    gen = random.Random(5)
    random.randint = gen.randint
    del gen
    original = random._inst.randint

    def replace(signum, frame):
        random.randint = original
        reuse_freed_memory()

    signal.signal(signal.SIGALRM, replace)
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    p = Zorvik.Zorvik_Percentage(*LONG)
    assert 0.0 <= p <= 100.0 and random.randint is original


@case
def a_key_of_the_generators_dict_frees_it():
    """Without a signal: looking at the generator's own dict runs a key's
    __eq__, which frees the generator."""
    original = random._inst.randint

    class Sneaky(str):
        def __hash__(self):
            return hash("randrange")

        def __eq__(self, other):
            random.randint = original
            reuse_freed_memory()
            return False

    for _ in range(3):
        gen = random.Random(5)
        gen.__dict__[Sneaky("x")] = 1
        random.randint = gen.randint
        del gen
        assert Zorvik.Zorvik_Simulator(1, 100, 10, 50) in ("yes", "no")


@case
def simulator_replaced_during_a_batch():
    """A replacement made a few milliseconds into a long batch is called for
    every later run."""
    calls = []

    def replaced(*args):
        calls.append(args)
        return "yes"

    def replace(signum, frame):
        Zorvik.Zorvik_Simulator = replaced

    signal.signal(signal.SIGALRM, replace)
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    p = Zorvik.Zorvik_Percentage(*LONG)
    assert calls and set(calls) == {LONG[:4]}, len(calls)
    assert round(p * 10) >= len(calls), (p, len(calls))


@case
def decimal_run_stopped_by_a_signal():
    """Ctrl-C stops a run in Python numbers however slow its spins: a Decimal
    balance of ten million digits makes every spin cost milliseconds."""
    decimal.getcontext().prec = 2 * 10**7
    decimal.getcontext().Emax = decimal.MAX_EMAX
    D = decimal.Decimal
    stop_after(0.3)
    try:
        Zorvik.Zorvik_Simulator(D("0.01"), D("1e10000000"), D(10) ** 6, D(10) ** 6)
    except Stop:
        return
    raise AssertionError("the run ended on its own")


@case
def unit_search_stopped_by_a_signal():
    """The unit search over a host that offers endless base units, none tried."""
    Zorvik.Crandel = RecordingHost().script("get_base_units", range(1000, 10**15))
    Zorvik.print = lambda *args: None
    stop_after(0.3)
    try:
        Zorvik.Zorvik_Optimal_Base_Unit("C", "T", "EUR", 100, 10, 50, "user")
    except Stop:
        return
    raise AssertionError("the search ended on its own")


@case
def huge_balance_plays_on():
    """A balance no first stake can move: losses raise the stake until one
    does, so the run goes on (here for ever) as written."""
    stop_after(0.3)
    try:
        Zorvik.Zorvik_Simulator(0.03, 1e30, 1e15, 1e15)
    except Stop:
        return
    raise AssertionError("the run ended")


@case
def thread_counts_during_a_batch():
    """Another thread keeps running while the main thread's batch runs: once
    the batch has drawn (the state it writes back shows it), the thread
    counts, then stops the batch with a KeyboardInterrupt."""
    counted = []
    before = random.getstate()

    def count():
        while random.getstate() == before:
            time.sleep(0.001)
        for i in range(200):
            counted.append(i)
            sum(range(1000))
        _thread.interrupt_main()

    threading.Thread(target=count).start()
    try:
        Zorvik.Zorvik_Percentage(*ENDLESS)
    except KeyboardInterrupt:
        assert len(counted) == 200
        return
    raise AssertionError("the batch ended on its own")


@case
def batch_on_a_worker_thread():
    """The main thread's SIGALRM handler runs while a worker's batch runs
    (Ctrl-C reaches the host), and the host can then stop the worker with an
    asynchronous exception."""
    outcome = []
    started, done = threading.Event(), threading.Event()

    def work():
        started.set()
        try:
            Zorvik.Zorvik_Percentage(*ENDLESS)
        except BaseException as exc:
            outcome.append(type(exc).__name__)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        done.wait()
    except KeyboardInterrupt:
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(worker.ident), ctypes.py_object(Stop))
        done.wait()
        assert outcome == ["Stop"], outcome
        return
    raise AssertionError("the handler never ran")


# ---------------------------------------------------------------------------
# Re-entry at check points: a handler that calls the module again, level
# after level, ends in RecursionError as Python code does, never in a crash.
# Armed before the process's first analysis call, the first level runs while
# the module sets its first check point up.


def reentered_at_check_points(world) -> int:
    """The deepest level a handler re-entering `world.Zorvik_Percentage`
    reached before RecursionError ended the call."""
    levels = [0, 0]
    ended = False

    def again(signum, frame):
        # A signal already on its way when the outermost call ended is run
        # by the interpreter at its next check (inside the cleanup below):
        # re-entering there would arm the timer again and leave this handler
        # installed, with the interpreter's exit still to run it.
        if ended:
            return
        levels[0] += 1
        levels[1] = max(levels)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            world.Zorvik_Percentage(*LONG)
        finally:
            levels[0] -= 1

    previous = signal.signal(signal.SIGALRM, again)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        world.Zorvik_Percentage(*LONG)
    except RecursionError:
        return levels[1]
    finally:
        ended = True  # before any call: a pending handler runs at the next one
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    raise AssertionError(f"no RecursionError after {levels[1]} levels")


@case
def reentry_from_the_first_check_points_set_up():
    assert reentered_at_check_points(Zorvik) >= 50


@case(small_stack=True)
def deep_reentry_at_check_points_on_a_small_stack():
    native = reentered_at_check_points(Zorvik)
    python = reentered_at_check_points(model)
    assert native >= 50 and python >= 50, (native, python)


# ---------------------------------------------------------------------------
# The same call in the module and in the pure-Python model from the same seed,
# after the same change to the draw path (DRAW_PATH_PATCHES above): equal
# answers and generator states. A change made before the module's import or
# its first analysis call must not be taken for the standard path; one made
# after a first call must be followed.


ESTIMATE = (1, 100, 10, 50, None, True)


def as_python_after(patch, first_call: bool, call=ESTIMATE):
    if first_call:
        Zorvik.Zorvik_Percentage(*call)
    patch()
    outcomes = []
    for world in (Zorvik, model):
        draw_path_calls[0] = 0
        random.seed(1)
        outcomes.append((world.Zorvik_Percentage(*call), random.getstate(), draw_path_calls[0]))
    assert outcomes[0] == outcomes[1], (outcomes[0][::2], outcomes[1][::2])


for _name, _patch in DRAW_PATH_PATCHES.items():
    for _first_call, _when in ((False, "before"), (True, "after")):
        CASES[f"{_name} patched {_when} the first call"] = (
            lambda patch=_patch, first_call=_first_call: as_python_after(patch, first_call))
    # Run with ZORVIK_PATCH_BEFORE_IMPORT naming the patch (see the parent).
    CASES[f"{_name} patched before the import"] = lambda: as_python_after(lambda: None, False)


@case
def a_balance_of_2_to_the_48():
    """A balance the first stakes cannot move is played as written."""
    as_python_after(lambda: None, False, (0.01, 2**48, 0.1, 5, None, True))
