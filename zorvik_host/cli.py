"""The `zorvik` command: rehearse a session, know the odds, install.

    zorvik play         a live session on the virtual table
    zorvik odds         the exact odds of a setting
    zorvik best-unit    the base unit with the best odds
    zorvik map          heat maps of the odds over goals and max losses
    zorvik history      past sessions
    zorvik install PAGE list the strategy in a host page
    zorvik deploy DIR   copy the modules into a host's folder and list the strategy
"""

from __future__ import annotations

import argparse
import math
import os
import re
import sqlite3
import sys
from pathlib import Path

from . import __version__, deploy, page_install
from .admission import SettingRefused
from .binding import StrategyMissing
from .chips import CURRENCIES, to_cents
from .mail import SECURITY_MODES, MailError, parse_address
from .output import Output, dump_json, strategy_prints_to_stderr
from .rehearsal import PlaySettings
from .settings import DATA_DIR_VARIABLE
from .store import StoreError
from .table import TableError

PROG = "zorvik"
DEFAULTS = PlaySettings()
MAX_ESTIMATES = 10_000
# Money beyond this is no rehearsal of a real table, and a float this large
# no longer holds its cents.
MAX_AMOUNT = 1_000_000_000
SPEED_RANGE = (0.01, 1_000_000)  # virtual seconds per real second
MAX_NAME = 100


# -- option values -----------------------------------------------------------

def amount(text: str):
    """A money amount as the host would pass it: an int when whole, else a float."""
    try:
        value = int(text)
    except ValueError:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"{text!r} is not a finite number") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text} must be above 0")
    if value > MAX_AMOUNT:
        raise argparse.ArgumentTypeError(f"{text} is too large (at most {MAX_AMOUNT})")
    return value


def stake(text: str):
    value = amount(text)
    if to_cents(value) <= 0:
        raise argparse.ArgumentTypeError(f"{text} is less than one cent")
    return value


def amounts(text: str) -> tuple:
    parts = [p.strip() for p in text.split(",")]
    if not all(parts):
        raise argparse.ArgumentTypeError(f"{text!r}: give values separated by commas, e.g. 0.5,1,5")
    values = tuple(stake(p) for p in parts)
    if len({to_cents(v) for v in values}) != len(values):
        raise argparse.ArgumentTypeError(f"{text!r} names a value twice")
    return values


def whole(low: int, high: int | None = None):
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


def speed(text: str) -> float | None:
    if text.strip().lower() == "max":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a speed (a number, or 'max')") from None
    low, high = SPEED_RANGE
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("the speed must be above 0")
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"the speed must be from {low:g} to {high:g}"
                                         " virtual seconds per real second (or 'max')")
    return value


def mail_address(text: str) -> str:
    try:
        parse_address(text, "recipient")
    except MailError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text.strip()


def name(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("may not be empty")
    if any(ord(c) < 32 or ord(c) == 127 for c in text):
        raise argparse.ArgumentTypeError(f"{text!r} holds a line break or another control character")
    if len(text) > MAX_NAME:
        raise argparse.ArgumentTypeError(f"may be at most {MAX_NAME} characters long")
    return text


def directory(text: str) -> Path:
    if not text.strip():
        raise argparse.ArgumentTypeError("may not be empty (give a directory, e.g. ~/.zorvik)")
    return Path(text).expanduser()


# -- the parser --------------------------------------------------------------

def _add_money_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--balance", "--initial-balance", dest="balance", type=amount,
                   default=DEFAULTS.initial_balance, metavar="AMOUNT",
                   help="the strategy's balance at the start (default: %(default)s)")
    p.add_argument("--goal", type=amount, default=DEFAULTS.goal, metavar="AMOUNT",
                   help="profit at which the session stops (default: %(default)s)")
    p.add_argument("--max-loss", type=amount, default=DEFAULTS.max_loss, metavar="AMOUNT",
                   help="loss at which the session stops; at most the money at the table"
                        " (default: %(default)s)")
    p.add_argument("--bankroll", type=amount, default=None, metavar="AMOUNT",
                   help="the money at the table, when the account holds more than the balance"
                        " (default: the balance)")


