"""Exact odds of a session: the simulator's progression solved as a Markov chain.

A run of the strategy is a finite absorbing Markov chain over the states
(balance, last_balance, bet_amount, bet_type, lost_on_even): a bet settled moves a
state on with probability 18/37 (even money won), 24/37 (one of the two
columns won: 12/37 each) or what is left (lost). `solve` gives, from the first
state, the probability of each ending and the distributions of the final
balance and of the number of bets settled.
"""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Callable, Iterable
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any, NamedTuple, Self, TypedDict, Unpack, overload

from . import _exact
from .exact_budget import DEFAULT_MAX_STATES as DEFAULT_MAX_STATES
from .exact_budget import MAX_STATES_LIMIT as MAX_STATES_LIMIT
from .exact_budget import MEMORY_SHARE, MemoryLimit, memory_limit, threads_within_limits
from .jsonable import plain


if TYPE_CHECKING:
    from ._exact import ChainOutcome

# The engine works in whole cents, exact for settings within this magnitude.
SETTING_LIMIT: float = _exact.SETTING_LIMIT

PERCENTILES = (50, 90, 99)

# Percentiles are read off a distribution summed in floats; a cumulative sum
# this close to a level counts as reaching it.
_CDF_SLACK = 1e-12

# Each last balance's block is solved until what it gets wrong is below this
# share of the mass that entered it; the solve reports a bound on the total.
_SETTLE_TOLERANCE = 1e-13
# The accuracy promised for every probability: a solve that cannot vouch for
# it (its residuals add up to more) is an error, not an answer.
_UNSETTLED_LIMIT = 1e-9
# The bet-by-bet push of a last balance's block stops once less than this
# share of what entered it still plays there; what all blocks drop (reported)
# bounds the probability of every number of bets left out.
_DISTRIBUTION_LEFT_BEHIND = 1e-12
# Bounds the bet-by-bet push (state updates in all, about a nanosecond
# each): past it the distribution is an error, never a wait without end.
DISTRIBUTION_WORK_LIMIT = 2e11
# The most threads a solve may be asked to work on.
MAX_THREADS = 64
# The most threads that still pay: past them a large chain is solved no faster,
# or slower, and every thread more holds memory of its own (the README gives the
# timings this count was chosen by).
PAYING_THREADS = 11


class StateBudgetExceeded(RuntimeError):
    """The chain has more reachable states than the budget (or the memory) allows.

    `found`: "counting" (states_seen states were reached), "before_building"
    (a lower bound worked out from the settings alone shows it, at once) or
    "memory" (the block being built would take more than MEMORY_SHARE of
    `memory`, the memory the process may use: exact_budget.memory_limit()).
    """

    def __init__(self, states_seen: int, budget: int, found: str = "counting",
                 memory: MemoryLimit | None = None):
        if found == "memory":
            memory = memory_limit() if memory is None else memory
            message = (f"the exact odds need more memory than {MEMORY_SHARE:.0%} of {memory.source} "
                       f"({MEMORY_SHARE * memory.bytes / 2**30:.2f} GiB); "
                       f"{states_seen:,} states were reached")
        elif found == "before_building":
            message = (f"the exact odds need more than {budget:,} states (max_states), "
                       f"as a bound worked out before building the chain shows")
        else:
            message = (f"the exact odds need more than {budget:,} states (max_states); "
                       f"{states_seen:,} were reached before stopping")
        super().__init__(message)
        self.states_seen = states_seen
        self.budget = budget
        self.found = found


class DistributionWorkExceeded(RuntimeError):
    """The distribution of the number of bets would take more than DISTRIBUTION_WORK_LIMIT
    state updates; the other figures can be had with distribution=False."""


@dataclass(frozen=True)
class ExactOdds:
    base_unit: float
    balance: float
    goal: float
    max_loss: float
    table_limit: float | None
    win_probability: float
    loss_probability: float
    table_limit_probability: float
    expected_profit: float
    profit_std: float
    expected_bets: float  # bets settled per run
    bets_percentiles: dict[int, int]
    bets_distribution: tuple[tuple[int, float], ...]  # (number of bets, probability)
    # The most the distribution of the bets is off, summed over every number
    # of bets: the probability the push left out (no number of bets gets
    # more than its due, rounding aside); None when the distribution is left out.
    bets_distribution_error: float | None
    final_balances: tuple[tuple[float, float], ...]
    expected_wagered: float
    loss_per_wager: float
    states: int

    def as_dict(self) -> dict[str, Any]:
        document: dict[str, Any] = plain(asdict(self))
        return document


