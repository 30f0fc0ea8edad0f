"""What the commands share: the setting their options describe, built once from the
parsed arguments and checked against the table, and the data directory."""

from __future__ import annotations

import argparse
import random
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable

from ..admission import Chips, SettingRefused, check_money, check_session
from ..chips import (CURRENCIES, DEFAULT_SETTINGS, currency_decimals, format_amount, format_money, from_cents,
                     to_cents)
from ..output import Output
from ..wheel import COLUMN_LIMIT, EVEN_MONEY_LIMIT
from .options import Amount

if TYPE_CHECKING:
    from pathlib import Path

    from ..exact import RunSettings
    from ..host import TableOptions
    from ..settings import DataDir


@dataclass(frozen=True)
class Setting:
    """The money and the table of one command line, worked out once, in whole cents.

    Every amount the command line names is read once, by the options' parser, into
    cents; the amounts the strategy and the engines take (an int when whole, else the
    float of those cents) are made from them here, and nowhere else."""

    currency: str
    base_unit_cents: int | None  # None for best-unit, which tries several
    balance_cents: int
    goal_cents: int
    max_loss_cents: int
    bankroll_cents: int  # the money at the table: the balance unless the user says the account holds more
    table_limit_cents: int  # the column limit the session stops at: the option, else the currency's
    chips_cents: tuple[int, ...] | None  # the option; None: the currency's
    limit_given: bool
    # best-unit's units and map's axes, where the command takes them; None: its default
    units_cents: tuple[int, ...] | None = None
    goals_cents: tuple[int, ...] | None = None
    max_losses_cents: tuple[int, ...] | None = None

    @classmethod
    def of(cls, args: argparse.Namespace) -> Setting:
        """The setting of these options, with the currency's defaults where none is given;
        refuses (SettingRefused) amounts that cannot go together."""
        code: str = args.currency
        unit, balance, goal, max_loss = DEFAULT_SETTINGS[code]
        balance = _given(args, "balance", balance)
        bankroll = _given(args, "bankroll", balance)
        limit = _given(args, "table_limit", to_cents(CURRENCIES[code][1][COLUMN_LIMIT]))
        one_unit = hasattr(args, "base_unit")  # best-unit tries several
        setting = cls(currency=code, base_unit_cents=_given(args, "base_unit", unit) if one_unit else None,
                      balance_cents=balance, goal_cents=_given(args, "goal", goal),
                      max_loss_cents=_given(args, "max_loss", max_loss), bankroll_cents=bankroll,
                      table_limit_cents=limit, chips_cents=args.chips,
                      limit_given=args.table_limit is not None, units_cents=getattr(args, "units", None),
                      goals_cents=getattr(args, "goals", None),
                      max_losses_cents=getattr(args, "max_losses", None))
        setting._check_amounts(args)
        return setting

    def _check_amounts(self, args: argparse.Namespace) -> None:
        if self.bankroll_cents < self.balance_cents:
            raise SettingRefused(f"--bankroll {format_money(self.bankroll_cents, self.currency)} is below"
                                 f" the balance {format_money(self.balance_cents, self.currency)}: the bankroll is the money at"
                                 " the table, the balance and more; give at least the balance")
        if currency_decimals(self.currency) == 0:
            for option, values in _given_amounts(args):
                for cents in values:
                    if cents % 100:
                        raise SettingRefused(f"{option} {from_cents(cents)}: {self.currency} amounts"
                                             " are whole, without decimals")

    @property
    def base_unit(self) -> Amount | None:
        return None if self.base_unit_cents is None else from_cents(self.base_unit_cents)

    @property
    def balance(self) -> Amount:
        return from_cents(self.balance_cents)

    @property
    def goal(self) -> Amount:
        return from_cents(self.goal_cents)

    @property
    def max_loss(self) -> Amount:
        return from_cents(self.max_loss_cents)

    @property
    def bankroll(self) -> Amount:
        return from_cents(self.bankroll_cents)

    @property
    def table_limit(self) -> Amount:
        return from_cents(self.table_limit_cents)

    @property
    def chips(self) -> tuple[Amount, ...] | None:
        return None if self.chips_cents is None else tuple(from_cents(c) for c in self.chips_cents)

    @property
    def units(self) -> tuple[Amount, ...] | None:
        return None if self.units_cents is None else tuple(from_cents(c) for c in self.units_cents)

    @property
    def goals(self) -> tuple[Amount, ...] | None:
        return None if self.goals_cents is None else tuple(from_cents(c) for c in self.goals_cents)

    @property
    def max_losses(self) -> tuple[Amount, ...] | None:
        return None if self.max_losses_cents is None else tuple(from_cents(c) for c in self.max_losses_cents)

    @property
    def unit(self) -> Amount:
        """The one base unit of a command that plays or works out one setting."""
        if self.base_unit is None:
            raise TypeError("this setting names no base unit")
        return self.base_unit

    @property
    def chip_values(self) -> tuple[Amount, ...]:
        """The chips of the table: the option, else the currency's."""
        return tuple(self.chips if self.chips is not None else CURRENCIES[self.currency][0])

    def run_settings(self, base_unit: Amount | None = None) -> RunSettings:
        """What the engines take of this setting (its base unit, or `base_unit` where the
        command tries several): made here once, and handed on as it is."""
        from ..exact import RunSettings
        return RunSettings(self.unit if base_unit is None else base_unit, self.balance, self.goal,
                           self.max_loss, self.table_limit)

    def table_chips(self) -> Chips:
        return Chips.of(self.chip_values, self.currency)

    def check_money(self) -> None:
        """Refuses (SettingRefused) a max loss the money at the table does not cover."""
        check_money(balance=self.balance, max_loss=self.max_loss, bankroll=self.bankroll,
                    currency=self.currency)

    def check(self) -> Setting:
        """This setting; refuses (SettingRefused) one the table cannot play, before anything is done."""
        check_session(self.unit, balance=self.balance, max_loss=self.max_loss, bankroll=self.bankroll,
                      chips=self.table_chips(), table_limit=self.table_limit)
        return self

    def describe(self, unit: Amount | None = None) -> str:
        def money(cents: int) -> str:
            return format_money(cents, self.currency)
        unit_text = format_amount(self.base_unit if unit is None else unit, self.currency)
        return (f"base unit {unit_text}, balance {money(self.balance_cents)}, goal {money(self.goal_cents)},"
                f" max loss {money(self.max_loss_cents)}, table limit {money(self.table_limit_cents)}"
                f" ({self.currency})")

    def as_dict(self) -> dict[str, Any]:
        return {"base_unit": self.base_unit, "balance": self.balance, "goal": self.goal,
                "max_loss": self.max_loss, "bankroll": self.bankroll, "table_limit": self.table_limit,
                "currency": self.currency}

    def table_options(self) -> TableOptions:
        """The virtual table's chips and limits (TableConfig options) for this setting."""
        options: TableOptions = {}
        if self.chips is not None:
            options["chips"] = self.chips
        if self.limit_given:
            limits: list[Amount] = list(CURRENCIES[self.currency][1])
            limits[COLUMN_LIMIT] = self.table_limit
            limits[EVEN_MONEY_LIMIT] = from_cents(2 * self.table_limit_cents)
            options["limits"] = tuple(limits)
        return options


