"""Exact solves of many settings (map, best-unit, plan), handed out over the cores
by what each costs.

- A larger goal or max loss only loosens the stop tests, so a chain holds every
  state of the chain of a smaller goal and max loss (same base unit, balance and
  table limit). Once a cell is over the state budget, every cell above it on both
  is over it too, and is not built only to find that out. So a cell waits for the
  cells below it; on several cores, one goes out without waiting once every cell
  below it that is not yet answered looks within the budget (its guessed states,
  scaled as the largest solved cell below it showed), whether it looks within the
  budget itself or not: were one below over, only the cores it took would be lost.
- Of the cells that may go out, the largest go first, by that guess.
- Each cell gets its share of all the cores by its part of the work not yet out (at
  most exact.PAYING_THREADS threads, past which more cost more than they give), and
  the same part of the memory: one core each while much work is left, more towards
  the end, so that the last large cells do not run on one core with the others idle.
  A cell waits for the cores of its share while other cells run.

The answers are the same whatever the cores: a cell above one over the budget
says so (SMALLER_OVER_BUDGET), whether it was ruled out or solved to find out.
"""
from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any, Callable, Sequence

from . import sweep

if TYPE_CHECKING:
    from .exact import ExactOdds

# (base_unit, balance, goal, max_loss, table_limit), as exact.solve takes them.
Settings = tuple[Any, ...]
SMALLER_OVER_BUDGET = "a smaller cell is over the budget"

# A cell looks within the budget when its guessed states, scaled as the solved cells show,
# are within this share of it. Measured on map's default grid at base unit 0.1: the same
# cells are built as one by one.
SURELY_WITHIN = 1.0

# The states a core of a solve pays for: a smaller chain is over before more threads
# would pay (measured: 3 × 10^5 states solve 2.2 times as fast on 3 workers as on one,
# 1.5 × 10^6 states 5.8 times on 10).
STATES_PER_CORE = 150_000


def states_guess(settings: Settings) -> float:
    """About the states of a chain, from its settings alone (measured: within a factor of
    three or so, on chains of 10^2 to 2 × 10^7 states)."""
    unit, _, goal, max_loss = (float(x) for x in settings[:4])
    guess: float = 0.015 * goal ** 1.6 * max_loss ** 1.7 / unit ** 4.1
    return guess


def threads_for(cores: int) -> int:
    """The threads of a solve that keeps `cores` cores busy. Its caller thread mostly waits
    for the blocks its workers build (measured: 2 threads solve no faster than 1, 3 twice
    as fast), so past one core a solve has a worker for each core and its caller besides."""
    return 1 if cores == 1 else cores + 1


def _group(settings: Settings) -> tuple[Any, ...]:
    unit, balance, _, _, limit = settings
    return unit, balance, limit


def _below(a: Settings, b: Settings) -> bool:
    """Whether a's chain is part of b's: the same but for a goal and a max loss no larger."""
    return a != b and _group(a) == _group(b) and a[2] <= b[2] and a[3] <= b[3]


class _Grid:
    """The cells of one base unit, balance and table limit on a grid of their goals and max
    losses, to find the cells above any of some cells at once."""

    def __init__(self, settings: Sequence[Settings], indices: Sequence[int]) -> None:
        goals, losses = sorted({s[2] for s in settings}), sorted({s[3] for s in settings})
        self.shape = len(goals), len(losses)
        self.at = {i: (goals.index(s[2]), losses.index(s[3])) for i, s in zip(indices, settings)}

    def above_any(self, marked: set[int]) -> set[int]:
        """The cells of the grid above (by _below) any of the marked cells."""
        rows, columns = self.shape
        # Whether a marked cell lies at or below each place on both axes.
        reached = [[False] * (columns + 1) for _ in range(rows + 1)]
        for i in marked:
            if i in self.at:
                a, b = self.at[i]
                reached[a + 1][b + 1] = True
        for a in range(1, rows + 1):
            for b in range(1, columns + 1):
                reached[a][b] = reached[a][b] or reached[a - 1][b] or reached[a][b - 1]
        # Strictly above in one axis at least (a cell is not above itself, nor its twin).
        return {i for i, (a, b) in self.at.items() if reached[a][b + 1] or reached[a + 1][b]}


