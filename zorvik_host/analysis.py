"""The odds of a setting, exact or sampled, and base units ranked by them."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Sequence

from .admission import SettingRefused
from . import sweep
from .binding import zorvik_on
from .chips import format_cents
from .table import TableConfig

# Told the exact odds before their distribution of the bets is worked out; may
# answer a callable that is told how many of their states are done.
DistributionHook = Callable[["ExactOdds"], "Callable[[int], object] | None"]

if TYPE_CHECKING:
    from .exact import ExactOdds, RunSettings, StateBudgetExceeded
    from .table_spins import TableSpins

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


def odds(base_unit: float, initial_balance: float, goal: float, max_loss: float, *, estimates: int = 1,
         username: str = "player",
         progress: Callable[[int], None] | None = None) -> Odds:
    """`estimates` calls of Zorvik_Percentage, pooled."""
    with zorvik_on(None) as zorvik:
        found: list[float] = []
        for done in range(1, estimates + 1):
            found.append(float(zorvik.Zorvik_Percentage(base_unit, initial_balance, goal, max_loss,
                                                        username, True)))
            if progress is not None:
                progress(done)
    return Odds(tuple(found))


# -- what sampling costs ----------------------------------------------------------------------

# A run of the simulator lasts about as many bets as the max loss holds base
# units, whatever the goal (once it is a hundredth of the max loss or more), so
# an estimate of 1000 runs takes about a fixed time per unit: this many seconds,
# about twice what a timed estimate takes, so that a slower machine still finds
# the refusal's "about" true (the README's benchmark figures give the time).
SECONDS_PER_LOSS_UNIT = 1.5e-5
SAMPLING_SECONDS_LIMIT = 60.0


class SamplingTooSlow(SettingRefused):
    """A sampled estimate that would take longer than a person waits for one."""

    def __init__(self, message: str, seconds: float, fallback: str | None = None) -> None:
        super().__init__(message)
        self.seconds = seconds
        self.fallback = fallback  # why the exact odds could not be had, when sampling fell back


def sampling_seconds(base_unit: float, max_loss: float, estimates: int = 1) -> float:
    """About how long `estimates` calls of the strategy's 1000-run estimate take."""
    return estimates * SECONDS_PER_LOSS_UNIT * (float(max_loss) / float(base_unit))


def about(seconds: float) -> str:
    """A duration as a person would say it."""
    for unit, size in (("days", 86400), ("hours", 3600), ("minutes", 60)):
        if seconds >= 2 * size:
            return f"{seconds / size:,.0f} {unit}"
    return f"{seconds:.0f} seconds"


def _two_digits(x: float, up: bool) -> float:
    """x to two significant digits, rounded up or down."""
    if x <= 0:
        return 0.0
    step = 10.0 ** (math.floor(math.log10(x)) - 1)
    return (math.ceil if up else math.floor)(x / step) * step


def check_sampling_cost(base_unit: float, max_loss: float, estimates: int = 1,
                        fallback: str | None = None) -> None:
    """Refuses (SamplingTooSlow) an estimate that would take more than a minute, naming
    the smaller settings that would answer within one."""
    seconds = sampling_seconds(base_unit, max_loss, estimates)
    if seconds <= SAMPLING_SECONDS_LIMIT:
        return
    per_unit = estimates * SECONDS_PER_LOSS_UNIT
    # Amounts as money prints (in cents, never below one), the count of units with its thousands.
    largest_loss = math.floor(round(100 * _two_digits(SAMPLING_SECONDS_LIMIT / per_unit * float(base_unit),
                                                      up=False), 6))
    smallest_unit = max(1, math.ceil(round(100 * _two_digits(per_unit * float(max_loss) / SAMPLING_SECONDS_LIMIT,
                                                             up=True), 6)))
    why = f"the exact odds are out of reach ({fallback}), and " if fallback else ""
    fewer = f", or fewer --estimates than {estimates}" if estimates > 1 else ""
    raise SamplingTooSlow(
        f"{why}the strategy's sampled estimate would take about {about(seconds)}: its runs last about"
        f" as many bets as the max loss holds base units ({float(max_loss) / float(base_unit):,.0f}"
        f" here). Within a minute it answers for a max loss up to {format_cents(largest_loss)} at this"
        f" base unit, or a base unit of at least {format_cents(smallest_unit)} for this max loss{fewer}.",
        seconds, fallback)


