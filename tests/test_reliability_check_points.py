"""Native analysis loops behave like Python code wherever Python code can run.

Each case runs in a fresh interpreter with a time-out, so that a crash, a hang
or a batch that cannot be interrupted fails that case alone. A case prints
nothing but what it asserts on; the parent compares.

The mechanism under test: a native batch hands control to the interpreter
only at check points (about every switch interval of work), writes the
generator's state back before each, and afterwards looks up again everything
it relies on: `random`, its `randint` and generator, the column functions,
`Zorvik_Simulator`.
"""

from __future__ import annotations

import signal
import textwrap
from pathlib import Path

import pytest

from conftest import FAKE_HOST_PRELUDE, run_python

TESTS = Path(__file__).parent

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")

PRELUDE = FAKE_HOST_PRELUDE + f"""
import sys
sys.path.insert(0, {str(TESTS)!r})
import random, signal, threading
import Zorvik
import python_model as model

class Stop(Exception):
    pass

def stop_after(seconds):
    def stop(signum, frame):
        raise Stop
    signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, seconds)

# Hours of spins: a batch that only an interruption ends.
ENDLESS = (0.01, 10**6, 10**6, 10**6, None, True)
"""


def child(code: str) -> str:
    return run_python(PRELUDE + textwrap.dedent(code)).stdout.strip()


# Cases that must print "ok" (each one a fault that was seen: a crash, a wrong
# answer or a loop that could not be stopped).
CASES = {
    # A handler frees the generator a batch draws from, and the freed memory is
    # reused at once.
    "handler frees the generator of a batch": """
        gen = random.Random(5); random.randint = gen.randint; del gen
        orig = random._inst.randint
        def replace(*a):
            random.randint = orig
            global junk; junk = [bytearray(2500) for _ in range(400)]
        signal.signal(signal.SIGALRM, replace); signal.setitimer(signal.ITIMER_REAL, 0.002)
        p = Zorvik.Zorvik_Percentage(0.05, 200, 50, 100, None, True)
        assert 0.0 <= p <= 100.0 and random.randint is orig
        print("ok")
    """,
    # The same without a signal: looking at the generator's own dict runs a
    # key's __eq__, which frees the generator.
    "a key of the generator's dict frees it": """
        orig = random._inst.randint
        class Sneaky(str):
            def __hash__(self):
                return hash("randrange")
            def __eq__(self, other):
                random.randint = orig
                global junk; junk = [bytearray(2500) for _ in range(400)]
                return False
        for _ in range(3):
            gen = random.Random(5); gen.__dict__[Sneaky("x")] = 1
            random.randint = gen.randint; del gen
            assert Zorvik.Zorvik_Simulator(1, 100, 10, 50) in ("yes", "no")
        print("ok")
    """,
    # A replacement made a few milliseconds into a long batch is called for
    # every later run.
    "simulator replaced during a batch": """
        calls = []
        def replaced(*a):
            calls.append(a)
            return "yes"
        def replace(*a):
            Zorvik.Zorvik_Simulator = replaced
        signal.signal(signal.SIGALRM, replace); signal.setitimer(signal.ITIMER_REAL, 0.005)
        p = Zorvik.Zorvik_Percentage(0.05, 200, 50, 100, None, True)
        assert calls and set(calls) == {(0.05, 200, 50, 100)}, len(calls)
        assert round(p * 10) >= len(calls), (p, len(calls))
        print("ok")
    """,
    # Ctrl-C stops a run in Python numbers however slow its spins: a Decimal
    # balance of ten million digits makes every spin cost milliseconds.
    "decimal run stopped by a signal": """
        import decimal
        decimal.getcontext().prec = 2 * 10**7
        decimal.getcontext().Emax = decimal.MAX_EMAX
        D = decimal.Decimal
        stop_after(0.3)
        try:
            Zorvik.Zorvik_Simulator(D("0.01"), D("1e10000000"), D(10) ** 6, D(10) ** 6)
        except Stop:
            print("ok")
    """,
    # The unit search over a host that offers endless base units, none tried.
    "unit search stopped by a signal": """
        from zorvik_host.recording import RecordingHost
        Zorvik.Crandel = RecordingHost().script("get_base_units", range(1000, 10**15))
        Zorvik.print = lambda *a: None
        stop_after(0.3)
        try:
            Zorvik.Zorvik_Optimal_Base_Unit("C", "T", "EUR", 100, 10, 50, "user")
        except Stop:
            print("ok")
    """,
    # A balance no first stake can move: losses raise the stake until one
    # does, so the run goes on (here for ever) as written.
    "huge balance plays on": """
        stop_after(0.3)
        try:
            Zorvik.Zorvik_Simulator(0.03, 1e30, 1e15, 1e15)
        except Stop:
            print("ok")
    """,
    # Another thread keeps running while the main thread's batch runs: once
    # the batch has drawn (the state it writes back shows it), the thread
    # counts, then stops the batch with a KeyboardInterrupt.
    "thread counts during a batch": """
        import _thread, time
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
            print("ok")
    """,
    # A batch on a worker thread: the main thread's SIGALRM handler runs
    # (Ctrl-C reaches the host), and the host can then stop the worker with
    # an asynchronous exception.
    "batch on a worker thread": """
        import ctypes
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
        signal.signal(signal.SIGALRM, interrupt); signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            done.wait()
        except KeyboardInterrupt:
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(worker.ident),
                                                       ctypes.py_object(Stop))
            done.wait()
            assert outcome == ["Stop"], outcome
            print("ok")
    """,
}


@pytest.mark.parametrize("code", CASES.values(), ids=CASES.keys())
def test_native_loops_at_check_points(code):
    assert child(code) == "ok"


# The same call in the module and in the pure-Python model from the same seed,
# after the same patch: equal answers and generator states.
AS_PYTHON = {
    # Patched before the module's first analysis call: the patch must not be
    # taken for the standard draw path.
    "_randbelow patched before the first call": (
        "random.Random._randbelow = lambda self, n: 0", "Zorvik_Percentage(1, 100, 10, 50, None, True)"),
    "getrandbits patched before the first call": (
        "random.Random.__mro__[1].getrandbits = lambda self, k: k % 5",
        "Zorvik_Percentage(1, 100, 10, 50, None, True)"),
    "randint patched on the class before the first call": (
        "random.Random.randint = lambda self, a, b: 3", "Zorvik_Percentage(1, 100, 10, 50, None, True)"),
    # A balance the first stakes cannot move is played as written.
    "balance 2**48": ("", "Zorvik_Percentage(0.01, 2**48, 0.1, 5, None, True)"),
}


@pytest.mark.parametrize("patch, call", AS_PYTHON.values(), ids=AS_PYTHON.keys())
def test_answers_as_python_gives_them(patch, call):
    printed = child(f"""
        {patch}
        random.seed(11)
        native = Zorvik.{call}, random.getstate()
        random.seed(11)
        python = model.{call}, random.getstate()
        print(native[0], python[0], native == python)
    """)
    native, python, same = printed.split()
    assert (native, same) == (python, "True")
    if "_randbelow" in patch:
        assert native == "0.0"
