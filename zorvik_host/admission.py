"""Settings a table can play, checked before anything is played or stored.

The strategy takes its settings as given: a loss limit beyond the money at
the table, or a base unit no chip can make, plays a session whose balance
only the strategy believes. The command line refuses such settings first.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

from .chips import format_amount, format_money, planner_for, to_cents
from .errors import UserError


class SettingRefused(UserError, ValueError):
    """A setting the table cannot play; the message names it and its limit."""

    exit_status = 2


@dataclass(frozen=True)
class Chips:
    """The chip values a table offers, in cents, and what they can lay."""

    cents: tuple[int, ...]
    currency: str

    @classmethod
    def of(cls, values: Sequence[float], currency: str) -> Chips:
        chips = cls(tuple(sorted(to_cents(v) for v in values)), currency)
        try:
            planner_for(chips.cents)
        except ValueError:
            raise SettingRefused(f"--chips {chips.describe()} lie too far apart for the table"
                                 " to compose amounts from them") from None
        return chips

    @property
    def smallest(self) -> int:
        return self.cents[0]

    def describe(self) -> str:
        return ", ".join(format_money(c, self.currency) for c in self.cents)

    def why_not_layable(self, unit: float) -> str | None:
        """None when the chips lay `unit` exactly to the cent, else the reason."""
        cents = to_cents(unit)
        if cents < self.smallest:
            return f"below the smallest {self.currency} chip ({format_money(self.smallest, self.currency)})"
        composed, _ = planner_for(self.cents).compose(cents)
        if composed != cents:
            return (f"not a sum of the {self.currency} chips ({self.describe()});"
                    f" the nearest they make below it is {format_money(composed, self.currency)}")
        return None


SEARCH_SKIPS_ABOVE_GOAL = "the strategy's search skips units above the goal"


def above_goal_note(unit: float, goal: float) -> str | None:
    """What odds and play say of a unit that best-unit (the strategy's search) would skip."""
    if unit > goal:
        return (f"Note: the base unit {unit} is above the goal {goal}; {SEARCH_SKIPS_ABOVE_GOAL},"
                " though a session plays it.")
    return None


@dataclass(frozen=True)
class UnitRefused:
    """Why a base unit cannot be played: `reason` as a list of units gives it beside the
    unit, `message` as a refused --base-unit says it."""

    reason: str
    message: str


def unit_refused(unit: float, *, balance: float, max_loss: float, chips: Chips,
                 table_limit: float | None = None, goal: float | None = None) -> UnitRefused | None:
    """The first check of a base unit that fails, in the order they are made, or None.

    The one list of checks of a base unit: `goal`, when given, adds the strategy's
    search's (it skips units above the goal, which a session still plays); the table
    limit's test is the strategy's own (half of the first stake within the limit)."""
    from ._exact import half_stake_within

    def money(amount: object) -> str:
        return format_amount(amount, chips.currency)
    option = f"--base-unit {money(unit)}"
    if unit > balance:
        reason = f"above the balance {money(balance)}"
        return UnitRefused(reason, f"{option} is {reason}")
    if unit > max_loss:
        reason = f"above the max loss {money(max_loss)}"
        return UnitRefused(reason, f"{option} is {reason}: not one bet could be placed")
    if goal is not None and unit > goal:
        reason = f"above the goal {money(goal)}: {SEARCH_SKIPS_ABOVE_GOAL}"
        return UnitRefused(reason, f"{option} is {reason}")
    if table_limit is not None and not half_stake_within(float(unit), float(table_limit)):
        return UnitRefused(f"half of it is above the table limit {money(table_limit)}",
                           f"{option} is too large for the table limit {money(table_limit)}: half of"
                           " the first stake is above it, so not one bet could be placed")
    unlaid = chips.why_not_layable(unit)
    return None if unlaid is None else UnitRefused(unlaid, f"{option} cannot be laid with chips: {unlaid}")


def why_unit_not_tried(unit: float, *, balance: float, goal: float, max_loss: float, chips: Chips,
                       table_limit: float | None = None) -> str | None:
    """Why the strategy's search (best-unit, plan) does not try a base unit, or None."""
    refused = unit_refused(unit, balance=balance, max_loss=max_loss, chips=chips, table_limit=table_limit,
                           goal=goal)
    return None if refused is None else refused.reason


def check_money(*, balance: float, max_loss: float, bankroll: float, currency: str) -> None:
    """A loss limit the money at the table covers (amounts told in `currency`'s decimals)."""
    if max_loss > bankroll:
        source = "the balance" if bankroll == balance else "--bankroll"
        raise SettingRefused(
            f"--max-loss {format_amount(max_loss, currency)} is more than the money at the table"
            f" ({format_amount(bankroll, currency)}, from {source});"
            f" lower it, or give --bankroll if the account holds more")


def check_unit(unit: float, *, balance: float, max_loss: float, chips: Chips,
               table_limit: float | None = None) -> None:
    """A base unit the table's chips lay and the settings leave room for (a session plays
    a unit above the goal)."""
    refused = unit_refused(unit, balance=balance, max_loss=max_loss, chips=chips, table_limit=table_limit)
    if refused is not None:
        raise SettingRefused(refused.message)


def check_session(unit: float, *, balance: float, max_loss: float, bankroll: float, chips: Chips,
                  table_limit: float | None = None) -> None:
    check_money(balance=balance, max_loss=max_loss, bankroll=bankroll, currency=chips.currency)
    check_unit(unit, balance=balance, max_loss=max_loss, chips=chips, table_limit=table_limit)