# -- exact odds, with sampling where the chain is too large ---------------------------------

# The virtual table's pace: one betting window and one spin of the wheel.
SECONDS_PER_SPIN = TableConfig.betting_seconds + TableConfig.spin_seconds


def limit_can_bind(goal: float, max_loss: float, table_limit: float | None) -> bool:
    """Whether the table limit can end a session: a stake is always below goal + max_loss
    (the stop tests keep it within the money above the loss floor and below the goal)."""
    return table_limit is not None and (goal + max_loss) / 2 > table_limit


@dataclass(frozen=True)
class SettingOdds:
    """The odds of one setting, exact or sampled, in one shape for every command.

    A sampled figure may carry the exact odds beside it (`exact`), when they
    could be had: the strategy's own estimate knows no table limit.
    """

    method: str  # "exact" or "sampled"
    win_probability: float
    exact: "ExactOdds | None" = None
    sampled: Odds | None = None
    fallback: str | None = None  # why the exact figures could not be had, when they could not
    table_spins: "TableSpins | None" = None  # spins at the table, when estimated
    limit_binds: bool = False  # the table limit can end a session of this setting
    # Why the distribution of the bets, asked for, is left out of `exact`, when it is.
    distribution_left_out: str | None = None

    @property
    def ignores_table_limit(self) -> bool:
        """A sampled figure where the limit can bind: the estimate plays on without it."""
        return self.method == "sampled" and self.limit_binds

    @property
    def table_win_probability(self) -> float | None:
        """The win probability that holds at the table: the exact figure where a sampled
        one ignores the table limit, None where that exact figure could not be had."""
        if not self.ignores_table_limit:
            return self.win_probability
        return self.exact.win_probability if self.exact else None

    @property
    def table_win_method(self) -> str:
        """How `table_win_probability` was obtained: "exact" or "sampled"."""
        return "exact" if self.method == "exact" or self.ignores_table_limit else "sampled"

    @property
    def states(self) -> int | None:
        return self.exact.states if self.exact else None

    @property
    def expected_profit(self) -> float | None:
        return self.exact.expected_profit if self.exact else None

    @property
    def expected_bets(self) -> float | None:
        """Bets settled per session (exact: the chain counts bets)."""
        return self.exact.expected_bets if self.exact else None

    @property
    def expected_spins(self) -> float | None:
        """Spins of the wheel per session at the table, scan waits included."""
        return self.table_spins.expected_spins if self.table_spins else None

    @property
    def expected_seconds(self) -> float | None:
        spins = self.expected_spins
        return None if spins is None else spins * SECONDS_PER_SPIN

    @property
    def profit_per_hour(self) -> float | None:
        """Expected profit per hour of play over many sessions (a ratio of expectations)."""
        seconds = self.expected_seconds
        if not seconds or self.expected_profit is None:
            return None
        return self.expected_profit * 3600 / seconds

    def as_dict(self) -> dict[str, Any]:
        """Every key in every answer; null where a figure was not computed."""
        e, s = self.exact, self.sampled
        interval = list(wilson_interval(s.wins, s.runs)) if s else None
        return {
            "method": self.method,
            "win_probability": self.win_probability,
            "ignores_table_limit": self.ignores_table_limit,
            "exact_win_probability": e.win_probability if e else None,
            "loss_probability": e.loss_probability if e else None,
            "table_limit_probability": e.table_limit_probability if e else None,
            "expected_profit": self.expected_profit,
            "expected_profit_per_hour": self.profit_per_hour,
            "profit_std": e.profit_std if e else None,
            "expected_bets": self.expected_bets,
            "bets_percentiles": ({str(k): v for k, v in e.bets_percentiles.items()}
                                 if e and e.bets_percentiles else None),
            "bets_distribution_error": e.bets_distribution_error if e else None,
            "expected_spins": self.expected_spins,
            "spins_estimate": self.table_spins.as_dict() if self.table_spins else None,
            "expected_session_seconds": self.expected_seconds,
            "seconds_per_spin": SECONDS_PER_SPIN,
            "expected_wagered": e.expected_wagered if e else None,
            "loss_per_wager": e.loss_per_wager if e else None,
            "states": self.states,
            "fallback": self.fallback,
            "runs": s.runs if s else None,
            "wins": s.wins if s else None,
            "interval_95": interval,
            # Each estimate as the fraction of its runs won, as the win probability is.
            "estimates": [round(p * RUNS_PER_ESTIMATE / 100) / RUNS_PER_ESTIMATE
                          for p in s.percentages] if s else None,
        }


