"""Benchmark of the sweeps (`map`, `best-unit`, `plan`) on one core, on 8 and on every core.

Each case runs as a whole `zorvik` process (start-up included) at `--jobs 1`,
`--jobs 8` and `--jobs` every core, in turn (1, 8, all, 1, 8, all, ...), so that
a drift of the machine's speed touches every count alike. Printed: the median
wall seconds with the spread (lowest to highest), and the ratio of `--jobs 1`
to each other count, taken run by run (the median of the ratios, with their
spread). The answers (--json) of every count are checked to be the same. The
machine's load average is printed before and after: on a shared machine it tells
how far other work may have slowed the runs.

    python bench/bench_sweeps.py [--repeat N] [--case NAME ...]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CASES = {
    "map 0.1": ["map", "--base-unit", "0.1"],
    "best-unit 7 units": ["best-unit", "--balance", "200", "--goal", "20", "--max-loss", "100",
                          "--units", "0.1,0.2,0.3,0.4,0.5,1,2", "--max-states", "30000000"],
    "best-unit": ["best-unit"],
    "plan": ["plan"],
}


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def run(argv: list[str], jobs: int, folder: str) -> tuple[float, dict]:
    data = ["--data-dir", folder] if argv[0] == "map" or "--plot" in argv else []
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "zorvik_host", *argv, *data, "--jobs", str(jobs), "--json"],
                          capture_output=True, text=True, check=True)
    seconds = time.perf_counter() - start
    answer = json.loads(done.stdout)
    for key in ("win_map", "profit_map", "plot"):
        answer.pop(key, None)
    return seconds, answer


def spread(values: list[float], digits: int = 2) -> str:
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--case", action="append", choices=sorted(CASES), default=None)
    args = parser.parse_args()
    counts = sorted({1, min(8, cores()), cores()})
    print(f"{cores()} cores; whole processes, {args.repeat} runs of each count, paired;"
          f" load average {_load()} at the start")
    for name in args.case or list(CASES):
        seconds: dict[int, list[float]] = {n: [] for n in counts}
        answers: dict[int, dict] = {}
        with tempfile.TemporaryDirectory() as folder:
            run(CASES[name], counts[-1], folder)  # warms the caches
            for _ in range(args.repeat):
                for n in counts:
                    s, answers[n] = run(CASES[name], n, folder)
                    seconds[n].append(s)
        same = all(answers[n] == answers[1] for n in counts)
        print(f"\n{name}: zorvik {' '.join(CASES[name])}   (answers the same on every count: {same})")
        for n in counts:
            ratios = [a / b for a, b in zip(seconds[1], seconds[n])]
            print(f"  --jobs {n:<3} {spread(seconds[n])} s   --jobs 1 / this: {spread(ratios)}")
    print(f"\nload average {_load()} at the end (other work on the machine slows the runs, and"
          " the runs on many cores most)")


def _load() -> str:
    """The machine's load averages over 1, 5 and 15 minutes, where the system tells them."""
    try:
        return " ".join(f"{x:.1f}" for x in os.getloadavg())
    except (AttributeError, OSError):
        return "unknown"


if __name__ == "__main__":
    main()
