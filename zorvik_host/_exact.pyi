# The exact odds engine's native module; zorvik_host.exact checks the settings
# and is the interface to use.
from collections.abc import Callable
from typing import TypedDict

class StateBudgetExceeded(RuntimeError): ...
class BetsWorkExceeded(RuntimeError): ...

# The largest setting, in magnitude, that the engines take in exact cents.
SETTING_LIMIT: float

class ChainOutcome(TypedDict):
    """What solve answers (it exists only here: at run time, a plain dict)."""

    states: int
    largest_block: int  # the states of the largest block: what memory holds at once
    endings: tuple[float, float, float]  # goal reached, loss limit, table limit
    finals: list[tuple[float, float]]  # (final balance, probability), increasing
    bets: list[float]  # probability by number of bets settled; empty when left out
    expected_bets: float
    wagered: float  # the expected sum of stakes
    unsettled: float  # a bound on the probability the solve got wrong
    still_playing: float  # the probability the bet-by-bet push left out
    held_peak: int  # the most bytes the solve's buffers held at once

def solve(base_unit: float, balance: float, goal: float, max_loss: float, table_limit: float | None,
          max_states: int, tolerance: float, bets_tolerance: float, bets_work_limit: float,
          memory_budget: float, progress: Callable[[int], object] | None, threads: int) -> ChainOutcome: ...
def states_at_least(base_unit: float, balance: float, goal: float, max_loss: float, table_limit: float | None,
                    enough: int) -> int: ...
def half_stake_within(stake: float, table_limit: float) -> bool: ...
