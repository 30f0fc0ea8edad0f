"""What the commands share: the table their settings are checked against, and the data directory."""

from __future__ import annotations

import random
import secrets

from .admission import Chips, check_session
from .chips import CURRENCIES
from .settings import DataDir, default_data_dir
from .wheel import COLUMN_LIMIT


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


def check_setting(args) -> None:
    """Refuses (SettingRefused) a setting the table cannot play, before anything is done."""
    check_session(args.base_unit, balance=args.balance, max_loss=args.max_loss,
                  bankroll=bankroll(args), chips=table_chips(args), table_limit=table_limit(args))


def data_dir(args) -> DataDir:
    return DataDir(args.data_dir if args.data_dir is not None else default_data_dir())


def seed_draws(seed) -> int:
    """Seeds the strategy's own draws (the shared generator), choosing a seed when none is given."""
    seed = secrets.randbelow(1_000_000) if seed is None else seed
    random.seed(seed)
    return seed
