"""Benchmark of the exact odds engine (zorvik_host.exact.solve).

Every figure is the median of several runs, each in a child process of its
own (so that its peak resident memory, ru_maxrss, is its own), shown with the
spread (lowest to highest). What a check would compare is a ratio, never an
absolute time:

1. The engine against scipy.sparse on the same chain: the chain built in
   Python (tests/test_exact.py's plain rendering of the rules) and solved with
   spsolve, states, time and peak memory on both sides, and their ratio.
2. The scaling ladder, from about 10^5 to 2 x 10^8 states: time per state
   of each rung against the first rung of at least 10^5 states (flat means
   linear in the states), peak memory, and a pass/fail line (within 2x); on
   one thread, a ladder of its own at about 10^5, 10^6, 10^7, 10^8 and
   2 x 10^8 states, each rung's time per state against the first's
   (pass/fail within 1.3x); and the largest chain of the quick ladder on one
   thread against the default.
3. The distribution of the bets against the plain solve, from about 10^4 to
   2 x 10^7 states, with the bound on its error, how many bets it reaches, what
   the push costs a state and bet, and a pass/fail line (within 3x).
4. The exact win probability beside a sampled estimate (10^6 simulated runs)
   and six base units as `zorvik best-unit` tries them.

    python bench/bench_exact.py [--repeat N] [--runs N] [--ladder-to STATES] [--scipy-to STATES] [--quick]

scipy is a bench extra (pip install scipy), never needed to run the engine;
without it the comparison with scipy.sparse is left out.
"""

import argparse
import json
import math
import statistics
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"

CASES = [(1, 100, 10, 50), (5, 1000, 200, 500), (0.5, 200, 50, 100), (0.1, 100, 10, 50)]
UNITS = (0.1, 0.5, 1, 2, 5, 10)
# Against scipy: 266, about 10^5 and 1.06 M states.
SCIPY_CASES = [(1, 20, 5, 10), (0.5, 100, 10, 50), (0.5, 200, 50, 100)]
# The ladder: (100, 10, 50) with the base unit shrinking (units on a 5-cent
# grid keep balances on it), then larger sessions at 0.05, up to 2 x 10^8
# states; with the states each has.
LADDER = [((0.4, 100, 10, 50), 77_416), ((0.3, 100, 10, 50), 193_385), ((0.2, 100, 10, 50), 594_387),
          ((0.1, 100, 10, 50), 3_599_945), ((0.05, 100, 10, 50), 20_581_065), ((0.04, 100, 10, 50), 35_960_558),
          ((0.03, 100, 10, 50), 73_920_204), ((0.05, 200, 20, 100), 116_359_515),
          ((0.05, 250, 25, 125), 203_178_451)]
LADDER_GOAL = 2e8
FLAT_WITHIN = 2.0
# On one thread: sessions of one shape, (0.05, B, B / 10, B / 2), from about
# 10^5 to 2 x 10^8 states. The GMRES passes a block needs grow with its reset
# rows, and its buffers outgrow the caches.
ONE_THREAD_LADDER = [((0.05, 14, 1.4, 7), 111_561), ((0.05, 31, 3.1, 15.5), 1_052_933),
                     ((0.05, 75, 7.5, 37.5), 10_008_097), ((0.05, 190, 19, 95), 102_365_602),
                     ((0.05, 250, 25, 125), 203_178_451)]
ONE_THREAD_WITHIN = 1.3
# The distribution of the bets against the plain solve, from about 10^4 to 2 x 10^7 states.
BETS_CASES = [(0.6, 100, 10, 50), (0.5, 100, 10, 50), (0.4, 100, 10, 50), (0.3, 100, 10, 50),
               (0.2, 100, 10, 50), (0.15, 100, 10, 50), (0.1, 100, 10, 50), (0.07, 100, 10, 50),
               (0.05, 100, 10, 50)]
BETS_WITHIN = 3.0

