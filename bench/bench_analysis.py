"""Speed of Zorvik's offline analysis against a pure-Python model of it, in one run.

Runs, in one process and side by side from the same seeds, the native module
and the pure-Python model of the same algorithm (tests/python_model.py), and
prints for each case the median times, the ratio model/module (the median over
the seeds, with its spread) and the module's nanoseconds per simulated spin
beside the floor. Every timed run takes a seed no run before it had, the same
on both sides of a ratio: run again on one seed, the module would meet a draw
sequence the processor's branch predictor has already learnt. The floor: a bare Mersenne Twister loop drawing wheel numbers by the
same rejection rule (bench/mt_floor.cpp, built with the system C++ compiler and
run during the benchmark), and the fixed cost of reading and writing the
generator's state. Then `map`'s sweep over a grid of large chains,
one cell at a time on one core (`--jobs 1`) against every core (zorvik_host/sweep.py).

    python bench/bench_analysis.py [--quick]

Not a test: the figures depend on the machine, and every verdict is a ratio.
Goals: each Zorvik_Percentage case at least 400 times faster than the model,
Zorvik_Optimal_Base_Unit at least 600 times, a single Zorvik_Simulator call at
least 20 times; a batch of runs at most 0.37 of the floor per spin; the sweep
at least 4 times faster on every core than on one, on a machine of 8 cores or
more.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import itertools
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from zorvik_host.recording import RecordingHost, install_modules  # noqa: E402

install_modules()
import Zorvik  # noqa: E402

import python_model as model  # noqa: E402

PERCENTAGE_CASES = [(1, 100, 10, 50), (0.5, 200, 50, 100), (5, 1000, 200, 500)]
SIMULATOR_CASE = (1, 100, 10, 50)
SIMULATOR_CALLS = 500  # single calls timed together, so that the clock can see them
OPTIMAL_UNITS = [0.1, 0.5, 1, 2, 5, 10]
OPTIMAL_CASE = (100, 10, 50)

# A batch long enough for many check points, timed at the default switch
# interval and at the shortest spacing of check points.
CHECKED_CASE = (0.05, 200, 50, 100)
SHORT_SWITCH_INTERVAL = 1e-4

TARGET_RATIO = 400
TARGET_OPTIMAL_RATIO = 600
TARGET_SINGLE_RATIO = 20
TARGET_FLOOR_FACTOR = 0.37

# map's sweep: large chains (up to a few million states each), some over the budget.
SWEEP_SETTINGS = [(0.1, 100, goal, loss, None) for loss in (20, 40, 60, 80) for goal in (5, 10, 15, 20)]
SWEEP_OPTIONS = {"max_states": 5_000_000, "distribution": False}
TARGET_SWEEP_RATIO = 4
SWEEP_CORES = 8  # judged only on machines with at least this many


class CountingDraws:
    """Stands in for `random` in the model to count the spins of a call."""

    def __init__(self):
        self.spins = 0

    def randint(self, a, b):
        self.spins += 1
        return random.randint(a, b)


def spins_of(call, seed):
    """Spins the model draws for `call()` from `seed` (the module draws the same)."""
    counter = CountingDraws()
    model.random = counter
    try:
        random.seed(seed)
        call(model)
    finally:
        model.random = random
    return counter.spins


def timed(call, namespace, seed):
    random.seed(seed)
    start = time.perf_counter()
    call(namespace)
    return time.perf_counter() - start


# Seeds no timed run has had yet: each run takes the next ones.
_unused_seeds = itertools.count(1)


def fresh_seeds(count):
    return [next(_unused_seeds) for _ in range(count)]


def measure(call, count):
    """`count` fresh seeds, each timed once on the model and once on the module:
    the median seconds of the module and of the model, the ratio model/module of
    each seed, and the median of the module's nanoseconds per spin (each seed's
    time over its own spins). One untimed run on a seed of its own first warms
    the module's caches."""
    timed(call, Zorvik, *fresh_seeds(1))
    module_times, model_times, ratios, per_spin = [], [], [], []
    for seed in fresh_seeds(count):
        model_s = timed(call, model, seed)
        module_s = timed(call, Zorvik, seed)
        model_times.append(model_s)
        module_times.append(module_s)
        ratios.append(model_s / module_s)
        per_spin.append(module_s * 1e9 / spins_of(call, seed))
    return statistics.median(module_times), statistics.median(model_times), ratios, statistics.median(per_spin)


