"""The `zorvik` command: rehearse a session, know the odds, install.

    zorvik play         a live session on the virtual table
    zorvik odds         the probability of reaching the goal
    zorvik best-unit    the base unit with the best odds
    zorvik history      past sessions
    zorvik install PAGE list the strategy in a host page
    zorvik deploy DIR   copy the modules into a host's folder and list the strategy
"""

from __future__ import annotations

import argparse
import math
import random
import secrets
import sqlite3
import sys
from pathlib import Path

from . import __version__, analysis, deploy, page_install
from .binding import StrategyMissing
from .chips import CURRENCIES, format_cents, to_cents
from .clock import RealClock, VirtualClock
from .mail import SECURITY_MODES, MailError, SmtpSettings, parse_address
from .progress import ProgressBar, SpinTicker
from .rehearsal import PlaySettings, play
from .settings import DATA_DIR_VARIABLE, DataDir, default_data_dir
from .store import SessionStore, StoreError
from .table import TableError

PROG = "zorvik"
DEFAULTS = PlaySettings()
MAX_ESTIMATES = 10_000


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
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("the speed must be above 0")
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
    return text


# -- the parser --------------------------------------------------------------

def _add_money_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--balance", "--initial-balance", dest="balance", type=amount,
                   default=DEFAULTS.initial_balance, metavar="AMOUNT",
                   help="money at the start of the session (default: %(default)s)")
    p.add_argument("--goal", type=amount, default=DEFAULTS.goal, metavar="AMOUNT",
                   help="profit at which the session stops (default: %(default)s)")
    p.add_argument("--max-loss", type=amount, default=DEFAULTS.max_loss, metavar="AMOUNT",
                   help="loss at which the session stops (default: %(default)s)")


def _add_table_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--casino", type=name, default=DEFAULTS.casino,
                   help="casino name; 'Stake_us' plays that casino's table variant (default: %(default)s)")
    p.add_argument("--table", type=name, default=DEFAULTS.table, help="table name (default: %(default)s)")
    p.add_argument("--currency", type=currency, default=DEFAULTS.currency,
                   help=f"table currency: {', '.join(sorted(CURRENCIES))} (default: %(default)s)")


def _add_data_dir(p: argparse.ArgumentParser) -> None:
    p.add_argument("--data-dir", type=Path, default=None, metavar="DIR",
                   help=f"where sessions, mails and curves are kept (default: ${DATA_DIR_VARIABLE},"
                        " else ~/.zorvik)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Rehearse the Zorvik roulette strategy on a virtual table, "
                               "estimate its odds, and list it in the host's page.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = commands.add_parser("play", help="play a live session on the virtual table",
                            description="Play one session of Zorvik_Strategy on the virtual table, "
                                        "then store its record, draw its curve and mail its report.")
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
                      help="virtual seconds per real second, or 'max' to wait for nothing (default: max)")
    pace.add_argument("--realtime", action="store_true", help="wait every wait for real")
    p.add_argument("--no-window", dest="window", action="store_false",
                   help="play without the live window (the curve is still drawn from the record)")
    p.add_argument("--light", type=whole(0, 1000), default=0, metavar="N",
                   help="the table reports its light on for the first N checks (default: 0)")
    p.add_argument("--chips", type=amounts, default=None, metavar="LIST",
                   help="chip values the table offers, e.g. 0.5,1,5,25 (default: the currency's)")
    p.add_argument("--table-limit", type=amount, default=None, metavar="AMOUNT",
                   help="the table's column limit; even-money fields take twice as much")
    _add_data_dir(p)
    p.add_argument("--smtp-host", default=None, metavar="HOST",
                   help="send the report over SMTP (also $ZORVIK_SMTP_HOST); else it goes to the outbox")
    p.add_argument("--smtp-port", type=whole(1, 65535), default=None, metavar="PORT")
    p.add_argument("--smtp-user", default=None, metavar="USER",
                   help="log in as USER; the password is read from $ZORVIK_SMTP_PASSWORD only")
    p.add_argument("--smtp-security", choices=SECURITY_MODES, default=None,
                   help="starttls (default), ssl, or none (only without a login)")
    p.add_argument("--quiet", action="store_true", help="no progress display")
    p.set_defaults(handler=cmd_play)

    p = commands.add_parser("odds", help="estimate the probability of reaching the goal",
                            description="Estimate the probability of reaching the goal before the "
                                        "loss limit, from 1000 simulated runs per estimate.")
    p.add_argument("--base-unit", type=stake, default=DEFAULTS.base_unit, metavar="AMOUNT",
                   help="first stake (default: %(default)s)")
    _add_money_options(p)
    p.add_argument("--runs", type=whole(1, MAX_ESTIMATES), default=1, metavar="N",
                   help="repeat the 1000-run estimate N times for a tighter interval (default: 1)")
    p.add_argument("--seed", type=whole(0), default=None, help="seed the draws, to repeat an estimate")
    p.set_defaults(handler=cmd_odds)

    p = commands.add_parser("best-unit", help="find the base unit with the best odds",
                            description="Estimate the win probability of each base unit the table "
                                        "offers and name the best.")
    _add_table_options(p)
    _add_money_options(p)
    p.add_argument("--units", type=amounts, default=None, metavar="LIST",
                   help="base units to compare, e.g. 0.5,1,2,5 (default: the table's chips)")
    p.add_argument("--seed", type=whole(0), default=None, help="seed the draws, to repeat a search")
    p.set_defaults(handler=cmd_best_unit)

    p = commands.add_parser("history", help="list past sessions",
                            description="List the sessions recorded in the data directory, newest first.")
    _add_data_dir(p)
    p.add_argument("--limit", type=whole(1), default=20, metavar="N",
                   help="show the N latest sessions (default: %(default)s)")
    p.set_defaults(handler=cmd_history)

    p = commands.add_parser("install", help="list the strategy in a host page",
                            description="Add Zorvik to the strategy list of a host page (index.html, "
                                        "or a directory holding it), below the Quessel entry. "
                                        "A page that already lists Zorvik is left as it is.")
    p.add_argument("page", type=Path, metavar="PAGE", help="the host's index.html, or its directory")
    p.set_defaults(handler=cmd_install)

    deploy.add_command(commands)
    return parser


