"""Benchmark of the exact odds engine (zorvik_host.exact.solve).

Every figure is the median of several runs, each in a child process of its
own (so that its peak resident memory, ru_maxrss, is its own), shown with the
spread (lowest to highest). What a check would compare is a ratio, never an
absolute time:

1. The engine against scipy.sparse on the same chain: the chain built in
   Python (tests/test_exact.py's plain rendering of the rules) and solved with
   spsolve, states, time and peak memory on both sides, and their ratio.
2. The scaling ladder at (100, 10, 50), the base unit halving: time per state
   of each rung against the first rung of at least 10^5 states (flat means
   linear in the states).
3. The distribution of the number of spins against the plain solve.
4. The exact win probability beside a sampled estimate (10^6 simulated runs)
   and six base units as `zorvik best-unit` tries them.

    python bench/bench_exact.py [--repeat N] [--runs N] [--ladder-to UNIT] [--scipy-to STATES] [--quick]

scipy is a bench extra (pip install scipy), never needed to run the engine;
without it part 1 is left out.
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"

CASES = [(1, 100, 10, 50), (5, 1000, 200, 500), (0.5, 200, 50, 100), (0.1, 100, 10, 50)]
UNITS = (0.1, 0.5, 1, 2, 5, 10)
# Against scipy: 266, about 10^5 and 1.06 M states.
SCIPY_CASES = [(1, 20, 5, 10), (0.5, 100, 10, 50), (0.5, 200, 50, 100)]
# Units on a 5-cent grid keep balances on it; 0.04 (36 M states) and 0.035
# (614 M states on a 1-cent grid, minutes) only when asked for.
LADDER = (0.5, 0.2, 0.1, 0.06, 0.05, 0.04, 0.035)
SPINS_CASES = [(1, 100, 10, 50), (0.5, 100, 10, 50), (0.2, 100, 10, 50)]

ENGINE = r"""
import json, resource, sys, time
from zorvik_host.exact import solve
settings, spins = json.loads(sys.argv[1])
start = time.perf_counter()
odds = solve(*settings, spins=spins, max_states=2**31 - 2) if settings else None
seconds = time.perf_counter() - start
print(json.dumps({
    "seconds": seconds,
    "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    "states": odds.states if odds else 0,
    "win": odds.win_probability if odds else None,
    "spins": odds.expected_spins if odds else None,
}))
"""

SCIPY = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[2])
from zorvik_host.recording import install_modules
install_modules()  # the tests' module imports the strategy, which imports the host's modules
import numpy as np
from scipy.sparse import csc_matrix, identity
from scipy.sparse.linalg import spsolve
from test_exact import run_chain
settings = json.loads(sys.argv[1])
start = time.perf_counter()
graph, first = run_chain(*settings)
playing = [s for s, v in graph.items() if isinstance(v, list)]
index = {s: i for i, s in enumerate(playing)}
rows, cols, probs, won = [], [], [], np.zeros(len(playing))
for s in playing:
    i = index[s]
    for nxt, p in graph[s]:
        if nxt in index:
            rows.append(index[nxt]); cols.append(i); probs.append(float(p))
        elif graph[nxt][0] == "won":
            won[i] += float(p)
n = len(playing)
built = time.perf_counter()
a = identity(n, format="csc") - csc_matrix((probs, (rows, cols)), shape=(n, n))
rhs = np.zeros(n); rhs[index[first]] = 1.0
visits = spsolve(a, rhs)
win = float(visits @ won)
end = time.perf_counter()
print(json.dumps({"seconds": end - start, "solve_seconds": end - built, "states": len(graph),
                  "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "win": win}))
"""

SAMPLER = r"""
import json, random, sys
from zorvik_host.recording import install_modules
install_modules()
import Zorvik
settings, runs, seed = json.loads(sys.argv[1])
random.seed(seed)
wins = sum(round(Zorvik.Zorvik_Percentage(*settings, "bench", True) * 10) for _ in range(runs // 1000))
print(json.dumps({"wins": wins}))
"""