# The distribution of the bets costs about a nanosecond per state and bet, far more
# than the rest of the solve: up to this many states it comes along unasked.
DISTRIBUTION_STATES = 200_000


def setting_odds(settings: RunSettings, *, sampled: bool = False, estimates: int = 1, max_states: int | None = None,
                 distribution: bool | None = None, progress: Callable[[int], None] | None = None,
                 before_sampling: Callable[["SettingOdds"], None] | None = None,
                 before_distribution: DistributionHook | None = None,
                 solved: "ExactOdds | sweep.OverBudget | None" = None,
                 solve_progress: Callable[[int], object] | None = None) -> SettingOdds:
    """Exact odds of `settings`, or the sampled estimate when asked for or when the chain is
    too large.

    A sampled estimate where the table limit can bind carries the exact odds
    beside it when the chain is within the budget. `distribution`: whether the exact
    figures include the distribution of the number of bets; None leaves that
    to the size of the chain. `before_sampling` is told, before any run is
    sampled, what the answer will be short of: the odds without their sampled
    figures. `before_distribution` is told before the distribution of the bets is
    worked out, with the odds without it, and may answer a callable that is then
    told the states done so far (of `found.states`). `solved`: the exact solve of these
    settings without the distribution, already made (sweep.solve_exact's answer), if it was;
    else `solve_progress` is told the states of that solve done so far (exact.solve's progress).
    """
    base_unit, initial_balance, goal, max_loss, table_limit = settings
    binds = limit_can_bind(goal, max_loss, table_limit)
    found: ExactOdds | None = None
    fallback: str | None = None
    left_out: str | None = None
    if sampled:  # refused before the exact figure beside it is worked out
        check_sampling_cost(base_unit, max_loss, estimates)
    if (not sampled or binds) and isinstance(solved, sweep.OverBudget):
        fallback = None if sampled else solved.reason
    elif not sampled or binds:
        try:
            found, left_out = _exact_odds(settings, max_states=max_states,
                                          distribution=False if sampled else distribution,
                                before_distribution=before_distribution,
                                solved=None if isinstance(solved, sweep.OverBudget) else solved,
                                progress=solve_progress)
        except _budget_exceeded() as exc:
            fallback = None if sampled else str(exc)
    if found is not None:
        binds = found.table_limit_probability > 0
        if not sampled:
            return SettingOdds("exact", found.win_probability, exact=found, limit_binds=binds,
                               distribution_left_out=left_out)
    check_sampling_cost(base_unit, max_loss, estimates, fallback)
    if before_sampling is not None:
        before_sampling(SettingOdds("sampled", math.nan, exact=found, fallback=fallback, limit_binds=binds))
    result = odds(base_unit, initial_balance, goal, max_loss, estimates=estimates, progress=progress)
    return SettingOdds("sampled", result.wins / result.runs, exact=found, sampled=result,
                       fallback=fallback, limit_binds=binds)


def _budget_exceeded() -> type[StateBudgetExceeded]:
    from .exact import StateBudgetExceeded
    return StateBudgetExceeded


# Pushing the distribution of the bets forward costs about a nanosecond per
# state and bet, and the push runs on into the tail, many times the mean
# number of bets: about this many seconds for each state and mean bet.
DISTRIBUTION_SECONDS_PER_STATE_AND_BET = 25e-9


def distribution_seconds(found: "ExactOdds") -> float:
    """About how long the distribution of the bets of this chain takes to work out."""
    return DISTRIBUTION_SECONDS_PER_STATE_AND_BET * found.states * found.expected_bets


# The fewest state updates the push takes for each state and bet on average:
# a chain whose estimate passes the push's own limit with it cannot get there.
DISTRIBUTION_UPDATES_PER_STATE_AND_BET = 11


def distribution_out_of_reach(found: "ExactOdds") -> bool:
    """Whether the distribution of the bets of this chain is sure to take more work than
    the engine allows (exact.DISTRIBUTION_WORK_LIMIT state updates)."""
    from .exact import DISTRIBUTION_WORK_LIMIT
    return (DISTRIBUTION_UPDATES_PER_STATE_AND_BET * found.states * found.expected_bets
            > DISTRIBUTION_WORK_LIMIT)


