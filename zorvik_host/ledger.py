"""The table's own account of the player's money: what was laid and paid.

It is kept by the table from the chips it actually took and the payouts it
actually made, never from what the strategy believes, so the two counts can
be set side by side at the end of a session.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .chips import format_cents


@dataclass(frozen=True)
class Entry:
    spin: int  # the spin the money belongs to, counted from 1
    kind: str  # "laid", "undone", "paid"
    field: str
    cents: int


@dataclass(frozen=True)
class Refusal:
    """A chip the table would not take, and why."""

    spin: int
    field: str
    cents: int
    reason: str


@dataclass(frozen=True)
class Shortfall:
    """An amount asked of `find_best_combination` that the chips could not make."""

    spin: int
    asked_cents: int
    composed_cents: int


@dataclass
class Ledger:
    start_cents: int
    laid_cents: int = 0
    undone_cents: int = 0
    paid_cents: int = 0
    entries: list[Entry] = field(default_factory=list)
    refusals: list[Refusal] = field(default_factory=list)
    shortfalls: list[Shortfall] = field(default_factory=list)
    # False: the counts alone, without an entry for each chip and payout (a table
    # that only measures sessions reads nothing else of its ledger).
    noting: bool = True

    @property
    def balance_cents(self) -> int:
        return self.start_cents - self.laid_cents + self.undone_cents + self.paid_cents

    @property
    def balance(self) -> str:
        return format_cents(self.balance_cents)

    def laid_for(self, spin: int) -> int:
        """Cents laid for `spin` and not taken back: the stake on the layout while it is
        the spin being bet on. Safe beside the table's thread: entries are only appended,
        and those of the spin being bet on are the last."""
        cents = 0
        for i in range(len(self.entries) - 1, -1, -1):
            entry = self.entries[i]
            if entry.spin != spin:
                break
            cents += entry.cents if entry.kind == "laid" else -entry.cents if entry.kind == "undone" else 0
        return cents

    @property
    def exact(self) -> bool:
        """Every amount was laid as asked: no refused chip, no shortfall."""
        return not self.refusals and not self.shortfalls

    def lay(self, spin: int, field_name: str, cents: int) -> None:
        self.laid_cents += cents
        if self.noting:
            self.entries.append(Entry(spin, "laid", field_name, cents))

    def undo(self, spin: int, field_name: str, cents: int) -> None:
        self.undone_cents += cents
        if self.noting:
            self.entries.append(Entry(spin, "undone", field_name, cents))

    def pay(self, spin: int, field_name: str, cents: int) -> None:
        self.paid_cents += cents
        if self.noting:
            self.entries.append(Entry(spin, "paid", field_name, cents))

    def refuse(self, spin: int, field_name: str, cents: int, reason: str) -> None:
        self.refusals.append(Refusal(spin, field_name, cents, reason))

    def fall_short(self, spin: int, asked: int, composed: int) -> None:
        self.shortfalls.append(Shortfall(spin, asked, composed))
