"""The options the commands share: how their values are read and checked, the
groups of options several commands take, and the parser they are made of."""

from __future__ import annotations

import argparse
import os
import re
import sys
import unicodedata
from typing import TYPE_CHECKING, Any, Callable, Protocol

from ..chips import CURRENCIES, DEFAULT_SETTINGS, parse_cents
from ..host import PlaySettings

if TYPE_CHECKING:
    from pathlib import Path

PROG = "zorvik"
DEFAULTS = PlaySettings()
# An amount of money as the host passes it: an int when whole, else a float.
Amount = int | float
MAX_NAME = 100


# -- option values -----------------------------------------------------------

def amount(text: str) -> int:
    """A money amount, in whole cents: the one reading of every amount of every command."""
    try:
        return parse_cents(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def amounts(text: str) -> tuple[int, ...]:
    """A list of amounts, in whole cents, each named once."""
    parts = [p.strip() for p in text.split(",")]
    if not all(parts):
        raise argparse.ArgumentTypeError(f"{text!r}: give values separated by commas, e.g. 0.5,1,5")
    values = tuple(amount(p) for p in parts)
    if len(set(values)) != len(values):
        raise argparse.ArgumentTypeError(f"{text!r} names a value twice")
    return values


def whole(low: int, high: int | None = None) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low or (high is not None and value > high):
            bound = f"from {low} to {high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{value} is out of range (must be {bound})")
        return value
    return parse


def currency(text: str) -> str:
    code = text.strip().upper()
    if code not in CURRENCIES:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a currency of the virtual table (choose from {', '.join(sorted(CURRENCIES))})")
    return code


def mail_address(text: str) -> str:
    from ..mail import MailError, parse_address
    try:
        parse_address(text, "recipient")
    except MailError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text.strip()