def _exact_odds(settings: RunSettings, *, max_states: int | None, distribution: bool | None,
                before_distribution: DistributionHook | None = None,
                solved: ExactOdds | None = None,
                progress: Callable[[int], object] | None = None) -> tuple[ExactOdds, str | None]:
    """The exact odds, and why the distribution of the bets is left out of them
    when it was asked for and is out of reach."""
    from . import exact
    budget = exact.DEFAULT_MAX_STATES if max_states is None else max_states
    found = solved or exact.solve(settings, max_states=budget, distribution=False, progress=progress)
    if not (distribution or (distribution is None and found.states <= DISTRIBUTION_STATES)):
        return found, None
    out_of_reach = (f"the distribution of the bets over {found.states:,} states would take more than"
                    f" {exact.DISTRIBUTION_WORK_LIMIT:.3g} state updates: it is left out")
    if distribution_out_of_reach(found):
        return found, out_of_reach
    progress = before_distribution(found) if before_distribution is not None else None
    try:
        return exact.solve(settings, max_states=budget, distribution=True, progress=progress), None
    except exact.DistributionWorkExceeded:
        return found, out_of_reach


@dataclass(frozen=True)
class RankedUnit:
    unit: float
    odds: SettingOdds | None  # None: not tried
    reason: str | None = None  # why not tried


# What best-unit can rank by: the strategy's own criterion, or the money.
CRITERIA: dict[str, Callable[[SettingOdds], float | None]] = {
    "win": lambda odds: odds.table_win_probability,
    "profit": lambda odds: odds.expected_profit,
}


def rank_units(candidates: Sequence[RunSettings], *, why_not: Callable[[float], str | None],
               sampled: bool = False, by: str = "win", max_states: int | None = None,
               progress: Callable[[int], None] | None = None, jobs: int | None = 1,
               scheduler: str | None = None) -> tuple[list[RankedUnit], RankedUnit | None]:
    """The tried units best first by `by` (a key of CRITERIA), then the others in the
    order given; and the best one (None when none could be tried): one unit for each of
    `candidates`, the settings it is played with.

    `why_not(unit)` says why a unit cannot be tried, or None. Ties keep the
    earlier unit first, as the strategy's own search does. A unit without the
    figure ranked by (no expected profit from a sampled estimate; no win
    probability that holds at the table where a sampled one ignores the limit)
    comes after those with it. The exact solves share `jobs` cores (None: every core; 1: one
    by one on one core), or go to the Dask scheduler at `scheduler`; the sampled estimates,
    which draw from the shared generator in the units' order, run here one by one.
    """
    criterion = CRITERIA[by]
    units = [c.base_unit for c in candidates]
    reasons = [why_not(unit) for unit in units]
    solved: dict[int, ExactOdds | sweep.OverBudget] = {}
    done = 0
    to_try = {k: c for k, (c, reason) in enumerate(zip(candidates, reasons)) if not reason}

    def one_done(*_: object) -> None:  # a unit solved, or sampled
        nonlocal done
        done += 1
        if progress is not None:
            progress(done)

    if not sampled:
        from . import exact, exact_sweep
        budget = exact.DEFAULT_MAX_STATES if max_states is None else max_states
        solved = dict(zip(to_try, exact_sweep.solve_all(
            list(to_try.values()),
            max_states=budget, jobs=jobs, on_done=one_done, scheduler=scheduler)))
    ranked: list[RankedUnit] = []
    for k, (unit, reason) in enumerate(zip(units, reasons)):
        if reason:
            ranked.append(RankedUnit(unit, None, reason))
            continue
        try:
            found = setting_odds(to_try[k], sampled=sampled,
                                 max_states=max_states, distribution=False, solved=solved.get(k))
        except SamplingTooSlow as exc:
            exact_too = "too many states for the exact odds, and " if exc.fallback else ""
            ranked.append(RankedUnit(unit, None, f"{exact_too}the sampled estimate would take about"
                                                 f" {about(exc.seconds)}"))
            continue
        ranked.append(RankedUnit(unit, found))
        if sampled:
            one_done()

    def score(r: RankedUnit) -> float | None:
        return None if r.odds is None else criterion(r.odds)

    tried = [r for r in ranked if r.odds is not None]
    tried.sort(key=lambda r: (score(r) is None, -(score(r) or 0.0)))
    untried = [r for r in ranked if r.odds is None]
    best = tried[0] if tried and score(tried[0]) is not None else None
    return tried + untried, best