# -- commands ----------------------------------------------------------------

def _data_dir(args) -> DataDir:
    return DataDir(args.data_dir.expanduser() if args.data_dir else default_data_dir())


def _seed_draws(seed) -> int:
    seed = secrets.randbelow(1_000_000) if seed is None else seed
    random.seed(seed)  # the strategy's own draws (columns after a zero)
    return seed


def cmd_play(args) -> int:
    settings = PlaySettings(casino=args.casino, table=args.table, currency=args.currency,
                            base_unit=args.base_unit, initial_balance=args.balance, goal=args.goal,
                            max_loss=args.max_loss, to_addr=args.email, live_stats=args.window)
    table_options = {"light": (True,) * args.light + (False,)}
    if args.chips is not None:
        table_options["chips"] = args.chips
    if args.table_limit is not None:
        limits = list(CURRENCIES[args.currency][1])
        limits[5], limits[6] = args.table_limit, 2 * args.table_limit
        table_options["limits"] = tuple(limits)
    smtp = SmtpSettings.from_env(host=args.smtp_host, port=args.smtp_port, user=args.smtp_user,
                                 security=args.smtp_security)
    seed = _seed_draws(args.seed)
    clock = RealClock() if args.realtime else VirtualClock(speed=args.speed)
    ticker = SpinTicker(enabled=False if args.quiet else None)
    try:
        report = play(settings, _data_dir(args), clock, seed=seed, table_options=table_options,
                      smtp=smtp, on_spin=ticker, say=lambda text: ticker.note(f'(the table says: "{text}")'),
                      announce=ticker.note)
    finally:
        ticker.close()
    print(_play_summary(settings, report, seed, args.realtime))
    return 0


def _play_summary(settings: PlaySettings, report, seed, realtime: bool) -> str:
    table = report.table
    ledger = table.ledger
    record = report.record
    if record is None:
        return "The session ended without storing a record."
    when = "real" if realtime else "virtual"
    rows = [
        ("outcome", report.outcome),
        ("spins", f"{len(table.spins)} at the table (session time {record[8]}, {when})"),
        ("strategy balance", report.strategy_balance),
        ("table ledger", f"{ledger.balance} (laid {format_cents(ledger.laid_cents - ledger.undone_cents)},"
                         f" paid {format_cents(ledger.paid_cents)})"
                         f"{': agrees' if report.balances_agree else ''}"),
    ]
    if not report.balances_agree:
        rows.append(("", _disagreement(report)))
    rows += [
        ("record", f"{report.database} (record #{table.record_id})"),
        ("curve", report.curve if report.curve else "not drawn"),
        ("mail", report.delivery.describe() if report.delivery else "not sent"),
    ]
    head = (f"Zorvik played on {settings.casino} / {settings.table} ({settings.currency}),"
            f" wheel seed {seed}")
    width = max(len(label) for label, _ in rows)
    return "\n".join([head] + [f"  {label:<{width}}  {value}" for label, value in rows])


