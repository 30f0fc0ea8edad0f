"""What serving the live page costs a session played at full speed.

Plays seeded sessions on the virtual table (the clock waits for nothing)
without the page, with the page and nobody watching, and with a page reading
the event stream, and prints each one's median time and its ratio to the
session without the page (the median of each run's ratio). Every run takes a
seed of its own, the same in the three modes, so that no timed session
replays draws an earlier one has played. The PNG is not drawn (it is the same
work in all three).

    python bench/bench_live.py [--runs N]
"""

from __future__ import annotations

import argparse
import random
import statistics
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path
from urllib.parse import urlsplit

from zorvik_host import live_graph
from zorvik_host.clock import VirtualClock
from zorvik_host.live_view import LiveOptions
from zorvik_host.rehearsal import PlaySettings, play
from zorvik_host.settings import DataDir

# (name, settings, first seed; run k plays seed + k): the default session, and a long
# one (about ten thousand spins from seed 3).
SESSIONS = [
    ("default, seeds from 7", PlaySettings(), 7),
    ("balance 1000, goal 1000, max loss 1000, seeds from 3",
     PlaySettings(initial_balance=1000, goal=1000, max_loss=1000), 3),
]


def reader(url: str, stop: threading.Event) -> None:
    parts = urlsplit(url)
    with urllib.request.urlopen(f"{parts.scheme}://{parts.netloc}/events?{parts.query}") as stream:
        for _ in stream:
            if stop.is_set():
                return


def one_run(settings: PlaySettings, seed: int, mode: str, root: Path) -> float:
    stops: list[threading.Event] = []

    def tell(text: str) -> None:
        if mode == "page" and "http://" in text:
            stop = threading.Event()
            stops.append(stop)
            threading.Thread(target=reader, args=(text.split()[-1], stop), daemon=True).start()
            time.sleep(0.05)  # the page is open before the first spin

    live = None if mode == "plain" else LiveOptions(linger=0, tell=tell)
    random.seed(seed)
    data = DataDir(Path(tempfile.mkdtemp(dir=root)))
    started = time.perf_counter()
    report = play(settings, data, VirtualClock(start=1_700_000_000), seed=seed,
                  announce=lambda text: None, live=live)
    elapsed = time.perf_counter() - started
    for stop in stops:
        stop.set()
    assert report.record is not None, report.error
    return elapsed - (0.05 if mode == "page" else 0.0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    live_graph.LiveGraph._draw = lambda self, path: path  # the same PNG in every mode: left out
    modes = ("plain", "live", "page")
    with tempfile.TemporaryDirectory() as tmp:
        for name, settings, seed in SESSIONS:
            times: dict[str, list[float]] = {mode: [] for mode in modes}
            for run in range(args.runs):  # interleaved and rotated, so that drift and order hit every mode alike
                for mode in modes[run % 3:] + modes[:run % 3]:
                    times[mode].append(one_run(settings, seed + run, mode, Path(tmp)))
            print(f"{name}:")
            for mode, label in zip(modes, ("no page", "page served, none open", "one page reading")):
                median = statistics.median(times[mode])
                ratio = statistics.median(t / plain for t, plain in zip(times[mode], times["plain"]))
                print(f"  {label:<24} {median * 1000:8.1f} ms   x{ratio:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
