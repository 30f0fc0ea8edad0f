"""What the commands share: the setting their options describe, built once from the
parsed arguments and checked against the table, and the data directory."""

from __future__ import annotations

import argparse
import random
import secrets
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from ..admission import Chips, check_money, check_session
from ..chips import CURRENCIES
from ..output import Output
from ..settings import DataDir, default_data_dir
from ..wheel import COLUMN_LIMIT, EVEN_MONEY_LIMIT
from .options import Amount


@dataclass(frozen=True)
class Setting:
    """The money and the table of one command line, worked out once."""

    base_unit: Amount | None  # None for best-unit, which tries several
    balance: Amount
    goal: Amount
    max_loss: Amount
    bankroll: Amount  # the money at the table: the balance unless the user says the account holds more
    table_limit: Amount  # the column limit the session stops at: the option, else the currency's
    currency: str
    chips: tuple[Amount, ...] | None  # the option; None: the currency's
    limit_given: bool

    @classmethod
    def of(cls, args: argparse.Namespace) -> Setting:
        limit: Amount = (args.table_limit if args.table_limit is not None
                         else CURRENCIES[args.currency][1][COLUMN_LIMIT])
        return cls(base_unit=getattr(args, "base_unit", None), balance=args.balance, goal=args.goal,
                   max_loss=args.max_loss,
                   bankroll=args.balance if args.bankroll is None else args.bankroll,
                   table_limit=limit, currency=args.currency, chips=args.chips,
                   limit_given=args.table_limit is not None)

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

    def table_chips(self) -> Chips:
        return Chips.of(self.chip_values, self.currency)

    def check_money(self) -> None:
        """Refuses (SettingRefused) a max loss the money at the table does not cover."""
        check_money(balance=self.balance, max_loss=self.max_loss, bankroll=self.bankroll)

    def check(self) -> Setting:
        """This setting; refuses (SettingRefused) one the table cannot play, before anything is done."""
        check_session(self.unit, balance=self.balance, max_loss=self.max_loss, bankroll=self.bankroll,
                      chips=self.table_chips(), table_limit=self.table_limit)
        return self

    def describe(self, unit: Amount | None = None) -> str:
        unit = self.base_unit if unit is None else unit
        return (f"base unit {unit}, balance {self.balance}, goal {self.goal}, max loss {self.max_loss},"
                f" table limit {self.table_limit} ({self.currency})")

    def as_dict(self) -> dict[str, Any]:
        return {"base_unit": self.base_unit, "balance": self.balance, "goal": self.goal,
                "max_loss": self.max_loss, "bankroll": self.bankroll, "table_limit": self.table_limit,
                "currency": self.currency}

    def table_options(self) -> dict[str, Any]:
        """The virtual table's chips and limits (TableConfig options) for this setting."""
        options: dict[str, Any] = {}
        if self.chips is not None:
            options["chips"] = tuple(self.chips)
        if self.limit_given:
            limits: list[Amount] = list(CURRENCIES[self.currency][1])
            limits[COLUMN_LIMIT], limits[EVEN_MONEY_LIMIT] = self.table_limit, 2 * self.table_limit
            options["limits"] = tuple(limits)
        return options


SettingRun = Callable[[Setting, argparse.Namespace, Output], int]
Run = Callable[[argparse.Namespace, Output], int]


def takes_setting(run: SettingRun) -> Run:
    """A command's run that is handed the Setting of its options, built once here."""
    def with_setting(args: argparse.Namespace, out: Output) -> int:
        return run(Setting.of(args), args, out)
    with_setting.__doc__ = run.__doc__
    return with_setting


def data_dir(args: argparse.Namespace) -> DataDir:
    chosen: Path | None = args.data_dir
    return DataDir(chosen if chosen is not None else default_data_dir())


def seed_draws(seed: int | None) -> int:
    """Seeds the strategy's own draws (the shared generator), choosing a seed when none is given."""
    seed = secrets.randbelow(1_000_000) if seed is None else seed
    random.seed(seed)
    return seed