# Bidirectional embeddings, overrides and isolates: they turn the text that
# follows them around wherever the name is shown (summary, mail, history).
_BIDI_CONTROLS = frozenset("\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def name(text: str) -> str:
    """A casino or table name: text that every place it goes (the store, the
    mail, the curve's title, the terminal) takes as it is."""
    if not text.strip():
        raise argparse.ArgumentTypeError("may not be empty")
    for c in text:
        kind = unicodedata.category(c)
        if kind == "Cs":  # a byte of the command line that is not UTF-8 text
            raise argparse.ArgumentTypeError(f"{text!r} holds a byte that is not UTF-8 text")
        if kind in ("Cc", "Zl", "Zp"):  # C0 and C1 controls, DEL, line and paragraph breaks
            raise argparse.ArgumentTypeError(f"{text!r} holds a line break or another control character")
        if c in _BIDI_CONTROLS:
            raise argparse.ArgumentTypeError(f"{text!r} holds a control of the text's direction")
    if len(text) > MAX_NAME:
        raise argparse.ArgumentTypeError(f"may be at most {MAX_NAME} characters long")
    return text


def directory(text: str) -> Path:
    from pathlib import Path
    if not text.strip():
        raise argparse.ArgumentTypeError("may not be empty (give a directory, e.g. ~/.zorvik)")
    return Path(text).expanduser()


# -- the parser --------------------------------------------------------------

class CommandParser(argparse.ArgumentParser):
    """A parser that takes options only as spelt in full (`--goal`, never `--go`),
    as do the parsers of its commands, which are made of its class.

    It keeps the names of its options that take one value: a value that looks
    like a negative number (`--units -1,2`) is joined to them before parsing
    (see `join_negative_values`)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)
        self.value_options: set[str] = set()

    def add_argument(self, *args: Any, **kwargs: Any) -> argparse.Action:
        return self.takes_value(super().add_argument(*args, **kwargs))

    def takes_value(self, action: argparse.Action) -> argparse.Action:
        """Notes `action` if it is an option of one value; an option added to a group
        of this parser (`add_mutually_exclusive_group`) is passed here by its adder."""
        if action.option_strings and action.nargs is None:
            self.value_options.update(action.option_strings)
        return action


class Commands(Protocol):
    """The commands of the `zorvik` parser, as `add_subparsers` gives them."""

    def add_parser(self, name: str, **kwargs: Any) -> CommandParser: ...


_NEGATIVE_VALUE = re.compile(r"^-\.?\d")


def join_negative_values(value_options: set[str], argv: list[str]) -> list[str]:
    """`--units -1,2` as `--units=-1,2`: argparse would take "-1,2" for an option,
    so the value reaches its check and gets the same message either way."""
    joined: list[str] = []
    for token in argv:
        if joined and joined[-1] in value_options and _NEGATIVE_VALUE.match(token):
            joined[-1] = f"{joined[-1]}={token}"
        else:
            joined.append(token)
    return joined


# -- options several commands take -------------------------------------------

def _by_currency() -> str:
    """Where the money defaults differ from the default currency's: the same setting, counted
    in the chips of each currency."""
    ours = DEFAULT_SETTINGS[DEFAULTS.currency]
    others: dict[int, list[str]] = {}
    for code, theirs in sorted(DEFAULT_SETTINGS.items()):
        if theirs != ours:
            others.setdefault(theirs[0] // ours[0], []).append(code)
    return "; ".join(f"in {' and '.join(codes)}, {factor} times as much" for factor, codes in others.items())


BY_CURRENCY = _by_currency()


def add_base_unit(p: CommandParser, what: str) -> None:
    p.add_argument("--base-unit", type=amount, default=None, metavar="AMOUNT",
                   help=f"{what} (default: {DEFAULTS.base_unit}; {BY_CURRENCY})")


def add_money_options(p: CommandParser) -> None:
    p.add_argument("--balance", "--initial-balance", dest="balance", type=amount,
                   default=None, metavar="AMOUNT",
                   help=f"the strategy's balance at the start (default: {DEFAULTS.initial_balance};"
                        f" {BY_CURRENCY})")
    p.add_argument("--goal", type=amount, default=None, metavar="AMOUNT",
                   help=f"profit at which the session stops (default: {DEFAULTS.goal}; {BY_CURRENCY})")
    p.add_argument("--max-loss", type=amount, default=None, metavar="AMOUNT",
                   help="loss at which the session stops; at most the money at the table"
                        f" (default: {DEFAULTS.max_loss}; {BY_CURRENCY})")
    p.add_argument("--bankroll", type=amount, default=None, metavar="AMOUNT",
                   help="the money at the table, when the account holds more than the balance;"
                        " at least the balance (default: the balance)")


def add_table_options(p: CommandParser, *, names: bool = True,
                      chips_help: str = "chip values the table offers, e.g. 0.5,1,5,25"
                                        " (default: the currency's)") -> None:
    if names:
        p.add_argument("--casino", type=name, default=DEFAULTS.casino,
                       help="casino name; 'Stake_us' plays that casino's table variant (default: %(default)s)")
        p.add_argument("--table", type=name, default=DEFAULTS.table, help="table name (default: %(default)s)")
    p.add_argument("--currency", type=currency, default=DEFAULTS.currency,
                   help=f"table currency: {', '.join(sorted(CURRENCIES))} (default: %(default)s)")
    p.add_argument("--chips", type=amounts, default=None, metavar="LIST", help=chips_help)


def add_table_limit(p: CommandParser) -> None:
    p.add_argument("--table-limit", type=amount, default=None, metavar="AMOUNT",
                   help="the table's column limit; even-money fields take twice as much"
                        " (default: the currency's, 1000 in USD)")


def add_data_dir(p: CommandParser, what: str = "sessions, mails and curves") -> None:
    from ..settings import DATA_DIR_VARIABLE
    p.add_argument("--data-dir", type=directory, default=None, metavar="DIR",
                   help=f"where {what} are kept (default: ${DATA_DIR_VARIABLE}, else ~/.zorvik)")


def add_json(p: CommandParser) -> None:
    p.add_argument("--json", action="store_true",
                   help="print one JSON document on standard output, and nothing else there")


def add_exact_options(p: CommandParser) -> None:
    from ..exact_budget import DEFAULT_MAX_STATES, MAX_STATES_LIMIT, MEMORY_SHARE
    p.add_argument("--max-states", type=whole(1, MAX_STATES_LIMIT), default=None, metavar="N",
                   help="the exact engine's state budget; above it, or above"
                        f" {MEMORY_SHARE * 100:.0f}%% of the memory this process may use, the odds are sampled"
                        f" (default: {DEFAULT_MAX_STATES:,}; at most {MAX_STATES_LIMIT:,})")


def jobs(text: str) -> int:
    """--jobs: at least 1; more than the cores here counts as every core, and says so."""
    from ..sweep import usable_jobs
    asked = whole(1)(text)
    cores = usable_jobs(asked)
    if cores < asked:
        print(f"{PROG}: --jobs {asked} is more than the {cores} cores here: using {cores}", file=sys.stderr)
    return cores


def add_jobs(p: CommandParser) -> None:
    p.add_argument("--jobs", type=jobs, default=None, metavar="N",
                   help="cores the exact solves share: a process per solve, and the cores left over as"
                        " threads of each (default: every core, also the most it takes; 1: one by one"
                        " on one core)")
    # The environment's address is read when the parser is made, so a test (or a shell
    # script) can set it per command.
    p.add_argument("--scheduler", default=os.environ.get("ZORVIK_SCHEDULER") or None, metavar="ADDRESS",
                   help="solve on the workers of the Dask cluster whose scheduler is at ADDRESS (e.g."
                        " tcp://10.0.0.5:8786 or tls://...; default: $ZORVIK_SCHEDULER) instead of"
                        " this machine's cores; needs the cluster extra (pip install 'zorvik[cluster]')")


def add_one_setting(p: CommandParser) -> None:
    """The options of one setting to work out the odds of (odds, map)."""
    add_base_unit(p, "first stake")
    add_money_options(p)
    add_table_options(p, names=False, chips_help="chip values the base unit must be laid with"
                                                 " (default: the currency's)")
    add_table_limit(p)
