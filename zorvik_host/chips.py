"""Chip values per currency, money in cents, and composing amounts from chips.

Money on the table is counted in whole cents (integers), so the table's
ledger never drifts the way sums of binary floats do.
"""

from __future__ import annotations

import math
from collections.abc import Iterable
from decimal import Decimal
from functools import lru_cache
from fractions import Fraction
from math import gcd
from typing import TypeAlias, cast

# An amount of money as the strategy or the user may give it.
Money: TypeAlias = int | float | Fraction | Decimal

# Chip values offered by the virtual table, smallest first, and its limits
# (straight, split, street, corner, six line, column, even money).
_CENT_CHIPS = (0.1, 0.5, 1, 5, 25, 100)
_CENT_LIMITS = (100, 200, 300, 400, 600, 1000, 2000)
_WHOLE_CHIPS = (10, 50, 100, 500, 2500, 10000)
_WHOLE_LIMITS = (10000, 20000, 30000, 40000, 60000, 100000, 200000)

CURRENCIES: dict[str, tuple[tuple[int | float, ...], tuple[int | float, ...]]] = {
    "USD": (_CENT_CHIPS, _CENT_LIMITS),
    "EUR": (_CENT_CHIPS, _CENT_LIMITS),
    "GBP": (_CENT_CHIPS, _CENT_LIMITS),
    "CAD": (_CENT_CHIPS, _CENT_LIMITS),
    "AUD": (_CENT_CHIPS, _CENT_LIMITS),
    "SC": (_CENT_CHIPS, _CENT_LIMITS),  # sweepstakes coins
    "INR": (_WHOLE_CHIPS, _WHOLE_LIMITS),
    "JPY": (_WHOLE_CHIPS, _WHOLE_LIMITS),
}

# Keeps the planning table small: chip sets whose values lie this far apart
# (counted in their common unit) are refused rather than planned slowly.
_MAX_PLAN_TABLE = 2_000_000


def to_cents(amount: object) -> int:
    """The amount in whole cents, taken to the cent as Python's round(x, 2) does."""
    if isinstance(amount, bool) or not isinstance(amount, (int, float, Fraction, Decimal)):
        raise TypeError(f"an amount of money must be a number, not {type(amount).__name__}")
    if isinstance(amount, float) and not math.isfinite(amount):
        raise ValueError(f"an amount of money must be finite, not {amount!r}")
    if isinstance(amount, Decimal) and not amount.is_finite():
        raise ValueError(f"an amount of money must be finite, not {amount!r}")
    # round(x, 2) first, so a float such as 13.33 (stored as 13.329999...)
    # counts as the 1333 cents the strategy meant.
    # (mypy joins round()'s results over the union to `object`: each is the same kind of number.)
    to_the_cent = cast(Money, round(amount, 2))
    return int(round(to_the_cent * 100))


def change_in_cents(amount: object, start: object) -> int | None:
    """`amount - start` in whole cents; None where either is not an amount of money."""
    try:
        return to_cents(amount) - to_cents(start)
    except (TypeError, ValueError, OverflowError):
        return None


def format_cents(cents: int) -> str:
    sign = "-" if cents < 0 else ""
    whole, part = divmod(abs(cents), 100)
    return f"{sign}{whole}.{part:02d}"


class ChipPlanner:
    """Composes amounts from a set of chip values with the fewest chips.

    Rule for amounts the chips cannot make exactly: the plan makes the largest
    amount below the one asked that they can make (never more than asked), with
    the fewest chips for that amount. An amount below the smallest chip gives an
    empty plan.
    """

    def __init__(self, chip_cents: Iterable[int]):
        chips = sorted(set(chip_cents), reverse=True)
        if not chips or chips[-1] <= 0:
            raise ValueError("chip values must be positive")
        self.chips = tuple(chips)  # largest first: the click order of a plan
        self._unit = gcd(*chips)
        units = [c // self._unit for c in chips]
        biggest, smallest = units[0], units[-1]
        # In a plan with the fewest chips, a smaller chip c appears fewer than
        # biggest / gcd(biggest, c) times (that many of them could be swapped
        # for fewer of the biggest). So beyond `self._span` units the biggest
        # chip is always part of the plan, and the table below need not grow.
        small_part = sum((biggest // gcd(biggest, c) - 1) * c for c in units[1:])
        self._span = small_part + biggest
        # Every amount from (smallest - 1)(biggest - 1) units on can be made
        # (the units have no common factor), so only amounts below that can
        # need the "largest amount below" rule.
        every_amount_from = (smallest - 1) * (biggest - 1)
        size = max(self._span, every_amount_from) + 1
        if size > _MAX_PLAN_TABLE:
            raise ValueError(f"chip values {chip_cents!r} lie too far apart to plan with")
        self._units = units
        self._impossible = size + 1
        self._fewest, self._choice = self._plan_table(units, size, self._impossible)

    @staticmethod
    def _plan_table(units: list[int], size: int, impossible: int) -> tuple[list[int], list[int]]:
        fewest = [0] + [impossible] * size
        choice = [-1] * (size + 1)
        for amount in range(1, size + 1):
            best, best_chip = impossible, -1
            for i, chip in enumerate(units):  # largest first: ties keep the larger chip
                if chip <= amount:
                    n = fewest[amount - chip] + 1
                    if n < best:
                        best, best_chip = n, i
            fewest[amount], choice[amount] = best, best_chip
        return fewest, choice

    def compose(self, cents: int) -> tuple[int, dict[int, int]]:
        """(cents composed, {chip in cents: count}) for an amount of `cents` >= 0."""
        if cents < 0:
            raise ValueError("cannot compose a negative amount")
        target = cents // self._unit
        counts = [0] * len(self._units)
        top = len(self._fewest) - 1
        if target > top:
            # Take enough of the biggest chip to bring the rest into the table.
            taken = -(-(target - self._span) // self._units[0])
            counts[0] += taken
            target -= taken * self._units[0]
        else:
            while self._fewest[target] == self._impossible:
                target -= 1
        while target > 0:
            i = self._choice[target]
            counts[i] += 1
            target -= self._units[i]
        plan = {self.chips[i]: n for i, n in enumerate(counts) if n}
        composed = sum(chip * n for chip, n in plan.items())
        return composed, plan


@lru_cache(maxsize=32)
def planner_for(chip_cents: tuple[int, ...]) -> ChipPlanner:
    """One planner per chip set: its table is built once, then only read."""
    return ChipPlanner(chip_cents)