# The amounts a command line may name, by option.
_AMOUNT_OPTIONS = {"base_unit": "--base-unit", "balance": "--balance", "goal": "--goal",
                   "max_loss": "--max-loss", "bankroll": "--bankroll", "table_limit": "--table-limit",
                   "chips": "--chips", "units": "--units", "goals": "--goals", "max_losses": "--max-losses"}


def _given(args: argparse.Namespace, key: str, default: int) -> int:
    value: int | None = getattr(args, key, None)
    return default if value is None else value


def _given_amounts(args: argparse.Namespace) -> list[tuple[str, tuple[int, ...]]]:
    """(option, its amounts in cents) for each amount option given on the command line."""
    found = []
    for key, option in _AMOUNT_OPTIONS.items():
        value = getattr(args, key, None)
        if value is not None:
            found.append((option, value if isinstance(value, tuple) else (value,)))
    return found


SettingRun = Callable[[Setting, argparse.Namespace, Output], int]
Run = Callable[[argparse.Namespace, Output], int]


def takes_setting(run: SettingRun) -> Run:
    """A command's run that is handed the Setting of its options, built once here."""
    def with_setting(args: argparse.Namespace, out: Output) -> int:
        return run(Setting.of(args), args, out)
    with_setting.__doc__ = run.__doc__
    return with_setting


def data_dir(args: argparse.Namespace) -> DataDir:
    from ..settings import DataDir, default_data_dir
    chosen: Path | None = args.data_dir
    return DataDir(chosen if chosen is not None else default_data_dir())


def seed_draws(seed: int | None) -> int:
    """Seeds the strategy's own draws (the shared generator), choosing a seed when none is given."""
    import secrets
    seed = secrets.randbelow(1_000_000) if seed is None else seed
    random.seed(seed)
    return seed
