"""The odds of a setting, exact or sampled, and base units ranked by them."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Sequence

from . import sweep
from .binding import zorvik_on
from .table import TableConfig

if TYPE_CHECKING:
    from .exact import ExactOdds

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
    low = 0.0 if successes == 0 else max(0.0, centre - half)  # exact ends: no rounding dust
    high = 1.0 if successes == trials else min(1.0, centre + half)
    return low, high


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


# -- exact odds, with sampling where the chain is too large ---------------------------------

# The virtual table's pace: one betting window and one spin per settled bet.
SECONDS_PER_SPIN = TableConfig.betting_seconds + TableConfig.spin_seconds


@dataclass(frozen=True)
class SettingOdds:
    """The odds of one setting, exact or sampled, in one shape for every command."""

    method: str  # "exact" or "sampled"
    win_probability: float
    exact: "ExactOdds | None" = None
    sampled: Odds | None = None
    fallback: str | None = None  # why the exact figures could not be had, when they could not

    @property
    def states(self) -> int | None:
        return self.exact.states if self.exact else None

    @property
    def expected_profit(self) -> float | None:
        return self.exact.expected_profit if self.exact else None

    @property
    def expected_spins(self) -> float | None:
        return self.exact.expected_spins if self.exact else None

    @property
    def expected_seconds(self) -> float | None:
        spins = self.expected_spins
        return None if spins is None else spins * SECONDS_PER_SPIN

    @property
    def profit_per_hour(self) -> float | None:
        """Expected profit per hour of play over many sessions (a ratio of expectations)."""
        seconds = self.expected_seconds
        if not seconds:
            return None
        return self.expected_profit * 3600 / seconds

    def as_dict(self) -> dict:
        d = {
            "method": self.method,
            "win_probability": self.win_probability,
            "expected_profit": self.expected_profit,
            "expected_profit_per_hour": self.profit_per_hour,
            "expected_spins": self.expected_spins,
            "expected_session_seconds": self.expected_seconds,
            "seconds_per_spin": SECONDS_PER_SPIN,
            "states": self.states,
            "fallback": self.fallback,
        }
        if self.exact is not None:
            e = self.exact
            d.update(loss_probability=e.loss_probability,
                     table_limit_probability=e.table_limit_probability,
                     profit_std=e.profit_std,
                     spins_percentiles={str(k): v for k, v in e.spins_percentiles.items()},
                     expected_wagered=e.expected_wagered, loss_per_wager=e.loss_per_wager)
        if self.sampled is not None:
            low, high = wilson_interval(self.sampled.wins, self.sampled.runs)
            d.update(runs=self.sampled.runs, wins=self.sampled.wins, interval_95=[low, high],
                     estimates=list(self.sampled.percentages))
        return d


# The distribution of spins costs about a nanosecond per state and spin, far more
# than the rest of the solve: up to this many states it comes along unasked.
SPINS_DISTRIBUTION_STATES = 200_000


def setting_odds(base_unit, initial_balance, goal, max_loss, table_limit=None, *,
                 sampled: bool = False, estimates: int = 1, max_states: int | None = None,
                 spins: bool | None = None,
                 progress: Callable[[int], None] | None = None, solved=None) -> SettingOdds:
    """Exact odds, or the sampled estimate when asked for or when the chain is too large.

    `spins`: whether the exact figures include the distribution of the number of
    spins; None leaves that to the size of the chain. `solved`: the exact solve
    of these settings already made (sweep.solve_exact's answer), if it was.
    """
    fallback = None
    if not sampled:
        from . import exact
        budget = exact.DEFAULT_MAX_STATES if max_states is None else max_states
        settings = (base_unit, initial_balance, goal, max_loss, table_limit)
        found = solved if solved is not None else sweep.solve_exact(
            (settings, {"max_states": budget, "spins": bool(spins)}))
        if not isinstance(found, sweep.OverBudget) and spins is None \
                and found.states <= SPINS_DISTRIBUTION_STATES:
            found = sweep.solve_exact((settings, {"max_states": budget, "spins": True}))
        if isinstance(found, sweep.OverBudget):
            fallback = found.reason
        else:
            return SettingOdds("exact", found.win_probability, exact=found)
    result = odds(base_unit, initial_balance, goal, max_loss, estimates=estimates, progress=progress)
    return SettingOdds("sampled", result.wins / result.runs, sampled=result, fallback=fallback)


@dataclass(frozen=True)
class RankedUnit:
    unit: object
    odds: SettingOdds | None  # None: not tried
    reason: str | None = None  # why not tried


def rank_units(units: Sequence, *, why_not, initial_balance, goal, max_loss, table_limit=None,
               sampled: bool = False, progress: Callable[[int], None] | None = None,
               jobs: int | None = 1) -> tuple[list[RankedUnit], RankedUnit | None]:
    """The tried units best first, then the others in the order given; and the best
    one (None when none could be tried).

    `why_not(unit)` says why a unit cannot be tried, or None. Ties keep the
    earlier unit first, as the strategy's own search does. The exact solves run
    on up to `jobs` processes (None: every core); the sampled estimates, which
    draw from the shared generator in the units' order, run here one by one.
    """
    reasons = [why_not(unit) for unit in units]
    tried = [unit for unit, reason in zip(units, reasons) if not reason]
    done = 0

    def count_one() -> None:
        nonlocal done
        done += 1
        if progress is not None:
            progress(done)

    solved = [None] * len(tried)
    if not sampled and jobs != 1:
        from . import exact
        solved = sweep.run_cells(
            sweep.solve_exact,
            [((unit, initial_balance, goal, max_loss, table_limit),
              {"max_states": exact.DEFAULT_MAX_STATES, "spins": False}) for unit in tried],
            jobs=jobs, on_done=lambda _i, found: None if isinstance(found, sweep.OverBudget) else count_one())
    ranked, k = [], 0
    for unit, reason in zip(units, reasons):
        if reason:
            ranked.append(RankedUnit(unit, None, reason))
            continue
        ranked.append(RankedUnit(unit, setting_odds(unit, initial_balance, goal, max_loss,
                                                    table_limit, sampled=sampled, spins=False,
                                                    solved=solved[k])))
        if solved[k] is None or isinstance(solved[k], sweep.OverBudget):
            count_one()
        k += 1
    tried_ranked = sorted((r for r in ranked if r.odds is not None), key=lambda r: -r.odds.win_probability)
    untried = [r for r in ranked if r.odds is None]
    return tried_ranked + untried, (tried_ranked[0] if tried_ranked else None)