def sweep_speedup(repeats):
    """Seconds of the sweep one cell at a time on one core (`--jobs 1`) and on every
    core (the default), the cells made as `map` makes them, and the ratio of each pair."""
    from zorvik_host import exact_sweep, sweep
    serial, parallel = [], []
    for _ in range(repeats):
        for jobs, times in ((1, serial), (sweep.default_jobs(), parallel)):
            start = time.perf_counter()
            exact_sweep.solve_all(SWEEP_SETTINGS, max_states=SWEEP_OPTIONS["max_states"], jobs=jobs)
            times.append(time.perf_counter() - start)
    return serial, parallel, [s / p for s, p in zip(serial, parallel)], sweep.default_jobs()


def spread(values):
    """median (lowest-highest)"""
    return f"{statistics.median(values):.0f} ({min(values):.0f}-{max(values):.0f})"


def floor_ns_per_spin(numbers):
    """The bare Twister loop: built here, run now, median ns per wheel number."""
    compiler = shutil.which("g++") or shutil.which("c++") or shutil.which("clang++")
    if compiler is None:
        return None
    with tempfile.TemporaryDirectory() as work:
        program = Path(work) / "mt_floor"
        subprocess.run([compiler, "-O2", "-std=c++17", str(ROOT / "bench" / "mt_floor.cpp"), "-o",
                        str(program)], check=True)
        out = subprocess.run([str(program), str(numbers)], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[0])


def percentage_call(settings):
    return lambda ns: ns.Zorvik_Percentage(*settings, "bench", True)


def simulator_calls(ns):
    for _ in range(SIMULATOR_CALLS):
        ns.Zorvik_Simulator(*SIMULATOR_CASE)


def optimal_call(ns):
    with contextlib.redirect_stdout(io.StringIO()):
        return ns.Zorvik_Optimal_Base_Unit("casino", "table", "EUR", *OPTIMAL_CASE, "bench")


def check_point_cost(count):
    """Median seconds of the long batch at the default switch interval and at
    the shortest, each fresh seed timed at both (which goes first alternates, so
    that neither gains from the other's run), and the cost of one check point
    worked out from the two."""
    call = percentage_call(CHECKED_CASE)
    default_interval = sys.getswitchinterval()
    at_default, at_short = [], []
    try:
        for k, seed in enumerate(fresh_seeds(count)):
            sides = [(default_interval, at_default), (SHORT_SWITCH_INTERVAL, at_short)]
            for interval, times in sides if k % 2 == 0 else sides[::-1]:
                sys.setswitchinterval(interval)
                times.append(timed(call, Zorvik, seed))
    finally:
        sys.setswitchinterval(default_interval)
    default_s, short_s = statistics.median(at_default), statistics.median(at_short)
    spacing = min(default_interval, 5e-3)
    extra_points = short_s / SHORT_SWITCH_INTERVAL - default_s / spacing
    return default_s, short_s, (short_s - default_s) / extra_points, spacing