def _setting(name: str, value: object) -> float:
    # The chain follows the session's arithmetic on floats (a Decimal or a
    # Fraction would round its stakes otherwise), so it takes what the
    # command line hands the session: ints and floats, kept as they are.
    if isinstance(value, bool) or not isinstance(value, (float, int, numbers.Integral)):
        raise TypeError(f"{name} must be an int or a float, not {type(value).__name__} "
                        f"(the exact odds follow float arithmetic: pass float({name}))")
    x: float = value if type(value) is int or type(value) is float else float(value)
    if not math.isfinite(x):
        raise ValueError(f"{name} must be a finite number, not {value!r}")
    return x


def _money_setting(name: str, value: object) -> float:
    x = _setting(name, value)
    if abs(x) > SETTING_LIMIT:
        raise ValueError(f"{name} {value!r} is beyond what the exact odds can take "
                         f"(at most {SETTING_LIMIT:,.0f} in magnitude)")
    return x


class _RunFields(NamedTuple):
    base_unit: float
    balance: float
    goal: float
    max_loss: float
    table_limit: float | None = None


class RunSettings(_RunFields):
    """The settings of a run, checked once, here: what the command line's setting hands
    the engines, and what solve and states_at_least take (a tuple, so that a sweep's cells
    carry it as they are). Each is an int or a float, as given: the chain follows the
    session's arithmetic on floats, so a Decimal or a Fraction, which would round its
    stakes otherwise, is refused (TypeError), as is a setting that is not finite or is
    beyond SETTING_LIMIT (ValueError); table_limit may be None (no limit)."""

    __slots__ = ()

    def __new__(cls, base_unit: float, balance: float, goal: float, max_loss: float,
                table_limit: float | None = None) -> Self:
        return super().__new__(cls, _money_setting("base_unit", base_unit), _money_setting("balance", balance),
                               _money_setting("goal", goal), _money_setting("max_loss", max_loss),
                               None if table_limit is None else _setting("table_limit", table_limit))

    @classmethod
    def _make(cls, iterable: Iterable[Any]) -> Self:  # type: ignore[override]  # (mypy's own _make)
        # What _replace makes its copy with: checked as any other.
        return cls(*iterable)


def _run_settings(base_unit: object, balance: object, goal: object, max_loss: object,
                  table_limit: object) -> RunSettings:
    # What solve and states_at_least were handed: a RunSettings alone, or its fields.
    given = {"balance": balance, "goal": goal, "max_loss": max_loss}
    if isinstance(base_unit, RunSettings):
        if any(x is not None for x in (*given.values(), table_limit)):
            raise TypeError("a RunSettings is given alone: it holds the balance, goal, max loss and table limit")
        return base_unit
    missing = [name for name, x in given.items() if x is None]
    if missing:
        raise TypeError(f"give a RunSettings, or base_unit, balance, goal and max_loss: {', '.join(missing)}"
                        " missing")
    return RunSettings(base_unit, balance, goal, max_loss, table_limit)  # type: ignore[arg-type]


class SolveOptions(TypedDict, total=False):
    """solve's options, besides the settings: see solve."""

    max_states: int
    distribution: bool
    progress: Callable[[int], object] | None
    threads: int | None
    memory_part: float


@overload
def solve(settings: RunSettings, /, **options: Unpack[SolveOptions]) -> ExactOdds: ...
@overload
def solve(base_unit: float, balance: float, goal: float, max_loss: float, table_limit: float | None = None,
          **options: Unpack[SolveOptions]) -> ExactOdds: ...
