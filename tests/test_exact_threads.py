"""The exact engine on several threads: every figure and refusal is what one
thread gives, and other threads, signals and interruptions get through a solve."""

import signal
import textwrap

import pytest

from conftest import run_python
from zorvik_host.exact import StateBudgetExceeded, solve
from zorvik_host.exact_budget import MemoryLimit


# --- Other threads and interruptions during a solve --------------------------
#
# The solve works without the interpreter lock and takes it back at its check
# points. Each case runs in a child of its own with a long solve (a minute of
# spins distribution) that only the interruption ends; it prints what it saw.

LONG_SOLVE = "(0.1, 100, 10, 50)"

THREAD_CASES = {
    "a ticker thread ticks on": f"""
        ticks, done = [], threading.Event()
        def tick():
            while not done.is_set():
                ticks.append(time.perf_counter()); time.sleep(0.001)
        ticker = threading.Thread(target=tick); ticker.start()
        start = time.perf_counter(); exact.solve(0.5, 200, 50, 100, distribution=False); end = time.perf_counter()
        done.set(); ticker.join()
        during = [t for t in ticks if start <= t <= end]
        longest = max(b - a for a, b in zip([start] + during, during + [end]))
        print("ok" if longest < max(0.05, (end - start) / 4) else f"a gap of {{longest:.3f}} s in {{end - start:.3f}} s")
    """,
    "SIGINT on the main thread": f"""
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.perf_counter()
        try:
            exact.solve(*{LONG_SOLVE})
        except KeyboardInterrupt:
            print("ok" if time.perf_counter() - start < 3 else "late")
    """,
    "SIGINT with the solve on a worker thread": f"""
        outcome, done = [], threading.Event()
        def work():
            try:
                exact.solve(*{LONG_SOLVE})
            except BaseException as exc:
                outcome.append(type(exc).__name__)
            done.set()
        worker = threading.Thread(target=work); worker.start()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.perf_counter()
        try:
            worker.join()
        except KeyboardInterrupt:
            interrupted = time.perf_counter() - start
            # The host stops the worker in turn with an asynchronous exception.
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(worker.ident),
                                                       ctypes.py_object(KeyboardInterrupt))
            done.wait()  # (a join interrupted once no longer waits)
            stopped = time.perf_counter() - start
            print("ok" if interrupted < 3 and stopped < 6 and outcome == ["KeyboardInterrupt"]
                  else (interrupted, stopped, outcome))
    """,
    # The interpreter shuts down while a daemon thread solves: the process
    # ends as usual.
    "exit during a solve on a daemon thread": f"""
        threading.Thread(target=exact.solve, args={LONG_SOLVE}, daemon=True).start()
        time.sleep(0.2)
        print("ok")
    """,
    # A finalizer solves on the main thread while the interpreter shuts down:
    # it takes the lock back as usual.
    "a solve in a finalizer at shutdown": """
        solve, write = exact.solve, os.write
        class Late:
            def __del__(self):
                write(1, b"ok\\n" if solve(0.5, 100, 10, 50, distribution=False).states == 34765 else b"wrong\\n")
        late = Late(); late.cycle = late
        del late
        import gc; gc.disable()  # freed by the last collection, at shutdown
    """,
    "a handler that raises during the solve": f"""
        class Stop(Exception):
            pass
        def stop(signum, frame):
            raise Stop
        signal.signal(signal.SIGALRM, stop); signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            exact.solve(*{LONG_SOLVE})
        except Stop:
            print("ok")
    """,
}


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@pytest.mark.parametrize("code", THREAD_CASES.values(), ids=THREAD_CASES.keys())
def test_the_solve_lets_threads_and_signals_through(code):
    prelude = "import ctypes, os, signal, threading, time\nfrom zorvik_host import exact\n"
    assert run_python(prelude + textwrap.dedent(code)).stdout.strip() == "ok"


# --- Threads -------------------------------------------------------------------
#
# Blocks are built and prepared ahead on worker threads, and the spins push
# of several blocks runs at once; every figure is what one thread gives, to
# the last bit, and so are the refusals.

THREADED_SETTINGS = [
    ((1, 100, 10, 50), True),
    ((0.5, 20, 5, 10, 3), True),     # a table limit
    ((0.5, 100, 10, 50), True),      # 50 blocks, spins pushed side by side
    ((0.3, 3, 1, 2), True),          # stakes rounded
    ((0.1, 100, 10, 50), False),     # 3.6 M states, 100 blocks of up to 38 k
]


@pytest.mark.parametrize("settings, spins", THREADED_SETTINGS, ids=lambda x: str(x))
def test_the_figures_are_the_same_whatever_the_threads(settings, spins):
    one = solve(*settings, distribution=spins, threads=1)
    for threads in (2, 8, 11, None):
        assert solve(*settings, distribution=spins, threads=threads) == one, threads
    if spins:
        assert one.bets_distribution


@pytest.mark.parametrize("threads", [1, 8])
def test_the_refusals_are_the_same_whatever_the_threads(threads, monkeypatch):
    with pytest.raises(StateBudgetExceeded) as counted:
        solve(0.2, 100, 10, 50, max_states=100_000, distribution=False, threads=threads)
    assert (counted.value.found, counted.value.states_seen) == ("counting", 100_001)
    import zorvik_host.exact as exact
    monkeypatch.setattr(exact, "memory_limit", lambda part=1.0, workers=0: MemoryLimit(400_000.0, "a small limit"))
    with pytest.raises(StateBudgetExceeded) as memory:
        solve(0.1, 100, 10, 50, threads=threads)
    assert memory.value.found == "memory"
    monkeypatch.undo()
    # Past the first few million updates, which the caller plays alone, on the workers.
    monkeypatch.setattr(exact, "DISTRIBUTION_WORK_LIMIT", 2e7)
    with pytest.raises(RuntimeError, match="distribution of the number of bets needs more"):
        solve(0.2, 100, 10, 50, threads=threads)


# An interrupted solve on many threads ends them all: the process uses no
# processor time afterwards.
INTERRUPTED_THREADS = """
    import ctypes, os, signal, threading, time
    from zorvik_host import exact
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        exact.solve({settings}, distribution={spins}, threads=8, max_states=exact.MAX_STATES_LIMIT)
    except KeyboardInterrupt:
        pass
    else:
        print("not interrupted")
    before = time.process_time(); time.sleep(0.3); after = time.process_time()
    tasks = len(os.listdir("/proc/self/task")) if os.path.isdir("/proc/self/task") else 1
    print("ok" if after - before < 0.05 and tasks <= 2 else (after - before, tasks))
"""


@pytest.mark.skipif(not hasattr(signal, "SIGINT"), reason="needs SIGINT")
@pytest.mark.parametrize("settings, spins", [
    ("0.1, 100, 10, 50", True),      # the spins push on its workers
    ("0.03, 100, 10, 50", False),    # the blocks built ahead on theirs: 74 M states
])
def test_an_interrupted_threaded_solve_leaves_nothing_running(settings, spins):
    code = textwrap.dedent(INTERRUPTED_THREADS).format(settings=settings, spins=spins)
    assert run_python(code).stdout.strip() == "ok"
