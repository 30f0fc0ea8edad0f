"""Benchmark of the exact odds engine (zorvik_host.exact.solve).

For each setting: reachable states, time (median of 3 or 5 solves), peak
memory and the exact win probability beside a sampled estimate from 10^6
simulated runs (Zorvik_Percentage 1000 times on a seeded generator). Each case runs in a
child process of its own, so that its peak resident memory (ru_maxrss) is its
own; the bare child (interpreter and modules, no solve) is shown for
comparison. Then six base units at (100, 10, 50), as `zorvik best-unit`
would try them.

    python bench/bench_exact.py [--spins] [--runs N]

--spins also times the distribution of the number of spins (spin by spin:
far slower on the large settings).
"""

import argparse
import json
import subprocess
import sys

CASES = [(1, 100, 10, 50), (5, 1000, 200, 500), (0.5, 200, 50, 100), (0.1, 100, 10, 50)]
UNITS = (0.1, 0.5, 1, 2, 5, 10)

CHILD = r"""
import json, resource, sys, time
from zorvik_host.exact import solve
settings, repeat, spins = json.loads(sys.argv[1])
times = []
odds = None
for _ in range(repeat):
    start = time.perf_counter()
    odds = solve(*settings, spins=spins) if settings else None
    times.append(time.perf_counter() - start)
times.sort()
print(json.dumps({
    "seconds": times[len(times) // 2],
    "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    "states": odds.states if odds else 0,
    "win": odds.win_probability if odds else None,
    "spins": odds.expected_spins if odds else None,
    "p90": odds.spins_percentiles.get(90) if odds else None,
}))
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


def child(code, *args):
    done = subprocess.run([sys.executable, "-c", code, json.dumps(args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spins", action="store_true", help="also time the distribution of spins")
    parser.add_argument("--runs", type=int, default=10**6, help="simulated runs per sampled estimate")
    args = parser.parse_args()

    bare = child(CHILD, None, 1, False)["peak_mib"]
    print(f"bare child process: {bare:.0f} MiB peak resident")
    print()
    print("| setting | states | time | peak memory | exact win | sampled win (95 %) | expected spins |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for settings in CASES:
        r = child(CHILD, settings, 5 if settings[0] >= 1 else 3, False)
        wins = child(SAMPLER, settings, args.runs, 2026)["wins"]
        p = wins / args.runs
        half = 1.96 * (p * (1 - p) / args.runs) ** 0.5
        print(f"| {settings} | {r['states']:,} | {format_seconds(r['seconds'])} | {r['peak_mib']:.0f} MiB "
              f"| {100 * r['win']:.4f} % | {100 * p:.2f} ± {100 * half:.2f} % | {r['spins']:.2f} |")
    print()
    total = 0.0
    parts = []
    for unit in UNITS:
        r = child(CHILD, (unit, 100, 10, 50), 3, False)
        total += r["seconds"]
        parts.append(f"{unit}: {format_seconds(r['seconds'])}")
    print(f"six units at (100, 10, 50), exact: {format_seconds(total)} in all ({', '.join(parts)})")
    if args.spins:
        print()
        print("with the distribution of spins:")
        for settings in CASES:
            r = child(CHILD, settings, 1, True)
            print(f"  {settings}: {format_seconds(r['seconds'])}, {r['peak_mib']:.0f} MiB, "
                  f"90th percentile {r['p90']} spins")


def format_seconds(s):
    if s < 1e-3:
        return f"{s * 1e6:.0f} us"
    if s < 1:
        return f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


if __name__ == "__main__":
    main()