def _disagreement(report) -> str:
    ledger = report.table.ledger
    try:
        gap = ledger.balance_cents - to_cents(report.strategy_balance)
    except (TypeError, ValueError):
        return "the strategy's balance is not an amount of money"
    causes = []
    if ledger.shortfalls:
        causes.append(f"{len(ledger.shortfalls)} amount(s) could not be made exactly from the chips")
    if ledger.refusals:
        reasons = sorted({r.reason for r in ledger.refusals})
        causes.append(f"{len(ledger.refusals)} chip(s) refused ({'; '.join(reasons)})")
    if not causes:
        causes.append("column stakes that do not split evenly into cents are paid on what was laid")
    return f"the table holds {format_cents(gap)} more than the strategy counts: {', '.join(causes)}"


def cmd_odds(args) -> int:
    seed = args.seed
    if seed is not None:
        random.seed(seed)
    bar = ProgressBar(args.runs, "estimating") if args.runs > 1 else None
    try:
        result = analysis.odds(args.base_unit, args.balance, args.goal, args.max_loss,
                               estimates=args.runs, progress=bar.update if bar else None)
    finally:
        if bar:
            bar.close()
    low, high = result.interval
    print(f"Win probability: {result.percentage:.1f}% over {result.runs} simulated runs"
          f" (95% interval {low:.1f}% to {high:.1f}%)")
    print(f"  base unit {args.base_unit}, balance {args.balance}, goal {args.goal},"
          f" max loss {args.max_loss}")
    if args.runs > 1:
        spread = ", ".join(f"{p:.1f}" for p in result.percentages[:10])
        more = ", ..." if args.runs > 10 else ""
        print(f"  the {args.runs} estimates: {spread}{more}")
    return 0


def cmd_best_unit(args) -> int:
    if args.seed is not None:
        random.seed(args.seed)
    units = args.units if args.units is not None else CURRENCIES[args.currency][0]
    tried = sum(analysis.admissible(u, args.balance, args.goal, args.max_loss) for u in units)
    bar = ProgressBar(tried, "estimating") if tried > 1 else None
    try:
        result = analysis.best_unit(casino=args.casino, table=args.table, currency=args.currency,
                                    initial_balance=args.balance, goal=args.goal,
                                    max_loss=args.max_loss, units=args.units,
                                    progress=bar.update if bar else None)
    finally:
        if bar:
            bar.close()
    width = max(len("base unit"), *(len(str(u)) for u in result.units))
    print(f"  {'base unit':>{width}}  win probability")
    for unit, pct in zip(result.units, result.percentages):
        mark = "*" if unit == result.best and pct == result.best_percentage else " "
        shown = f"{pct:5.1f}%" if pct is not None else "  not tried (above the goal, balance or max loss)"
        print(f"{mark} {str(unit):>{width}}  {shown}")
    print(f"Best base unit: {result.best} ({result.best_percentage:.1f}%) for balance {args.balance},"
          f" goal {args.goal}, max loss {args.max_loss} in {args.currency}")
    return 0


def cmd_history(args) -> int:
    data = _data_dir(args)
    rows = SessionStore(data.database).history(args.limit)
    if not rows:
        print(f"No sessions recorded yet in {data.database}")
        return 0
    header = ("#", "date", "casino / table", "outcome", "base", "start", "goal", "balance",
              "ledger", "spins", "time")
    lines = [header]
    for r in rows:
        lines.append((str(r.record_id), r.date, f"{r.casino} / {r.table_name}", r.outcome,
                      str(r.base_unit), str(r.initial_balance), str(r.goal), str(r.balance),
                      r.ledger_balance or "", str(r.spins), r.total_time))
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(header))]
    for line in lines:
        print("  ".join(f"{str(cell):<{w}}" for cell, w in zip(line, widths)).rstrip())
    print(f"({len(rows)} session(s) from {data.database})")
    return 0


def cmd_install(args) -> int:
    outcome = page_install.install(args.page)
    if outcome.changed:
        print(f"Listed Zorvik in {outcome.page}")
    else:
        print(f"{outcome.page} already lists Zorvik; nothing changed")
    return 0


# -- entry point -------------------------------------------------------------

def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.handler(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except NotImplementedError as exc:
        print(f"{PROG}: error: this build of the strategy is incomplete ({exc})", file=sys.stderr)
        return 1
    except (TableError, MailError, StoreError, page_install.InstallError,
            StrategyMissing, sqlite3.Error, OSError) as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
