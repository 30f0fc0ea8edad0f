"""What the commands share: the setting their options describe, checked against the
table once, and the data directory."""

from __future__ import annotations

import random
import secrets
from dataclasses import dataclass

from ..admission import Chips, check_session
from ..chips import CURRENCIES
from ..settings import DataDir, default_data_dir
from ..wheel import COLUMN_LIMIT, EVEN_MONEY_LIMIT


def chip_values(args) -> tuple:
    """The chips of the table: the option, else the currency's."""
    return tuple(args.chips if args.chips is not None else CURRENCIES[args.currency][0])


def table_chips(args) -> Chips:
    return Chips.of(chip_values(args), args.currency)


def bankroll(args):
    """The money at the table: the balance unless the user says the account holds more."""
    return args.balance if args.bankroll is None else args.bankroll


def table_limit(args):
    """The column limit the session stops at: the option, else the currency's."""
    if args.table_limit is not None:
        return args.table_limit
    return CURRENCIES[args.currency][1][COLUMN_LIMIT]


@dataclass(frozen=True)
class Setting:
    """The money and the table of one command line, worked out once."""

    base_unit: object  # None for best-unit, which tries several
    balance: object
    goal: object
    max_loss: object
    bankroll: object
    table_limit: object
    currency: str
    chips: tuple | None  # the option; None: the currency's
    limit_given: bool

    @classmethod
    def of(cls, args) -> "Setting":
        return cls(base_unit=getattr(args, "base_unit", None), balance=args.balance, goal=args.goal,
                   max_loss=args.max_loss, bankroll=bankroll(args), table_limit=table_limit(args),
                   currency=args.currency, chips=args.chips, limit_given=args.table_limit is not None)

    def describe(self, unit=None) -> str:
        unit = self.base_unit if unit is None else unit
        return (f"base unit {unit}, balance {self.balance}, goal {self.goal}, max loss {self.max_loss},"
                f" table limit {self.table_limit} ({self.currency})")

    def as_dict(self) -> dict:
        return {"base_unit": self.base_unit, "balance": self.balance, "goal": self.goal,
                "max_loss": self.max_loss, "bankroll": self.bankroll, "table_limit": self.table_limit,
                "currency": self.currency}

    def table_options(self) -> dict:
        """The virtual table's chips and limits (TableConfig options) for this setting."""
        options: dict = {}
        if self.chips is not None:
            options["chips"] = tuple(self.chips)
        if self.limit_given:
            limits = list(CURRENCIES[self.currency][1])
            limits[COLUMN_LIMIT], limits[EVEN_MONEY_LIMIT] = self.table_limit, 2 * self.table_limit
            options["limits"] = tuple(limits)
        return options


def check_setting(args) -> Setting:
    """The setting of the options; refuses (SettingRefused) one the table cannot play,
    before anything is done."""
    setting = Setting.of(args)
    check_session(args.base_unit, balance=args.balance, max_loss=args.max_loss,
                  bankroll=setting.bankroll, chips=table_chips(args), table_limit=setting.table_limit)
    return setting


def data_dir(args) -> DataDir:
    return DataDir(args.data_dir if args.data_dir is not None else default_data_dir())


def seed_draws(seed) -> int:
    """Seeds the strategy's own draws (the shared generator), choosing a seed when none is given."""
    seed = secrets.randbelow(1_000_000) if seed is None else seed
    random.seed(seed)
    return seed