class _ByCost(sweep.Answers):
    """The schedule of exact solves: see the module's doc."""

    def __init__(self, settings: Sequence[Settings], options: dict[str, Any], jobs: int,
                 on_done: Callable[[int, Any], None] | None) -> None:
        super().__init__(len(settings), on_done)
        self.settings, self.options, self.jobs = list(settings), options, jobs
        # One cell, or one core: the cells are solved here one by one, each with all the memory.
        self.alone = jobs == 1 or len(self.settings) <= 1
        self.budget: int = options["max_states"]
        n = len(self.settings)
        self.guess = [states_guess(s) for s in self.settings]
        self.above: list[list[int]] = [[] for _ in range(n)]
        self.waiting = [0] * n  # cells below each that are not yet answered within the budget
        groups: dict[tuple[Any, ...], list[int]] = {}
        for i, s in enumerate(self.settings):
            groups.setdefault(_group(s), []).append(i)
        for members in groups.values():
            for i in members:
                for j in members:
                    if _below(self.settings[i], self.settings[j]):
                        self.above[i].append(j)
                        self.waiting[j] += 1
        self.grids = [_Grid([self.settings[i] for i in members], members) for members in groups.values()]
        self.answered = [False] * n
        self.running: dict[int, int] = {}  # the cores of each cell out, not yet answered
        self.pending = set(range(n))  # neither out nor answered
        self.scale: dict[tuple[Any, ...], float] = {}  # states per guessed state, the most seen
        # The states per guessed state of the largest solved cell below each: the guess errs
        # alike on neighbouring cells (and less on larger ones than on smaller).
        self.near: list[tuple[float, float] | None] = [None] * n  # (its guess, its ratio)
        # The cells that may go out, the work not yet out, and the cores it has to share.
        self._plan: tuple[dict[int, float], float, int] | None = None

    def _scale(self, i: int) -> float | None:
        near = self.near[i]
        return self.scale.get(_group(self.settings[i])) if near is None else near[1]

    def _states(self, i: int) -> float:
        """A cell's states as far as they can be told now: its guess, scaled by what the solved
        cells showed (or as it stands before any is), and no more than the budget (where a
        solve stops)."""
        scale = self._scale(i)
        scale = max(self.scale.values(), default=1.0) if scale is None else scale
        return min(self.budget, scale * self.guess[i])

    def _likely_over(self, i: int) -> bool:
        scale = self._scale(i)
        return scale is not None and scale * self.guess[i] > SURELY_WITHIN * self.budget

    def _planned(self) -> tuple[dict[int, float], float, int]:
        """The cells that may go out now with their states, and the states of the cells not
        yet out that look as if they will be solved (none below them looks over the budget)."""
        if self._plan is None:
            unanswered = [i for i in range(len(self.settings)) if not self.answered[i]]
            over = {i for i in unanswered if self._likely_over(i)}
            held = set().union(*(grid.above_any(over) for grid in self.grids))
            # On several cores, a cell goes out once every cell below it that is not yet
            # answered looks within the budget: were one over, only the cores it took are lost.
            ready = {i: self._states(i) for i in self.pending if self.waiting[i] == 0 or (
                not self.alone and i not in held and _group(self.settings[i]) in self.scale)}
            left = sum(self._states(i) for i in self.pending if i not in held)
            self._plan = ready, left, self.jobs
        return self._plan

    def next_task(self, free: int) -> tuple[int, Any, int] | None:
        ready, left, shared = self._planned()
        if not ready:
            return None
        i = max(ready, key=lambda k: (ready[k], -k))  # the largest first
        from .exact import PAYING_THREADS
        # Its share of all the cores by its part of the work not yet out (one core each while
        # much is left, more towards the end, so that the last cells do not run on one core
        # with the others idle), as far as its size pays for them.
        share = round(shared * ready[i] / max(left, 1.0))
        cores = max(1, min(self.jobs, PAYING_THREADS - 1, share, round(ready[i] / STATES_PER_CORE)))
        if cores > free:
            # It waits for the cores of smaller cells that run (they end first), not of larger.
            soon = free + sum(c for j, c in self.running.items() if self._states(j) <= ready[i])
            if min(cores, soon) > free:
                return None
            cores = free
        self._plan = ready, left - ready.pop(i), shared - cores
        self.running[i] = cores
        self.pending.discard(i)
        cell = (self.settings[i], {**self.options, "threads": threads_for(cores),
                                   "memory_part": 1.0 if self.alone else cores / self.jobs})
        return i, cell, cores

    def record(self, index: int, found: Any) -> None:
        self._plan = None
        self.running.pop(index, None)
        self._settle(index, found)
        if isinstance(found, sweep.OverBudget):
            self._rule_out_above(index)
            return
        group = _group(self.settings[index])
        ratio = found.states / self.guess[index]
        self.scale[group] = max(self.scale.get(group, 0.0), ratio)
        for j in self.above[index]:
            self.waiting[j] -= 1
            near = self.near[j]
            if near is None or near[0] < self.guess[index]:
                self.near[j] = (self.guess[index], ratio)

    def _rule_out_above(self, index: int) -> None:
        for j in self.above[index]:
            if j in self.pending:
                self.pending.discard(j)
                self._settle(j, sweep.OverBudget(SMALLER_OVER_BUDGET))

    def _settle(self, index: int, found: Any) -> None:
        self.answered[index] = True
        self.settle(index, found)

    def answers(self) -> list[Any]:
        """The answers, the same whichever cells were solved to find them out."""
        found = list(self.results)
        for i, f in enumerate(found):
            if isinstance(f, sweep.OverBudget):
                for j in self.above[i]:
                    if isinstance(found[j], sweep.OverBudget):
                        found[j] = sweep.OverBudget(SMALLER_OVER_BUDGET)
        return found


