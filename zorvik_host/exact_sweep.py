"""Exact solves of many settings (map, best-unit, plan), handed out over the cores
by what each costs.

- A larger goal or max loss only loosens the stop tests, so a chain holds every
  state of the chain of a smaller goal and max loss (same base unit, balance and
  table limit). Once a cell is over the state budget, every cell above it on both
  is over it too, and is not built only to find that out. So a cell waits for the
  cells below it; on several cores, one whose guessed states, scaled by the most
  that the cells already solved showed, are within the budget goes out without
  waiting (were it over, only the cores it took would be lost).
- Of the cells that may go out, the largest go first, by a guess of their states
  worked out from the settings alone, with the cells above that wait for them.
- Each cell gets its share of the free cores, by that part of the work that
  may go out, as threads of its solve (at most exact.PAYING_THREADS, past which
  more threads cost more than they give), and the same part of the memory.

The answers are the same whatever the cores: a cell above one over the budget
says so (SMALLER_OVER_BUDGET), whether it was ruled out or solved to find out.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Sequence

from . import sweep

if TYPE_CHECKING:
    from .exact import ExactOdds

# (base_unit, balance, goal, max_loss, table_limit), as exact.solve takes them.
Settings = tuple[Any, ...]
SMALLER_OVER_BUDGET = "a smaller cell is over the budget"

# A cell goes out before the cells below it are answered when its guessed states,
# scaled as the solved cells of its base unit show, are within this share of the budget.
# Measured on map's default grid at base unit 0.1: the same cells are built as one by
# one, and no later.
SURELY_WITHIN = 1.0


def states_guess(settings: Settings) -> float:
    """About how the states of a chain grow with its settings (measured: not a count,
    only good for comparing chains, within a factor of a few)."""
    unit, _, goal, max_loss = (float(x) for x in settings[:4])
    guess: float = goal ** 1.6 * max_loss ** 1.7 / unit ** 4.1
    return guess


def _group(settings: Settings) -> tuple[Any, ...]:
    unit, balance, _, _, limit = settings
    return unit, balance, limit


def _below(a: Settings, b: Settings) -> bool:
    """Whether a's chain is part of b's: the same but for a goal and a max loss no larger."""
    return a != b and _group(a) == _group(b) and a[2] <= b[2] and a[3] <= b[3]


class _ByCost:
    """The schedule of exact solves: see the module's doc."""

    def __init__(self, settings: Sequence[Settings], options: dict[str, Any], jobs: int,
                 on_done: Callable[[int, Any], None] | None) -> None:
        self.settings, self.options, self.jobs, self.on_done = list(settings), options, jobs, on_done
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
        self.results: list[Any] = [None] * n
        self.pending = set(range(n))  # neither out nor answered
        self.left = n
        self.scale: dict[tuple[Any, ...], float] = {}  # states per guessed state, the most seen

    def _may_go(self, i: int) -> bool:
        if self.waiting[i] == 0:
            return True
        scale = self.scale.get(_group(self.settings[i]))
        return (not self.alone and scale is not None
                and scale * self.guess[i] <= SURELY_WITHIN * self.budget)

    def _weight(self, i: int) -> float:
        """A cell's own guessed work, and the work of the cells above it that wait for it."""
        return self.guess[i] + sum(self.guess[j] for j in self.above[i] if j in self.pending)

    def next_task(self, free: int) -> tuple[int, Any, int] | None:
        ready = {i: self._weight(i) for i in self.pending if self._may_go(i)}
        if not ready:
            return None
        i = max(ready, key=lambda k: (ready[k], -k))
        share = ready[i] / sum(ready.values())
        from .exact import PAYING_THREADS
        cores = max(1, min(free, PAYING_THREADS, round(free * share)))
        self.pending.discard(i)
        cell = (self.settings[i], {**self.options, "threads": cores,
                                   "memory_part": 1.0 if self.alone else cores / self.jobs})
        return i, cell, cores

    def record(self, index: int, found: Any) -> None:
        self._settle(index, found)
        if isinstance(found, sweep.OverBudget):
            self._rule_out_above(index)
            return
        group = _group(self.settings[index])
        self.scale[group] = max(self.scale.get(group, 0.0), found.states / self.guess[index])
        for j in self.above[index]:
            self.waiting[j] -= 1

    def _rule_out_above(self, index: int) -> None:
        for j in self.above[index]:
            if j in self.pending:
                self.pending.discard(j)
                self._settle(j, sweep.OverBudget(SMALLER_OVER_BUDGET))

    def _settle(self, index: int, found: Any) -> None:
        self.results[index] = found
        self.left -= 1
        if self.on_done is not None:
            self.on_done(index, found)

    @property
    def finished(self) -> bool:
        return self.left == 0

    def answers(self) -> list[Any]:
        """The answers, the same whichever cells were solved to find them out."""
        found = list(self.results)
        for i, f in enumerate(found):
            if isinstance(f, sweep.OverBudget):
                for j in self.above[i]:
                    if isinstance(found[j], sweep.OverBudget):
                        found[j] = sweep.OverBudget(SMALLER_OVER_BUDGET)
        return found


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
    sweep.run_schedule(sweep.solve_exact, schedule, jobs=cores, processes=len(settings))
    return schedule.answers()
