"""Chip values per currency, money in cents, and composing amounts from chips.

Money on the table is counted in whole cents (integers), so the table's
ledger never drifts the way sums of binary floats do.
"""

from __future__ import annotations

import decimal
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

# Every currency's amounts go to the cent but the yen's, which has no smaller unit.
_WHOLE_CURRENCIES = frozenset({"JPY"})

# The settings a session starts from when the player names none (base unit, balance,
# goal, max loss, in cents): the same setting in every currency, counted in its chips.
_CENT_DEFAULTS = (100, 10_000, 1_000, 5_000)  # 1, 100, 10, 50: ten of the smallest chip a unit
_WHOLE_DEFAULTS = (10_000, 1_000_000, 100_000, 500_000)  # 100, 10000, 1000, 5000
DEFAULT_SETTINGS: dict[str, tuple[int, int, int, int]] = {
    code: _WHOLE_DEFAULTS if chips is _WHOLE_CHIPS else _CENT_DEFAULTS
    for code, (chips, _) in CURRENCIES.items()}


def default_amounts(currency: str) -> tuple[int | float, ...]:
    """The defaults (base unit, balance, goal, max loss) in `currency`, as the host passes them."""
    return tuple(from_cents(c) for c in DEFAULT_SETTINGS[currency])


def currency_decimals(currency: str) -> int:
    """The decimals of the currency's amounts: 0 for the yen, else 2 (cents)."""
    return 0 if currency in _WHOLE_CURRENCIES else 2


# Money beyond this is no rehearsal of a real table, and a float this large
# no longer holds its cents.
MAX_AMOUNT = 1_000_000_000
_CENT = Decimal("0.01")


def parse_cents(text: str) -> int:
    """An amount as a person types it (`5`, `0.5`, `1.50`, `1e3`), in whole cents.

    The one reading of an amount: ValueError, with a message that names the text,
    for anything but a number of whole cents above 0 and at most MAX_AMOUNT."""
    with decimal.localcontext(decimal.Context(prec=40, traps=[decimal.InvalidOperation])):
        try:
            value = Decimal(text)
        except decimal.InvalidOperation:
            raise ValueError(f"{text!r} is not a number") from None
        if not value.is_finite():
            raise ValueError(f"{text!r} is not a finite number")
        if value <= 0:
            raise ValueError(f"{text} must be above 0")
        if value > MAX_AMOUNT:
            raise ValueError(f"{text} is too large (at most {MAX_AMOUNT})")
        if value < _CENT:
            raise ValueError(f"{text} is less than one cent")
        to_the_cent = value.quantize(_CENT)
        if to_the_cent != value:
            raise ValueError(f"{text} is not a whole number of cents (give at most two decimals)")
        return int(to_the_cent.scaleb(2))


def from_cents(cents: int) -> int | float:
    """An amount as the host passes it to the strategy: an int when whole, else the float
    nearest to the cents (which round(x, 2) keeps as it is)."""
    whole, part = divmod(cents, 100)
    return whole if part == 0 else cents / 100


def format_money(cents: int, currency: str) -> str:
    """An amount with the currency's decimals: 116.00 USD, 1000 JPY."""
    if currency_decimals(currency) == 0 and cents % 100 == 0:
        return str(cents // 100)
    return format_cents(cents)


def format_amount(amount: object, currency: str) -> str:
    """An amount the strategy reports (an int or a float), printed as format_money prints
    it; one finer than a cent (a base unit as the caller gave it) or anything that is not
    an amount of money, as it is, so that the text hides nothing."""
    try:
        cents = to_cents(amount)
    except (TypeError, ValueError, OverflowError):
        return str(amount)
    return format_money(cents, currency) if cents / 100 == amount else str(amount)


# Keeps the planning table small: chip sets whose values lie this far apart
# (counted in their common unit) are refused rather than planned slowly.
_MAX_PLAN_TABLE = 2_000_000


def to_cents(amount: object) -> int:
    """The amount in whole cents, taken to the cent as Python's round(x, 2) does."""
    if type(amount) is int:  # the common kinds first, as the table meets them at every chip
        return amount * 100
    if type(amount) is float and math.isfinite(amount):
        return int(round(round(amount, 2) * 100))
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