def solve(base_unit: RunSettings | float, balance: float | None = None, goal: float | None = None,
          max_loss: float | None = None, table_limit: float | None = None, *,
          max_states: int = DEFAULT_MAX_STATES, distribution: bool = True,
          progress: Callable[[int], object] | None = None, threads: int | None = None,
          memory_part: float = 1.0) -> ExactOdds:
    """The exact odds of a run of the simulator's progression with these settings: a
    RunSettings, or the settings it holds (checked there).

    `table_limit`, when given, ends the run as soon as round(bet_amount / 2, 2)
    exceeds it, as the live session's third stop does. Raises ValueError for
    settings the engine cannot take and StateBudgetExceeded when the chain has
    more than `max_states` reachable states.

    The distribution of the number of bets is pushed forward bet by bet,
    which costs far more than the rest on large chains (its work grows with
    the states and with the length of the runs; several blocks are pushed at
    once on the workers).
    `distribution=False` leaves it out: `bets_distribution` is then empty,
    `bets_percentiles` {} and `bets_distribution_error` None, while `expected_bets`
    stays exact. With it, `bets_distribution_error` bounds the error of the whole
    distribution: each probability is at most its due, and they fall short of
    the true ones by that much at most, in all. A push that would take more
    than DISTRIBUTION_WORK_LIMIT state updates raises DistributionWorkExceeded.

    `progress`, when given, is called now and then (at most every few
    milliseconds) with the number of states done so far: built (a large block
    counts its states as they are reached), or with the distribution pushed; their total
    is `states` of the answer, or of an earlier solve of the same settings.

    `threads`: how many threads the solve may work on, the caller's among
    them (None: as many as suit the machine, at most PAYING_THREADS). The answer is the
    same, to the last bit, whatever the number.

    The chain holds at most MEMORY_SHARE of the memory the process may use
    (exact_budget.memory_limit: the machine's, its cgroup's or its address
    space limit's, whichever is least), on all of its threads together; a chain
    that needs more is refused with StateBudgetExceeded. `memory_part` (at most
    1) is this solve's part of the machine's memory where several processes
    solve at once: a sweep's cells get theirs from exact_sweep.solve_all.
    """
    settings = _run_settings(base_unit, balance, goal, max_loss, table_limit)
    if isinstance(max_states, bool) or not isinstance(max_states, (int, numbers.Integral)):
        raise TypeError(f"max_states must be an int, not {type(max_states).__name__}")
    if not 1 <= max_states <= MAX_STATES_LIMIT:
        raise ValueError(f"max_states must be from 1 to {MAX_STATES_LIMIT}, not {max_states}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, not {type(progress).__name__}")
    if threads is not None:
        if isinstance(threads, bool) or not isinstance(threads, (int, numbers.Integral)):
            raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
        if not 1 <= threads <= MAX_THREADS:
            raise ValueError(f"threads must be from 1 to {MAX_THREADS}, not {threads}")
    if isinstance(memory_part, bool) or not isinstance(memory_part, (float, int)):
        raise TypeError(f"memory_part must be a float, not {type(memory_part).__name__}")
    if not 0 < memory_part <= 1:
        raise ValueError(f"memory_part must be above 0 and at most 1, not {memory_part!r}")
    # Where the address space is limited, the threads' stacks and arenas take
    # their part of it first: fewer threads, the same figures.
    pools = 2 if distribution else 1  # the push has workers of its own
    wanted = _default_threads() if threads is None else int(threads)
    fitting = threads_within_limits(wanted, pools)
    memory = memory_limit(float(memory_part), workers=(fitting - 1) * pools)
    return _odds_from(settings, _native_chain(settings, int(max_states), bool(distribution), progress,
                                              0 if threads is None and fitting == wanted else fitting, memory))


@overload
def states_at_least(settings: RunSettings, /, *, enough: int = MAX_STATES_LIMIT) -> int: ...
@overload
def states_at_least(base_unit: float, balance: float, goal: float, max_loss: float,
                    table_limit: float | None = None, *, enough: int = MAX_STATES_LIMIT) -> int: ...
