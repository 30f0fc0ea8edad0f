"""How many spins of the wheel a session takes at the table, beside the bets it settles.

The exact chain counts bets. At the table the wheel also turns while the scan
waits for an even-money option that lost on each of the three latest spins:
at the start, after every reset and after every third loss. How long a scan
waits hangs on the results that came before it (a rescan starts from the
results the bets just left, a fresh table from the three it shows), which
the chain does not follow. So the waits are measured: sessions of the
strategy itself are played on virtual tables at full speed, exactly as
`zorvik play` plays them, and their spins are set beside their bets. The
mean is a regression estimate on the bets, whose exact mean is known, which
takes out most of the sampling noise of long and short sessions.
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import math
import random
from dataclasses import dataclass
from typing import Any, Callable

from .binding import zorvik_on
from .clock import VirtualClock
from .chips import Money
from .host import PlaySettings, TableOptions
from .table import TableConfig, VirtualTable, crandel_module

# Sessions are played until about this many spins have been seen, within the
# bounds below, so that measuring them takes little time beside the exact odds
# (the README gives the time at the defaults).
SPINS_TO_PLAY = 5000
MIN_SESSIONS = 40
MAX_SESSIONS = 400
# ...and never many more spins than this, however long the sessions, so that
# the measure stays within seconds: then fewer sessions, each of them many scans long.
MAX_SPINS_TO_PLAY = 300_000
FEWEST_SESSIONS = 5
# Scan waits a bet brings, roughly, to size the sample before it is played.
_WAITS_PER_BET = 0.6
DEFAULT_SEED = 20_240_325  # the same setting gives the same estimate unless a seed is asked


@dataclass(frozen=True)
class PlayedSession:
    spins: int  # spins of the wheel at the table
    bets: int  # bets the strategy settled


@dataclass(frozen=True)
class TableSpins:
    """The expected spins of a session at the table, estimated from played sessions."""

    expected_spins: float
    standard_error: float
    expected_bets: float  # exact, from the chain
    sessions: int

    @property
    def scan_waits(self) -> float:
        """Spins the wheel turns while no bet is on, per session."""
        return self.expected_spins - self.expected_bets

    def as_dict(self) -> dict[str, Any]:
        return {"measured_by": "played sessions", "sessions_played": self.sessions,
                "standard_error": self.standard_error, "scan_wait_spins": self.scan_waits}


def sessions_for(expected_bets: float) -> int:
    """How many sessions to play for a setting whose sessions settle `expected_bets` bets."""
    per_session = max(1.0, expected_bets * (1 + _WAITS_PER_BET))
    count = max(MIN_SESSIONS, min(MAX_SESSIONS, math.ceil(SPINS_TO_PLAY / per_session)))
    return max(FEWEST_SESSIONS, min(count, math.floor(MAX_SPINS_TO_PLAY / per_session)))


def play_session(settings: PlaySettings, seed: int, table_options: TableOptions,
                 bankroll: Money) -> PlayedSession:
    """One session on a fresh table, as `zorvik play --seed seed` plays it, with nothing stored,
    mailed or noted beyond the counts it is played for."""
    random.seed(seed)
    clock = VirtualClock()
    table = VirtualTable(TableConfig(casino=settings.casino, table=settings.table,
                                     currency=settings.currency, bankroll=bankroll, seed=seed,
                                     **table_options), clock, measuring=True)
    with contextlib.redirect_stdout(io.StringIO()), \
            zorvik_on(crandel_module(table), None, clock) as zorvik:
        zorvik.Zorvik_Strategy(*settings.arguments())
    return PlayedSession(spins=len(table.spins), bets=settled_bets(table))


def settled_bets(table: VirtualTable) -> int:
    """The bets the strategy settled: its curve's last x value, else the spins a stake lay on."""
    if table.balance_lists and table.balance_lists[0]:
        last = table.balance_lists[0][-1]
        return int(last) if isinstance(last, (int, float)) else int(str(last))
    return sum(1 for spin in table.spins if spin.staked_cents > 0)


def estimate(settings: PlaySettings, expected_bets: float, *, table_options: TableOptions | None = None,
             bankroll: Money | None = None, seed: int | None = None, sessions: int | None = None,
             progress: Callable[[int], None] | None = None) -> TableSpins:
    """The expected spins at the table for `settings`, whose exact expected bets are given.

    Python's shared generator is left as it was found.
    """
    count = sessions_for(expected_bets) if sessions is None else sessions
    quiet = dataclasses.replace(settings, live_stats=False)
    money = settings.initial_balance if bankroll is None else bankroll
    draw = random.Random(DEFAULT_SEED if seed is None else seed)
    saved = random.getstate()
    played = []
    try:
        for done in range(1, count + 1):
            played.append(play_session(quiet, draw.randrange(2**31), table_options or {}, money))
            if progress is not None:
                progress(done)
    finally:
        random.setstate(saved)
    return regression_estimate(played, expected_bets)


def regression_estimate(played: list[PlayedSession], expected_bets: float) -> TableSpins:
    """Mean spins, corrected by how far the sample's bets fall from their exact mean."""
    n = len(played)
    spins = [p.spins for p in played]
    bets = [p.bets for p in played]
    mean_spins, mean_bets = sum(spins) / n, sum(bets) / n
    var_bets = sum((b - mean_bets) ** 2 for b in bets) / (n - 1) if n > 1 else 0.0
    slope = (sum((b - mean_bets) * (s - mean_spins) for b, s in zip(bets, spins)) / (n - 1) / var_bets
             if var_bets > 0 else 0.0)
    residuals = [s - slope * b for s, b in zip(spins, bets)]
    mean_residual = sum(residuals) / n
    spread = sum((r - mean_residual) ** 2 for r in residuals) / (n - 1) if n > 1 else 0.0
    expected = mean_spins + slope * (expected_bets - mean_bets)
    return TableSpins(expected_spins=max(expected, expected_bets), standard_error=math.sqrt(spread / n),
                      expected_bets=expected_bets, sessions=n)