def _add_table_options(p: argparse.ArgumentParser, *, names: bool = True,
                       chips_help: str = "chip values the table offers, e.g. 0.5,1,5,25"
                                         " (default: the currency's)") -> None:
    if names:
        p.add_argument("--casino", type=name, default=DEFAULTS.casino,
                       help="casino name; 'Stake_us' plays that casino's table variant (default: %(default)s)")
        p.add_argument("--table", type=name, default=DEFAULTS.table, help="table name (default: %(default)s)")
    p.add_argument("--currency", type=currency, default=DEFAULTS.currency,
                   help=f"table currency: {', '.join(sorted(CURRENCIES))} (default: %(default)s)")
    p.add_argument("--chips", type=amounts, default=None, metavar="LIST", help=chips_help)


def _add_table_limit(p: argparse.ArgumentParser) -> None:
    p.add_argument("--table-limit", type=amount, default=None, metavar="AMOUNT",
                   help="the table's column limit; even-money fields take twice as much"
                        " (default: the currency's, 1000 in USD)")


def _add_data_dir(p: argparse.ArgumentParser, what: str = "sessions, mails and curves") -> None:
    p.add_argument("--data-dir", type=directory, default=None, metavar="DIR",
                   help=f"where {what} are kept (default: ${DATA_DIR_VARIABLE}, else ~/.zorvik)")


def _add_json(p: argparse.ArgumentParser) -> None:
    p.add_argument("--json", action="store_true",
                   help="print one JSON document on standard output, and nothing else there")


def _add_exact_options(p: argparse.ArgumentParser) -> None:
    from .exact_budget import DEFAULT_MAX_STATES, MAX_STATES_LIMIT, MEMORY_SHARE
    p.add_argument("--max-states", type=whole(1, MAX_STATES_LIMIT), default=None, metavar="N",
                   help="the exact engine's state budget; above it, or above"
                        f" {MEMORY_SHARE * 100:.0f}%% of this machine's memory, the odds are sampled"
                        f" (default: {DEFAULT_MAX_STATES:,}; at most {MAX_STATES_LIMIT:,})")