def child(code, first, *more):
    """Runs `code` with `first` as JSON and `more` as plain arguments; its JSON answer."""
    done = subprocess.run([sys.executable, "-c", code, json.dumps(first), *map(str, more)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout)


def runs_of(code, args, repeat):
    """`repeat` child runs: the first result, and the median, lowest and highest of each timing."""
    results = [child(code, *args) for _ in range(repeat)]
    out = dict(results[0])
    for key in ("seconds", "solve_seconds", "peak_mib"):
        if key in out:
            values = sorted(r[key] for r in results)
            out[key] = statistics.median(values)
            out[key + "_spread"] = (values[0], values[-1])
    return out


def spread(r, key="seconds"):
    low, high = r[key + "_spread"]
    return f"{format_seconds(r[key])} ({format_seconds(low)}-{format_seconds(high)})"


def against_scipy(repeat, most_states):
    try:
        import scipy  # noqa: F401
    except ImportError:
        print("scipy is not installed (pip install scipy): the comparison is left out")
        return
    print("| chain | states | engine | engine peak | scipy build+solve (solve alone) | scipy peak "
          "| time ratio | memory ratio | win agrees |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for settings in SCIPY_CASES:
        mine = runs_of(ENGINE, ([settings, False],), repeat)
        if mine["states"] > most_states:
            print(f"| {settings} | {mine['states']:,} | {spread(mine)} | {mine['peak_mib']:.0f} MiB "
                  f"| (over --scipy-to) | | | | |")
            continue
        theirs = runs_of(SCIPY, (settings, TESTS), max(1, repeat // 2))
        extra = mine["peak_mib"] - bare_mib
        print(f"| {settings} | {mine['states']:,} | {spread(mine)} | {mine['peak_mib']:.0f} MiB "
              f"| {spread(theirs)} ({format_seconds(theirs['solve_seconds'])}) | {theirs['peak_mib']:.0f} MiB "
              f"| {theirs['seconds'] / mine['seconds']:.0f}x "
              f"| {(theirs['peak_mib'] - bare_mib) / max(extra, 1):.0f}x "
              f"| {abs(theirs['win'] - mine['win']) < 1e-9} |")


def ladder(repeat, smallest_unit):
    print("| base unit | states | time (spread) | ns per state | per state against the first rung >= 1e5 |")
    print("|---:|---:|---:|---:|---:|")
    reference = None
    for unit in LADDER:
        if unit < smallest_unit:
            break
        r = runs_of(ENGINE, ([(unit, 100, 10, 50), False],), repeat if unit >= 0.05 else 1)
        per_state = r["seconds"] / r["states"]
        if reference is None and r["states"] >= 1e5:
            reference = per_state
        ratio = f"{per_state / reference:.2f}" if reference else "-"
        print(f"| {unit} | {r['states']:,} | {spread(r)} | {per_state * 1e9:.0f} | {ratio} |")


def spins_against_plain(repeat):
    print("| setting | states | plain | with spins | ratio |")
    print("|---|---:|---:|---:|---:|")
    for settings in SPINS_CASES:
        plain = runs_of(ENGINE, ([settings, False],), repeat)
        spins = runs_of(ENGINE, ([settings, True],), repeat)
        print(f"| {settings} | {plain['states']:,} | {spread(plain)} | {spread(spins)} "
              f"| {spins['seconds'] / plain['seconds']:.1f}x |")


def sampled(repeat, runs):
    print("| setting | states | time | peak memory | exact win | sampled win (95 %) | expected spins |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for settings in CASES:
        r = runs_of(ENGINE, ([settings, False],), repeat)
        wins = child(SAMPLER, [settings, runs, 2026])["wins"]
        p = wins / runs
        half = 1.96 * (p * (1 - p) / runs) ** 0.5
        print(f"| {settings} | {r['states']:,} | {spread(r)} | {r['peak_mib']:.0f} MiB "
              f"| {100 * r['win']:.4f} % | {100 * p:.2f} ± {100 * half:.2f} % | {r['spins']:.2f} |")
    total = 0.0
    parts = []
    for unit in UNITS:
        r = runs_of(ENGINE, ([(unit, 100, 10, 50), False],), repeat)
        total += r["seconds"]
        parts.append(f"{unit}: {format_seconds(r['seconds'])}")
    print(f"\nsix units at (100, 10, 50), exact: {format_seconds(total)} in all ({', '.join(parts)})")


def format_seconds(s):
    if s < 1e-3:
        return f"{s * 1e6:.0f} us"
    if s < 1:
        return f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


bare_mib = 0.0


def main():
    global bare_mib
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="child runs per figure (median shown)")
    parser.add_argument("--runs", type=int, default=10**6, help="simulated runs per sampled estimate")
    parser.add_argument("--ladder-to", type=float, default=0.05, metavar="UNIT",
                        help="smallest base unit of the ladder (0.035: 6e8 states, minutes)")
    parser.add_argument("--scipy-to", type=int, default=2_000_000, metavar="STATES",
                        help="largest chain given to scipy")
    parser.add_argument("--quick", action="store_true", help="three runs a figure, no sampling")
    args = parser.parse_args()
    repeat = 3 if args.quick else args.repeat

    bare_mib = child(ENGINE, [None, False])["peak_mib"]
    print(f"bare child process: {bare_mib:.0f} MiB peak resident; times are medians of {repeat} "
          f"runs (lowest-highest)\n")
    print("## The engine against scipy.sparse on the same chain\n")
    against_scipy(repeat, args.scipy_to)
    print("\n## Scaling ladder at (100, 10, 50)\n")
    ladder(repeat, args.ladder_to)
    print("\n## The distribution of spins against the plain solve\n")
    spins_against_plain(repeat)
    if not args.quick:
        print("\n## Exact against sampled\n")
        sampled(repeat, args.runs)


if __name__ == "__main__":
    main()
