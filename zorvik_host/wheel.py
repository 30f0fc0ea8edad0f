"""The wheel and the bet fields of a single-zero roulette table.

The table keeps its own copy of the number sets rather than asking the
strategy module, so that a fault in the strategy's rules cannot hide behind
the same fault in the table that checks it.
"""

from __future__ import annotations

import random
from collections.abc import Iterable

POCKETS = 37  # 0 to 36, a single zero

RED = frozenset({1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36})
BLACK = frozenset(range(1, 37)) - RED


class Field:
    """A place on the layout where chips are laid, and what it pays."""

    __slots__ = ("name", "numbers", "odds", "limit_index")

    def __init__(self, name: str, numbers: Iterable[int], odds: int, limit_index: int):
        self.name = name
        self.numbers = frozenset(numbers)
        self.odds = odds  # winnings per unit staked; the stake comes back too
        self.limit_index = limit_index  # which entry of the table limits applies

    def wins(self, number: int) -> bool:
        return number in self.numbers

    def __repr__(self) -> str:
        return f"Field({self.name!r})"


# Positions in the table-limit list (`max_bets`): inside bets first, then the
# outside bets. The strategy reads index 5, the column limit.
LIMIT_NAMES = ("straight", "split", "street", "corner", "six line", "column", "even money")
COLUMN_LIMIT = 5
EVEN_MONEY_LIMIT = 6

FIELDS: dict[str, Field] = {
    f.name: f
    for f in (
        Field("red", RED, 1, EVEN_MONEY_LIMIT),
        Field("black", BLACK, 1, EVEN_MONEY_LIMIT),
        Field("even", range(2, 37, 2), 1, EVEN_MONEY_LIMIT),
        Field("odd", range(1, 36, 2), 1, EVEN_MONEY_LIMIT),
        Field("first_half", range(1, 19), 1, EVEN_MONEY_LIMIT),
        Field("second_half", range(19, 37), 1, EVEN_MONEY_LIMIT),
        Field("column_1", range(1, 37, 3), 2, COLUMN_LIMIT),
        Field("column_2", range(2, 37, 3), 2, COLUMN_LIMIT),
        Field("column_3", range(3, 37, 3), 2, COLUMN_LIMIT),
    )
}


class Wheel:
    """A fair single-zero wheel with a generator of its own.

    The strategy draws from Python's shared `random` generator; the wheel
    never touches it, so seeding one does not steer the other.
    """

    def __init__(self, seed: int | str | None = None):
        self.seed = seed
        # A string seed is hashed into the whole Mersenne Twister state, so
        # the wheel's stream differs from the shared generator's even when
        # both are seeded from the same user-given number.
        self._rng = random.Random(None if seed is None else f"zorvik-wheel:{seed}")

    def spin(self) -> int:
        return self._rng.randrange(POCKETS)
