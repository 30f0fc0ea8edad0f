"""The settings worth playing for a balance: a grid of base units, goals and max
losses solved exactly, and its frontier.

A setting is on the frontier when no other setting of the grid is at least as
good on both win probability and expected profit per session, and better on
one of them: the others give away one of the two for nothing.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Sequence

from . import exact_sweep, sweep
from .admission import Chips, why_unit_not_tried

if TYPE_CHECKING:
    from .exact import ExactOdds

Amount = int | float

SOLVED, REFUSED, OVER_BUDGET = "solved", "refused", "over_budget"


@dataclass(frozen=True)
class PlanCell:
    """One setting of the grid: its exact odds, or why it has none."""

    base_unit: Amount
    goal: Amount
    max_loss: Amount
    status: str  # SOLVED, REFUSED (the table cannot play it) or OVER_BUDGET
    reason: str | None = None  # why it was not solved
    odds: ExactOdds | None = None

    @property
    def key(self) -> tuple[Amount, Amount, Amount]:
        return self.base_unit, self.goal, self.max_loss

    @property
    def figures(self) -> tuple[float, float]:
        """(win probability, expected profit per session) of a solved cell."""
        if self.odds is None:
            raise ValueError(f"the cell {self.key} was not solved")
        return self.odds.win_probability, self.odds.expected_profit

    def as_dict(self) -> dict[str, Any]:
        o = self.odds
        return {"base_unit": self.base_unit, "goal": self.goal, "max_loss": self.max_loss,
                "status": self.status, "reason": self.reason,
                "win_probability": o.win_probability if o else None,
                "expected_profit": o.expected_profit if o else None,
                "expected_bets": o.expected_bets if o else None,
                "states": o.states if o else None}


def beats(a: tuple[float, float], b: tuple[float, float]) -> bool:
    """Whether figures a beat b: at least as good on both, better on one."""
    return a[0] >= b[0] and a[1] >= b[1] and a != b


def frontier(cells: Sequence[PlanCell]) -> list[PlanCell]:
    """The solved cells that no other beats, best win probability first (then the
    higher profit, then in the grid's order)."""
    solved = sorted((c for c in cells if c.status == SOLVED),
                    key=lambda c: (-c.figures[0], -c.figures[1]))
    found: list[PlanCell] = []
    best_profit = -float("inf")  # of the cells with a higher win probability
    k = 0
    while k < len(solved):
        win = solved[k].figures[0]
        same = [c for c in solved[k:] if c.figures[0] == win]
        top = same[0].figures[1]
        if top > best_profit:  # the best of equal win probabilities, each of them
            found.extend(c for c in same if c.figures[1] == top)
            best_profit = top
        k += len(same)
    return found


@dataclass(frozen=True)
class Table:
    """The money and the table every cell of a plan is played with."""

    balance: Amount
    bankroll: Amount  # the money at the table
    chips: Chips
    table_limit: Amount

    def why_refused(self, unit: Amount, goal: Amount, max_loss: Amount) -> str | None:
        """Why the table cannot play a cell (as best-unit says it of a unit), or None."""
        if max_loss > self.bankroll:
            return f"max loss above the money at the table ({self.bankroll})"
        return why_unit_not_tried(unit, balance=self.balance, goal=goal, max_loss=max_loss, chips=self.chips,
                                  table_limit=self.table_limit)


def default_units(chip_values: Sequence[Amount], goals: Sequence[Amount], losses: Sequence[Amount],
                  table: Table) -> tuple[Amount, ...]:
    """The chips that some cell of the grid can play as a base unit."""
    return tuple(u for u in chip_values
                 if any(table.why_refused(u, g, m) is None for g in goals for m in losses))


def solve_grid(units: Sequence[Amount], goals: Sequence[Amount], losses: Sequence[Amount], table: Table, *,
               max_states: int, jobs: int | None = None, extra: Sequence[tuple[Amount, Amount, Amount]] = (),
               on_done: Callable[[int, ExactOdds | sweep.OverBudget | None], None] | None = None,
               scheduler: str | None = None
               ) -> list[PlanCell]:
    """Every cell of units x goals x losses (in that order, base units outermost), then
    the cells of `extra` (unit, goal, max loss), each solved or with its reason.
    `on_done` is told of each cell as it is done: the refused ones first, at once. The
    solves share `jobs` cores here, or go to the Dask scheduler at `scheduler`."""
    keys = [(u, g, m) for u in units for g in goals for m in losses] + list(extra)
    from .exact import RunSettings
    reasons = [table.why_refused(*key) for key in keys]
    playable = [k for k, reason in enumerate(reasons) if reason is None]
    if on_done is not None:
        for k in range(len(keys) - len(playable)):
            on_done(k, None)
    found = dict(zip(playable, exact_sweep.solve_all(
        [RunSettings(u, table.balance, g, m, table.table_limit) for u, g, m in (keys[k] for k in playable)],
        max_states=max_states, jobs=jobs, on_done=on_done, scheduler=scheduler)))
    cells = []
    for k, (key, reason) in enumerate(zip(keys, reasons)):
        answer = found.get(k)
        if reason is not None:
            cells.append(PlanCell(*key, REFUSED, reason))
        elif isinstance(answer, sweep.OverBudget):
            cells.append(PlanCell(*key, OVER_BUDGET, answer.reason))
        else:
            cells.append(PlanCell(*key, SOLVED, odds=answer))
    return cells
