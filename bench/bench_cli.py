"""How long the `zorvik` command takes as a whole process: start-up, imports and work.

Starts each command line as a fresh process (its output thrown away), the
lines in turn, one round after another, after one round that is not counted,
and prints each one's wall time as min, median and max, and its median
against a bare interpreter's (`python -c pass`). Run it in the venv that has
the package installed:

    python bench/bench_cli.py [--runs N]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ZORVIK = str(Path(sys.executable).with_name("zorvik"))
COMMANDS = [
    ("python -c pass", [sys.executable, "-c", "pass"]),
    ("zorvik --help", [ZORVIK, "--help"]),
    ("zorvik odds --help", [ZORVIK, "odds", "--help"]),
    ("zorvik odds", [ZORVIK, "odds"]),
    ("zorvik odds --goal 20 --max-loss 100", [ZORVIK, "odds", "--goal", "20", "--max-loss", "100"]),
]


def wall_seconds(argv: list[str], cwd: str) -> float:
    start = time.perf_counter()
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, cwd=cwd, check=True)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=21, help="timed rounds (default: 21)")
    args = parser.parse_args()
    if not Path(ZORVIK).exists():
        sys.exit(f"no zorvik command beside {sys.executable}: run this with the venv's python")
    times: dict[str, list[float]] = {name: [] for name, _ in COMMANDS}
    # Outside the source tree, so that the installed package is what runs.
    with tempfile.TemporaryDirectory() as cwd:
        for round_number in range(args.runs + 1):
            for name, argv in COMMANDS:
                seconds = wall_seconds(argv, cwd)
                if round_number:
                    times[name].append(seconds)
    bare = statistics.median(times[COMMANDS[0][0]])
    width = max(len(name) for name, _ in COMMANDS)
    print(f"{'command':<{width}}  {'min':>8}  {'median':>8}  {'max':>8}  {'/ bare':>7}"
          f"   (wall ms, {args.runs} runs)")
    for name, _ in COMMANDS:
        ms = [1000 * t for t in times[name]]
        print(f"{name:<{width}}  {min(ms):8.1f}  {statistics.median(ms):8.1f}  {max(ms):8.1f}"
              f"  {statistics.median(times[name]) / bare:7.1f}")


if __name__ == "__main__":
    main()