def _add_one_setting(p: argparse.ArgumentParser) -> None:
    """The options of one setting to work out the odds of (odds, map)."""
    p.add_argument("--base-unit", type=stake, default=DEFAULTS.base_unit, metavar="AMOUNT",
                   help="first stake (default: %(default)s)")
    _add_money_options(p)
    _add_table_options(p, names=False, chips_help="chip values the base unit must be laid with"
                                                  " (default: the currency's)")
    _add_table_limit(p)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Rehearse the Zorvik roulette strategy on a virtual table, "
                               "know its exact odds, and list it in the host's page.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    from . import cli_history, cli_odds, cli_play

    p = commands.add_parser(
        "play", help="play a live session on the virtual table",
        description="Play one session of Zorvik_Strategy on the virtual table, then store its "
                    "record, draw its curve and mail its report. Settings the table cannot play "
                    "(a max loss above the money at the table, a base unit above the balance or "
                    "the max loss, or one its chips cannot lay) are refused before the first spin. "
                    "After the session the strategy's balance is checked against the table's "
                    "ledger: where they differ the summary says so first and the command exits 1.")
    _add_table_options(p)
    p.add_argument("--base-unit", type=stake, default=DEFAULTS.base_unit, metavar="AMOUNT",
                   help="first stake, and the step after each loss (default: %(default)s)")
    _add_money_options(p)
    p.add_argument("--email", type=mail_address, default=DEFAULTS.to_addr, metavar="ADDRESS",
                   help="where the report goes (default: %(default)s)")
    p.add_argument("--seed", type=whole(0), default=None,
                   help="seed for the wheel and the strategy's draws, to replay a session")
    pace = p.add_mutually_exclusive_group()
    pace.add_argument("--speed", type=speed, default=None, metavar="FACTOR",
                      help=f"virtual seconds per real second ({SPEED_RANGE[0]:g} to {SPEED_RANGE[1]:g}),"
                           " or 'max' to wait for nothing (default: max)")
    pace.add_argument("--realtime", action="store_true", help="wait every wait for real")
    p.add_argument("--no-window", dest="window", action="store_false",
                   help="play without the live window (the curve is still drawn from the record)")
    p.add_argument("--light", type=whole(0, 1000), default=0, metavar="N",
                   help="the table shows its light theme for the first N light checks, and its "
                        "wheel goes on spinning meanwhile (one round per check), so the session "
                        "starts later, on other results (default: 0)")
    _add_table_limit(p)
    _add_data_dir(p)
    p.add_argument("--smtp-host", default=None, metavar="HOST",
                   help="send the report over SMTP (also $ZORVIK_SMTP_HOST); else it goes to the outbox")
    p.add_argument("--smtp-port", type=whole(1, 65535), default=None, metavar="PORT")
    p.add_argument("--smtp-user", default=None, metavar="USER",
                   help="log in as USER; the password is read from $ZORVIK_SMTP_PASSWORD only")
    p.add_argument("--smtp-security", choices=SECURITY_MODES, default=None,
                   help="starttls (default), ssl, or none (only without a login)")
    p.add_argument("--quiet", action="store_true", help="no progress display")
    _add_json(p)
    p.set_defaults(handler=cli_play.cmd_play, parser=p)

    p = commands.add_parser(
        "odds", help="the exact odds of a setting",
        description="The whole outcome of a session with these settings, computed exactly: the "
                    "probability of each ending, the expected profit per session and per hour at "
                    "the virtual table's pace, its spread, the spins and the session time. "
                    "--sampled gives the strategy's own estimate from 1000 simulated runs instead, "
                    "with its 95% interval; so does a setting too large for the exact engine, "
                    "and the command says so.")
    _add_one_setting(p)
    p.add_argument("--sampled", action="store_true",
                   help="estimate from simulated runs instead of the exact figures")
    p.add_argument("--runs", type=whole(1, MAX_ESTIMATES), default=1, metavar="N",
                   help="repeat the 1000-run estimate N times for a tighter interval; more than 1"
                        " means --sampled (default: 1)")
    p.add_argument("--seed", type=whole(0), default=None, help="seed the draws, to repeat an estimate")
    p.add_argument("--spins", action="store_true",
                   help="include the distribution of the number of spins (its 90th percentile)"
                        " even on a large chain, where it takes seconds to a minute")
    p.add_argument("--plot", action="store_true",
                   help="draw the distributions of the final balance and of the session length"
                        " to a PNG file in the data directory's plots/")
    _add_data_dir(p, "pictures")
    _add_exact_options(p)
    _add_json(p)
    p.set_defaults(handler=cli_odds.cmd_odds, parser=p)

    p = commands.add_parser(
        "best-unit", help="find the base unit with the best odds",
        description="Rank the base units by their exact win probability, with the expected "
                    "profit of each beside it. Only units the table's chips can lay, and that "
                    "the balance, the goal and the max loss leave room for, are tried; the others "
                    "are listed with the reason.")
    _add_table_options(p)
    _add_money_options(p)
    p.add_argument("--units", type=amounts, default=None, metavar="LIST",
                   help="base units to compare, e.g. 0.5,1,2,5 (default: the table's chips)")
    _add_table_limit(p)
    p.add_argument("--sampled", action="store_true",
                   help="rank by the strategy's 1000-run estimates instead of the exact figures")
    p.add_argument("--seed", type=whole(0), default=None, help="seed the draws, to repeat a search")
    _add_exact_options(p)
    _add_json(p)
    p.set_defaults(handler=cli_odds.cmd_best_unit, parser=p)

    p = commands.add_parser(
        "map", help="heat maps of the odds over goals and max losses",
        description="Draw two PNG heat maps for one base unit and balance: the exact win "
                    "probability, and the expected profit per session, over a grid of goals "
                    "and max losses, with the given setting marked. Grid points the table "
                    "cannot play (a max loss above the money at the table) are left blank.")
    _add_one_setting(p)
    p.add_argument("--goals", type=amounts, default=None, metavar="LIST",
                   help="the goals of the grid (default: ten steps up to twice the goal)")
    p.add_argument("--max-losses", type=amounts, default=None, metavar="LIST",
                   help="the max losses of the grid (default: ten steps up to the money at the table)")
    _add_data_dir(p, "pictures")
    _add_exact_options(p)
    _add_json(p)
    p.set_defaults(handler=cli_odds.cmd_map, parser=p)

    p = commands.add_parser(
        "history", help="list past sessions, or show one",
        description="List the sessions recorded in the data directory, newest first; "
                    "'history show N' prints record N in full, with its curve, its mail and "
                    "the command that replays it.")
    p.add_argument("action", nargs="?", choices=["show"], metavar="show", help="show one session")
    p.add_argument("record", nargs="?", type=whole(1), metavar="N", help="the record number to show")
    _add_data_dir(p)
    p.add_argument("--limit", type=whole(1), default=20, metavar="N",
                   help="show the N latest sessions (default: %(default)s)")
    _add_json(p)
    p.set_defaults(handler=cli_history.cmd_history, parser=p)

    p = commands.add_parser("install", help="list the strategy in a host page",
                            description="Add Zorvik to the strategy list of a host page (index.html, "
                                        "or a directory holding it), below the Quessel entry. "
                                        "A page that already lists Zorvik is left as it is.")
    p.add_argument("page", type=Path, metavar="PAGE", help="the host's index.html, or its directory")
    p.set_defaults(handler=cmd_install, parser=p)

    deploy.add_command(commands)
    return parser


