"""Sweeps over many cells of pure work (exact solves), spread over the machine's cores.

`run_cells(func, cells, jobs=...)` gives `[func(c) for c in cells]`, the same
values in the same order whatever `jobs` is: with one job the cells run here,
one after another; with more, in that many worker processes. Only work that
depends on nothing but its cell belongs here (the exact engine does; the
sampled estimates draw from the shared `random` generator in order, and stay
serial).

Ctrl-C (or any exception) during a sweep ends it at once: the workers ignore
SIGINT themselves, so that a terminal's Ctrl-C reaches the sweep only once, and
the sweep terminates them before the exception goes on.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Sequence, TypeVar

if TYPE_CHECKING:
    from .exact import ExactOdds

Cell = TypeVar("Cell")
Result = TypeVar("Result")


def default_jobs() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _context() -> multiprocessing.context.BaseContext:
    # A fork server starts workers from a clean process of its own (never from
    # a copy of this one with its threads), with the engine already imported
    # and nothing of the command's main script run; elsewhere a fresh
    # interpreter for each worker.
    if sys.platform.startswith("linux"):
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["zorvik_host.sweep", "zorvik_host.exact"])
        return context
    return multiprocessing.get_context("spawn")


def _ignore_interrupts() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _call(task: tuple[int, Callable[[Any], Any], Any]) -> tuple[int, Any]:
    index, func, cell = task
    return index, func(cell)


def run_cells(func: Callable[[Cell], Result], cells: Sequence[Cell], *, jobs: int | None = None,
              on_done: Callable[[int, Result], None] | None = None) -> list[Result]:
    """func(cell) for every cell, in the cells' order, on up to `jobs` processes
    (None: every core). `on_done(index, result)` is called here, in the order the
    cells finish. `func` and the cells must pickle when more than one job runs."""
    cells = list(cells)
    jobs = default_jobs() if jobs is None else jobs
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    results: list[Any] = [None] * len(cells)
    if jobs == 1 or len(cells) <= 1:
        for index, cell in enumerate(cells):
            results[index] = func(cell)
            if on_done is not None:
                on_done(index, results[index])
        return results
    pool = _context().Pool(min(jobs, len(cells)), initializer=_ignore_interrupts)
    try:
        tasks = [(index, func, cell) for index, cell in enumerate(cells)]
        for index, result in pool.imap_unordered(_call, tasks):
            results[index] = result
            if on_done is not None:
                on_done(index, result)
    except BaseException:
        pool.terminate()
        pool.join()
        raise
    pool.close()
    pool.join()
    return results


@dataclass(frozen=True)
class OverBudget:
    """An exact solve that needed more states than its budget."""

    reason: str


def solve_exact(cell: tuple[tuple[Any, ...], dict[str, Any]]) -> ExactOdds | OverBudget:
    """exact.solve(*args, **options) for a cell (args, options): its ExactOdds, or
    OverBudget when the chain is larger than the budget."""
    from . import exact

    args, options = cell
    try:
        return exact.solve(*args, **options)
    except exact.StateBudgetExceeded as exc:
        return OverBudget(str(exc))