def state_round_trip(repeats=2000):
    """Median microseconds of the generator's state read (getstate: its 625 ints made,
    then freed) and written (setstate from a tuple already made)."""
    generator = random.Random(1)
    state = generator.getstate()

    def median_us(func):
        times = []
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(repeats):
                func()
            times.append((time.perf_counter() - start) / repeats * 1e6)
        return statistics.median(times)

    return median_us(lambda: random.Random.getstate(generator)), median_us(lambda: generator.setstate(state))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    options = parser.parse_args()
    # Timed runs per case (a fresh seed each): the batches, and the six units' searches.
    runs = 9 if options.quick else 25
    optimal_runs = 5 if options.quick else 9
    host = RecordingHost().script("get_base_units", OPTIMAL_UNITS)
    Zorvik.Crandel = model.Crandel = host

    floor_before = floor_ns_per_spin(2_000_000 if options.quick else 10_000_000)

    rows = []
    for settings in PERCENTAGE_CASES:
        rows.append((f"Zorvik_Percentage{settings}", "batch", *measure(percentage_call(settings), runs)))
    module_s, model_s, ratios, per_spin = measure(simulator_calls, runs)
    rows.append((f"Zorvik_Simulator{SIMULATOR_CASE} (single call)", "single",
                 module_s / SIMULATOR_CALLS, model_s / SIMULATOR_CALLS, ratios, per_spin))
    rows.append((f"Zorvik_Optimal_Base_Unit({OPTIMAL_UNITS}, {OPTIMAL_CASE})", "optimal",
                 *measure(optimal_call, optimal_runs)))

    floor_after = floor_ns_per_spin(2_000_000 if options.quick else 10_000_000)
    floors = [f for f in (floor_before, floor_after) if f is not None]
    floor = statistics.mean(floors) if floors else None

    print(f"Python {sys.version.split()[0]}; medians over {runs} seeds ({optimal_runs} for the search),"
          " a fresh one for every timed run")
    if floor is not None:
        print(f"floor (bare Mersenne Twister, randint(0, 36) rule): {floor:.1f} ns per spin "
              f"(before {floor_before:.1f}, after {floor_after:.1f})")
    header = (f"{'case':58} {'model':>10} {'module':>10} {'ratio (spread)':>16} {'ns/spin':>8} "
              f"{'x floor':>8}")
    print(header)
    print("-" * len(header))
    verdicts = []
    for name, kind, module_s, model_s, ratios, per_spin in rows:
        ratio = statistics.median(ratios)
        versus_floor = per_spin / floor if floor else float("nan")
        print(f"{name:58} {format_time(model_s):>10} {format_time(module_s):>10} {spread(ratios):>16} "
              f"{per_spin:8.1f} {versus_floor:8.2f}")
        target = {"single": TARGET_SINGLE_RATIO, "optimal": TARGET_OPTIMAL_RATIO}.get(kind, TARGET_RATIO)
        verdicts.append((f"{name}: >= {target}x the model", ratio >= target))
        if floor and kind != "single":
            verdicts.append((f"{name}: <= {TARGET_FLOOR_FACTOR}x the floor per spin",
                             versus_floor <= TARGET_FLOOR_FACTOR))
    serial, parallel, speedups, cores = sweep_speedup(1 if options.quick else 3)
    print(f"map's sweep, {len(SWEEP_SETTINGS)} chains of up to a few million states: "
          f"{format_time(statistics.median(serial))} one at a time, "
          f"{format_time(statistics.median(parallel))} on {cores} cores: {spread(speedups)}x")
    if cores >= SWEEP_CORES:
        verdicts.append((f"map's sweep: >= {TARGET_SWEEP_RATIO}x on every core than on one",
                         statistics.median(speedups) >= TARGET_SWEEP_RATIO))
    read_us, write_us = state_round_trip()
    print(f"a batch's fixed cost, the generator's state: read {read_us:.1f} us (625 ints made and freed),"
          f" written {write_us:.1f} us from a tuple made; a batch makes that tuple's 624 new ints too")
    default_s, short_s, per_point, spacing = check_point_cost(runs)
    print(f"check points, Zorvik_Percentage{CHECKED_CASE}: {format_time(default_s)} at a "
          f"{spacing * 1e3:g} ms spacing, {format_time(short_s)} at {SHORT_SWITCH_INTERVAL * 1e3:g} ms: "
          f"{format_time(per_point)} per check point, {per_point / spacing:.1%} of the work "
          f"at the default spacing")
    print()
    for text, met in verdicts:
        print(f"{'met ' if met else 'MISSED'}  {text}")


def format_time(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.1f} us"


if __name__ == "__main__":
    main()