ENGINE = r"""
import json, resource, sys, time
from zorvik_host.exact import DistributionWorkExceeded, solve
settings, spins, threads = (json.loads(sys.argv[1]) + [None])[:3]
start = time.perf_counter()
try:
    odds = solve(*settings, distribution=spins, max_states=2**31 - 2, threads=threads) if settings else None
except DistributionWorkExceeded:
    print(json.dumps({"refused": "over the work limit", "seconds": time.perf_counter() - start}))
    sys.exit()
seconds = time.perf_counter() - start
print(json.dumps({
    "bets_bound": odds.bets_distribution_error if odds else None,
    "seconds": seconds,
    "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    "states": odds.states if odds else 0,
    "win": odds.win_probability if odds else None,
    "bets": odds.expected_bets if odds else None,
    "bets_reached": odds.bets_distribution[-1][0] + 1 if odds and odds.bets_distribution else 0,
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


def spread(r, key="seconds", unit=None):
    low, high = r[key + "_spread"]
    if unit:
        return f"{low:.0f}-{high:.0f} {unit}"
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


def verdict(passed, what):
    print(f"\n{'PASS' if passed else 'FAIL'}: {what}")


def ladder(repeat, most_states, threads=None, within=FLAT_WITHIN, rungs=LADDER):
    """The ladder of `rungs` on `threads` (None: the default threads)."""
    print("| setting | states | time (spread) | ns per state | per state against the first rung >= 1e5 "
          "| peak memory |")
    print("|---|---:|---:|---:|---:|---:|")
    reference, worst, largest = None, 0.0, 0
    for settings, states in rungs:
        if states > most_states:
            break
        r = runs_of(ENGINE, ([settings, False, threads],), repeat if states < 1e8 else max(1, repeat // 2))
        per_state = r["seconds"] / r["states"]
        if reference is None and r["states"] >= 1e5:
            reference = per_state
        ratio = per_state / reference if reference else None
        if ratio is not None:
            worst, largest = max(worst, ratio), r["states"]
        print(f"| {tuple(settings)} | {r['states']:,} | {spread(r)} | {per_state * 1e9:.0f} "
              f"| {f'{ratio:.2f}' if ratio else '-'} | {r['peak_mib']:.0f} MiB ({spread(r, 'peak_mib', 'MiB')}) |")
    short = "" if largest >= LADDER_GOAL else f"; short of {LADDER_GOAL:.0e}, which the full ladder reaches"
    on = "one thread" if threads == 1 else "the default threads"
    verdict(worst <= within, f"time per state on {on} within {within:g}x of the 1e5 rung up to {largest:,} "
                             f"states (worst {worst:.2f}x{short})")


def threads_against_one(repeat, most_states):
    settings = [s for s, states in LADDER if states <= min(most_states, 3e7)][-1]
    one = runs_of(ENGINE, ([settings, False, 1],), repeat)
    default = runs_of(ENGINE, ([settings, False],), repeat)
    print(f"{tuple(settings)}, {one['states']:,} states: one thread {spread(one)}, default threads "
          f"{spread(default)}: {one['seconds'] / default['seconds']:.1f}x; peak memory "
          f"{one['peak_mib']:.0f} against {default['peak_mib']:.0f} MiB")


def bets_against_plain(repeat, most_states):
    """The distribution of the bets against the plain solve. The push plays every state of a
    block for as many spins as mass plays there, nearly the whole length of the distribution
    (`bets`: how many numbers of bets it reaches): its cost per state and bet (the extra time
    over states x bets, on the default threads) stays level while that length grows."""
    print("| setting | states | plain | with the distribution | ratio (spread) | bets | "
          "ns per state and bet | error bound |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    worst, refused = 0.0, 0
    for settings in BETS_CASES:
        plain = runs_of(ENGINE, ([settings, False],), repeat)
        if plain["states"] > most_states:
            break
        bets = runs_of(ENGINE, ([settings, True],), repeat if plain["states"] < 5e6 else max(2, repeat // 2))
        if "refused" in bets:
            worst, refused = math.inf, refused or plain["states"]
            print(f"| {settings} | {plain['states']:,} | {spread(plain)} | refused ({bets['refused']}, "
                  f"after {spread(bets)}) | - | - | - | - |")
            continue
        ratio = bets["seconds"] / plain["seconds"]
        low = bets["seconds_spread"][0] / plain["seconds_spread"][1]
        high = bets["seconds_spread"][1] / plain["seconds_spread"][0]
        per = (bets["seconds"] - plain["seconds"]) / (plain["states"] * bets["bets_reached"])
        worst = max(worst, ratio)
        print(f"| {settings} | {plain['states']:,} | {spread(plain)} | {spread(bets)} "
              f"| {ratio:.1f}x ({low:.1f}-{high:.1f}) | {bets['bets_reached']:,} | {per * 1e9:.3f} "
              f"| {bets['bets_bound']:.1e} |")
    worst_seen = f"refused from {refused:,} states" if refused else f"worst {worst:.1f}x"
    verdict(worst <= BETS_WITHIN, f"the distribution of the bets within {BETS_WITHIN:g}x of the plain solve "
                                  f"({worst_seen})")


def sampled(repeat, runs):
    print("| setting | states | time | peak memory | exact win | sampled win (95 %) | expected bets |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for settings in CASES:
        r = runs_of(ENGINE, ([settings, False],), repeat)
        wins = child(SAMPLER, [settings, runs, 2026])["wins"]
        p = wins / runs
        half = 1.96 * (p * (1 - p) / runs) ** 0.5
        print(f"| {settings} | {r['states']:,} | {spread(r)} | {r['peak_mib']:.0f} MiB "
              f"| {100 * r['win']:.4f} % | {100 * p:.2f} ± {100 * half:.2f} % | {r['bets']:.2f} |")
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
    parser.add_argument("--ladder-to", type=float, default=2.1e8, metavar="STATES",
                        help="largest chain of the ladder (quick: 8e7, on one thread 2.1e7)")
    parser.add_argument("--scipy-to", type=int, default=2_000_000, metavar="STATES",
                        help="largest chain given to scipy")
    parser.add_argument("--quick", action="store_true",
                        help="three runs a figure, a shorter ladder, no sampling (well under a minute)")
    args = parser.parse_args()
    repeat = 3 if args.quick else args.repeat
    ladder_to = min(args.ladder_to, 8e7) if args.quick else args.ladder_to
    bets_to = 1e6 if args.quick else 2.1e7
    scipy_to = min(args.scipy_to, 200_000) if args.quick else args.scipy_to

    bare_mib = child(ENGINE, [None, False])["peak_mib"]
    print(f"bare child process: {bare_mib:.0f} MiB peak resident; times are medians of {repeat} "
          f"runs (lowest-highest)\n")
    print("## The engine against scipy.sparse on the same chain\n")
    against_scipy(repeat, scipy_to)
    print("\n## Scaling ladder\n")
    ladder(repeat, ladder_to)
    print("\n## Scaling ladder on one thread\n")
    ladder(repeat, min(ladder_to, 2.1e7) if args.quick else ladder_to, threads=1, within=ONE_THREAD_WITHIN,
           rungs=ONE_THREAD_LADDER)
    print()
    threads_against_one(repeat, ladder_to)
    print("\n## The distribution of the bets against the plain solve\n")
    bets_against_plain(repeat, bets_to)
    if not args.quick:
        print("\n## Exact against sampled\n")
        sampled(repeat, args.runs)


if __name__ == "__main__":
    main()
