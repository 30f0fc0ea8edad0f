"""The odds of a setting, and the best base unit among a table's chips."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Sequence

from .binding import zorvik_on
from .clock import VirtualClock
from .table import TableConfig, VirtualTable, crandel_module

RUNS_PER_ESTIMATE = 1000  # each Zorvik_Percentage call plays this many runs
Z_95 = 1.959963984540054


def wilson_interval(successes: int, trials: int, z: float = Z_95) -> tuple[float, float]:
    """The Wilson score interval for a proportion, as fractions of 1.

    It stays inside [0, 1] and keeps its width at 0 % and 100 %, where the
    plain normal interval collapses to a point.
    """
    if trials <= 0:
        raise ValueError("an interval needs at least one trial")
    p = successes / trials
    z2 = z * z
    centre = (p + z2 / (2 * trials)) / (1 + z2 / trials)
    half = z * math.sqrt(p * (1 - p) / trials + z2 / (4 * trials * trials)) / (1 + z2 / trials)
    return max(0.0, centre - half), min(1.0, centre + half)


@dataclass(frozen=True)
class Odds:
    percentages: tuple[float, ...]  # one per 1000-run estimate

    @property
    def runs(self) -> int:
        return RUNS_PER_ESTIMATE * len(self.percentages)

    @property
    def wins(self) -> int:
        # Each estimate is wins / 10 with one decimal, so this is exact.
        return sum(round(p * RUNS_PER_ESTIMATE / 100) for p in self.percentages)

    @property
    def percentage(self) -> float:
        return 100 * self.wins / self.runs

    @property
    def interval(self) -> tuple[float, float]:
        low, high = wilson_interval(self.wins, self.runs)
        return 100 * low, 100 * high


def odds(base_unit, initial_balance, goal, max_loss, *, estimates: int = 1, username="player",
         progress: Callable[[int], None] | None = None) -> Odds:
    """`estimates` calls of Zorvik_Percentage, pooled."""
    with zorvik_on(None) as zorvik:
        found = []
        for done in range(1, estimates + 1):
            found.append(float(zorvik.Zorvik_Percentage(base_unit, initial_balance, goal, max_loss,
                                                        username, True)))
            if progress is not None:
                progress(done)
    return Odds(tuple(found))


@dataclass(frozen=True)
class BestUnit:
    units: tuple  # in the table's order
    percentages: tuple  # a float per unit, None for one the strategy did not try
    best: object
    best_percentage: float


def best_unit(*, casino: str, table: str, currency: str, initial_balance, goal, max_loss,
              units: Sequence | None = None, username="player",
              progress: Callable[[int], None] | None = None) -> BestUnit:
    """Zorvik_Optimal_Base_Unit on the virtual table, with the percentage of each unit.

    The strategy finds `Zorvik_Percentage` by name when it needs it; a
    recording stand-in there reads off each unit's estimate as it is made.
    """
    config = TableConfig(casino=casino, table=table, currency=currency,
                         chips=None if units is None else tuple(units))
    host = VirtualTable(config, VirtualClock())
    estimates: list[tuple[object, float]] = []
    with zorvik_on(crandel_module(host)) as zorvik:
        original = zorvik.Zorvik_Percentage

        def recording_percentage(*args, **kwargs):
            percentage = original(*args, **kwargs)
            estimates.append((args[0] if args else kwargs.get("base_unit"), percentage))
            if progress is not None:
                progress(len(estimates))
            return percentage

        zorvik.Zorvik_Percentage = recording_percentage
        try:
            best, best_percentage = zorvik.Zorvik_Optimal_Base_Unit(
                casino, table, currency, initial_balance, goal, max_loss, username)
        finally:
            zorvik.Zorvik_Percentage = original
    offered = tuple(config.chip_values)
    percentages = []
    for unit in offered:
        if estimates and estimates[0][0] == unit:
            percentages.append(estimates.pop(0)[1])
        else:
            percentages.append(None)
    return BestUnit(offered, tuple(percentages), best, best_percentage)


def admissible(unit, initial_balance, goal, max_loss) -> bool:
    """Whether the strategy estimates a unit at all (it skips units above a bound)."""
    return unit <= goal and unit <= initial_balance and unit <= max_loss