def start_early(jobs: int | None = None, scheduler: str | None = None) -> None:
    """Gets the local workers of a solve_all to come started (sweep.start_early) while the
    command does its first work; nothing for one core or a Dask cluster."""
    if scheduler is None:
        sweep.start_early(jobs)


def solve_all(settings: Sequence[Settings], *, max_states: int, jobs: int | None = None,
              on_done: Callable[[int, Any], None] | None = None,
              scheduler: str | None = None) -> list[ExactOdds | sweep.OverBudget]:
    """The exact odds of each setting without the distribution of the bets (sweep.solve_exact's
    answers), in their order, on `jobs` cores (None: every core; 1: one by one here), or on
    the workers of the Dask scheduler at `scheduler` (where `jobs` counts for nothing).
    `on_done(index, answer)` is told of each cell as it is answered or ruled out."""
    options = {"max_states": max_states, "distribution": False}
    if scheduler is not None:
        from . import cluster
        with cluster.Cluster(scheduler) as workers:
            # The schedule's cores are those of one worker: its threads and its memory.
            schedule = _ByCost(settings, options, workers.worker_threads, on_done)
            workers.run_schedule(sweep.solve_exact, schedule)
        return schedule.answers()
    cores = sweep.usable_jobs(jobs)
    schedule = _ByCost(settings, options, cores, on_done)
    sweep.run_schedule(sweep.solve_exact, schedule, jobs=cores, processes=len(settings), here=_solve_here)
    return schedule.answers()


class _Stopped(Exception):
    """The sweep ended before this process's own solve: it gives up."""


def _solve_here(cell: tuple[Settings, dict[str, Any]], stopped: threading.Event) -> Any:
    """sweep.solve_exact on a thread of the sweep's own process, given up at the solve's next
    report of progress (every few milliseconds) once `stopped` is set."""
    def progress(_states: int) -> None:
        if stopped.is_set():
            raise _Stopped
    args, options = cell
    return sweep.solve_exact((args, {**options, "progress": progress}))