# -- the argument list -------------------------------------------------------

_NEGATIVE_VALUE = re.compile(r"^-\.?\d")


def _value_options(parser: argparse.ArgumentParser) -> set[str]:
    """Every option string, in any command, that takes one value."""
    found = set()
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                found |= _value_options(sub)
        elif action.option_strings and action.nargs is None:
            found.update(action.option_strings)
    return found


def _join_negative_values(parser: argparse.ArgumentParser, argv: list[str]) -> list[str]:
    """`--units -1,2` as `--units=-1,2`: argparse would take "-1,2" for an option,
    so the value reaches its check and gets the same message either way."""
    takes_value = _value_options(parser)
    joined: list[str] = []
    for token in argv:
        if joined and joined[-1] in takes_value and _NEGATIVE_VALUE.match(token):
            joined[-1] = f"{joined[-1]}={token}"
        else:
            joined.append(token)
    return joined


def parse_args(argv=None) -> argparse.Namespace:
    parser = build_parser()
    argv = _join_negative_values(parser, list(sys.argv[1:] if argv is None else argv))
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        # The command's own usage, not the top-level one: that is what the user is typing.
        getattr(args, "parser", parser).error(f"unrecognized arguments: {' '.join(unknown)}")
    return args


# -- commands ----------------------------------------------------------------

def cmd_install(args, out: Output) -> int:
    outcome = page_install.install(args.page)
    if outcome.changed:
        out.line(f"Listed Zorvik in {outcome.page}")
    else:
        out.line(f"{outcome.page} already lists Zorvik; nothing changed")
    return 0


# -- entry point -------------------------------------------------------------

def _quiet_broken_pipe() -> int:
    """The reader went away (`zorvik history | head`): stop quietly, as Unix tools do."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # so the interpreter's last flush has nowhere to fail
    except (OSError, ValueError):
        pass
    return 128 + 13  # the status of a tool ended by SIGPIPE


def main(argv=None) -> int:
    args = parse_args(argv)
    out = Output(json_mode=getattr(args, "json", False))
    stdout = sys.stdout
    try:
        if out.json_mode:
            with strategy_prints_to_stderr():
                status = args.handler(args, out)
            if out.document is not None:
                dump_json(out.document, stdout)
        else:
            status = args.handler(args, out)
        sys.stdout.flush()
        return status
    except BrokenPipeError:  # also what an OSError with errno EPIPE is made as
        return _quiet_broken_pipe()
    except OSError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    except SettingRefused as exc:
        print(f"{PROG} {args.command}: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except NotImplementedError as exc:
        print(f"{PROG}: error: this build of the strategy is incomplete ({exc})", file=sys.stderr)
        return 1
    except (TableError, MailError, StoreError, page_install.InstallError,
            StrategyMissing, sqlite3.Error) as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