def states_at_least(base_unit: RunSettings | float, balance: float | None = None, goal: float | None = None,
                    max_loss: float | None = None, table_limit: float | None = None, *,
                    enough: int = MAX_STATES_LIMIT) -> int:
    """A lower bound on the states of solve's chain for these settings, worked out at once
    from the settings alone: solve refuses a chain by it before building anything. It is
    counted up to `enough` and a little beyond, so that anything above `enough` means
    "more than enough"."""
    settings = _run_settings(base_unit, balance, goal, max_loss, table_limit)
    if isinstance(enough, bool) or not isinstance(enough, (int, numbers.Integral)):
        raise TypeError(f"enough must be an int, not {type(enough).__name__}")
    if not 1 <= enough <= MAX_STATES_LIMIT:
        raise ValueError(f"enough must be from 1 to {MAX_STATES_LIMIT}, not {enough}")
    found: int = _exact.states_at_least(*settings, int(enough))
    return found


def _default_threads() -> int:
    # The engine's own choice for threads=None: every core, at most PAYING_THREADS.
    return max(1, min(os.cpu_count() or 1, PAYING_THREADS))


def _native_chain(settings: RunSettings, max_states: int, distribution: bool,
                  progress: Callable[[int], object] | None = None, threads: int = 0,
                  memory: MemoryLimit | None = None) -> ChainOutcome:
    base_unit, balance, goal, max_loss, limit = settings
    memory = memory_limit() if memory is None else memory
    budget = MEMORY_SHARE * memory.bytes
    try:
        raw = _exact.solve(base_unit, balance, goal, max_loss, limit, max_states, _SETTLE_TOLERANCE,
                           _DISTRIBUTION_LEFT_BEHIND if distribution else 0.0, DISTRIBUTION_WORK_LIMIT,
                           max(budget, 1.0), progress, threads)
    except _exact.StateBudgetExceeded as e:
        states_seen, budget_states, found = e.args
        raise StateBudgetExceeded(states_seen, budget_states, found, memory=memory) from None
    except _exact.BetsWorkExceeded:
        raise DistributionWorkExceeded(
            f"the distribution of the number of bets needs more than {DISTRIBUTION_WORK_LIMIT:.3g} state"
            " updates; leave it out (distribution=False) for the other figures") from None
    for left in (raw["unsettled"], raw["still_playing"]):
        if not left <= _UNSETTLED_LIMIT:
            raise RuntimeError(f"the exact solve left {left:.3g} of the probability unsettled")
    return raw


def _odds_from(settings: RunSettings, chain: ChainOutcome) -> ExactOdds:
    """ExactOdds from the engine's raw answer (each final balance once, no probability nought)."""
    win, loss, table = chain["endings"]
    finals = tuple(chain["finals"])
    start = round(settings.balance, 2)
    mass = sum(p for _, p in finals)
    profit = sum(p * (b - start) for b, p in finals) / mass if mass else 0.0
    variance = sum(p * (b - start - profit) ** 2 for b, p in finals) / mass if mass else 0.0
    bets = tuple((n, p) for n, p in enumerate(chain["bets"]) if p > 0)
    wagered = chain["wagered"]
    return ExactOdds(
        base_unit=float(settings.base_unit), balance=float(settings.balance), goal=float(settings.goal),
        max_loss=float(settings.max_loss),
        table_limit=None if settings.table_limit is None else float(settings.table_limit),
        win_probability=win, loss_probability=loss, table_limit_probability=table,
        expected_profit=profit, profit_std=math.sqrt(variance),
        expected_bets=chain["expected_bets"],
        bets_percentiles=_percentiles(bets) if bets else {},
        bets_distribution=bets, bets_distribution_error=chain["still_playing"] if chain["bets"] else None,
        final_balances=finals,
        expected_wagered=wagered,
        loss_per_wager=-profit / wagered if wagered > 0 else math.nan,
        states=chain["states"])


def _percentiles(bets: tuple[tuple[int, float], ...]) -> dict[int, int]:
    found: dict[int, int] = {}
    total = 0.0
    levels = list(PERCENTILES)
    for n, p in bets:
        total += p
        while levels and total >= levels[0] / 100 - _CDF_SLACK:
            found[levels.pop(0)] = n
    for level in levels:  # only when the mass left out is what is missing
        found[level] = bets[-1][0]
    return found
