"""`zorvik play`: one session on the virtual table, and the summary that follows it."""

from __future__ import annotations

import argparse
import json
import math
import os
import shlex
import sys
from typing import Any

from ..admission import SettingRefused, above_goal_note
from ..chips import (DEFAULT_SETTINGS, change_in_cents, default_amounts, format_amount, format_cents,
                     format_money, to_cents)
from ..clock import RealClock, VirtualClock
from ..mail import SECURITY_MODES, SMTP_HOST_VARIABLE, Delivery, MailError, SmtpSettings
from ..output import Output
from ..progress import SpinTicker, is_terminal
from ..host import PlaySettings, TableOptions
from ..rehearsal import PlayReport, play, why_it_ended
from ..table_spins import settled_bets
from .live import add_live_options, live_options
from .options import (DEFAULTS, CommandParser, Commands, add_base_unit, add_data_dir, add_json,
                      add_money_options, add_table_limit, add_table_options, mail_address, whole)
from .setting import Setting, data_dir, seed_draws, takes_setting

SPEED_RANGE = (0.01, 1_000_000)  # virtual seconds per real second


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


def add_parser(commands: Commands) -> CommandParser:
    p = commands.add_parser(
        "play",
        description="Play one session of Zorvik_Strategy on the virtual table, then store its "
                    "record, draw its curve and mail its report. Settings the table cannot play "
                    "(a max loss above the money at the table, a base unit above the balance or "
                    "the max loss, or one its chips cannot lay) are refused before the first spin. "
                    "After the session the strategy's balance is checked against the table's "
                    "ledger: where they differ the summary says so first and the command exits 1.")
    add_table_options(p)
    add_base_unit(p, "first stake, and the step after each loss")
    add_money_options(p)
    p.add_argument("--email", type=mail_address, default=DEFAULTS.to_addr, metavar="ADDRESS",
                   help="where the report goes (default: %(default)s)")
    p.add_argument("--seed", type=whole(0), default=None,
                   help="seed for the wheel and the strategy's draws, to replay a session")
    pace = p.add_mutually_exclusive_group()
    p.takes_value(pace.add_argument(
        # A default that no value given is, so that `--speed max --realtime` is refused too.
        "--speed", type=speed, default="max", metavar="FACTOR",
        help=f"virtual seconds per real second ({SPEED_RANGE[0]:g} to {SPEED_RANGE[1]:g}),"
             " or 'max' to wait for nothing (default: max)"))
    pace.add_argument("--realtime", action="store_true", help="wait every wait for real")
    p.add_argument("--no-window", dest="window", action="store_false",
                   help="play without the live window (the curve is still drawn from the record)")
    add_live_options(p)
    p.add_argument("--light", type=whole(0, 1000), default=0, metavar="N",
                   help="the table shows its light theme for the first N light checks, and its "
                        "wheel goes on spinning meanwhile (one round per check), so the session "
                        "starts later, on other results (default: 0)")
    add_table_limit(p)
    add_data_dir(p)
    p.add_argument("--smtp-host", default=None, metavar="HOST",
                   help="send the report over SMTP (also $ZORVIK_SMTP_HOST); else it goes to the outbox")
    p.add_argument("--smtp-port", type=whole(1, 65535), default=None, metavar="PORT",
                   help="the SMTP server's port (also $ZORVIK_SMTP_PORT; default: 587 with starttls,"
                        " 465 with ssl, 25 with none)")
    p.add_argument("--smtp-user", default=None, metavar="USER",
                   help="log in as USER; the password is read from $ZORVIK_SMTP_PASSWORD only")
    p.add_argument("--smtp-security", choices=SECURITY_MODES, default=None,
                   help="starttls (default), ssl, or none (only without a login)")
    p.add_argument("--quiet", action="store_true", help="no progress display")
    add_json(p)
    p.set_defaults(run=run, parser=p)
    return p

# The options that make a session what it is, in the order a replay command names them.
REPLAY_OPTIONS = ("casino", "table", "currency", "base_unit", "balance", "bankroll", "goal",
                  "max_loss", "chips", "table_limit", "light", "email")


def replay_settings(args: argparse.Namespace, setting: Setting, seed: int) -> dict[str, Any]:
    """The session's options: the amounts as the strategy was given them, None where an
    option that has no default of the currency's (bankroll, chips, table limit) was not given."""
    amounts = {"base_unit": setting.base_unit, "balance": setting.balance, "goal": setting.goal,
               "max_loss": setting.max_loss, "chips": setting.chips,
               "bankroll": None if args.bankroll is None else setting.bankroll,
               "table_limit": None if args.table_limit is None else setting.table_limit}
    found = {key: amounts[key] if key in amounts else getattr(args, key) for key in REPLAY_OPTIONS}
    found["seed"] = seed
    return found


_DEFAULTS = PlaySettings()


def replay_defaults(currency: object) -> dict[str, Any]:
    """What a replay command leaves unsaid: the options' defaults (the amounts' in this currency)."""
    code = str(currency) if currency in DEFAULT_SETTINGS else _DEFAULTS.currency
    unit, balance, goal, max_loss = default_amounts(code)
    return {"casino": _DEFAULTS.casino, "table": _DEFAULTS.table, "currency": _DEFAULTS.currency,
            "base_unit": unit, "balance": balance, "goal": goal, "max_loss": max_loss, "light": 0,
            "email": _DEFAULTS.to_addr}


def replay_command(settings: dict[str, Any]) -> str:
    """The `zorvik play` command that plays a stored session again, naming only what differs."""
    words = ["zorvik", "play", "--seed", str(settings.get("seed"))]
    defaults = replay_defaults(settings.get("currency"))
    for key in REPLAY_OPTIONS:
        value = settings.get(key)
        if value is None or value == defaults.get(key):
            continue
        if isinstance(value, (list, tuple)):
            value = ",".join(str(v) for v in value)
        words += [f"--{key.replace('_', '-')}", str(value)]
    return shlex.join(words)


def smtp_settings(args: argparse.Namespace) -> SmtpSettings | None:
    """The mail server of the options (and $ZORVIK_SMTP_*); refuses (SettingRefused) options of
    a server without one, and settings no server can be used with."""
    mail_options = [option for option, value in (("--smtp-port", args.smtp_port), ("--smtp-user", args.smtp_user),
                                                 ("--smtp-security", args.smtp_security)) if value is not None]
    if mail_options and not (args.smtp_host or os.environ.get(SMTP_HOST_VARIABLE)):
        raise SettingRefused(f"{' and '.join(mail_options)} {'needs' if len(mail_options) == 1 else 'need'}"
                             f" --smtp-host (or ${SMTP_HOST_VARIABLE}): without a server the report"
                             " goes to the outbox")
    try:
        return SmtpSettings.from_env(host=args.smtp_host, port=args.smtp_port, user=args.smtp_user,
                                     security=args.smtp_security)
    except MailError as exc:
        raise SettingRefused(str(exc)) from None


# The chain whose exact odds give a session's expected length before it is played: one
# of this size is solved in a fraction of a second.
LENGTH_STATES = 200_000
# The most bets a session is expected to last: beyond it play is refused (a session that
# long takes hours even at --speed max, and its curve grows with every spin).
MOST_EXPECTED_BETS = 1_000_000


def expected_length(setting: Setting) -> tuple[float, bool]:
    """The bets a session of `setting` lasts on average, and whether that is exact: from
    the exact odds where their chain is within LENGTH_STATES, else as many bets as the max
    loss holds base units (what a run lasts about, whatever the goal)."""
    from .. import exact
    settings = setting.run_settings()
    if exact.states_at_least(settings, enough=LENGTH_STATES) <= LENGTH_STATES:
        try:
            return exact.solve(settings, max_states=LENGTH_STATES, distribution=False).expected_bets, True
        except exact.StateBudgetExceeded:
            pass
    return float(setting.max_loss) / float(setting.unit), False


def check_length(setting: Setting, speed: float | None, on_terminal: bool) -> str | None:
    """Refuses (SettingRefused) a session expected to last more than MOST_EXPECTED_BETS bets;
    answers what to say of its length up front: always where it is only roughly known, on a
    terminal also where it is exact (None: nothing to say)."""
    from ..analysis import SECONDS_PER_SPIN, about
    bets, exact = expected_length(setting)
    how = "on average (exact odds)" if exact else ("(roughly: as many as the max loss holds base units;"
                                                   " the exact odds are out of reach)")
    if bets > MOST_EXPECTED_BETS:
        raise SettingRefused(f"this session would last about {bets:,.0f} bets {how}, more than the"
                             f" {MOST_EXPECTED_BETS:,} that play plays: give a larger --base-unit or a"
                             " smaller --max-loss")
    if exact and not on_terminal:
        return None
    table_time = bets * SECONDS_PER_SPIN
    real = "" if speed is None else f", {about(table_time / speed)} at --speed {speed:g}"
    return (f"This session lasts about {bets:,.0f} bets {how}: {about(table_time)} at the table's pace"
            f" ({SECONDS_PER_SPIN:g} s a spin, besides the spins the scan waits){real}.")


@takes_setting
def run(setting: Setting, args: argparse.Namespace, out: Output) -> int:
    setting.check()
    length = check_length(setting, 1.0 if args.realtime else args.speed,
                          not args.quiet and is_terminal(sys.stderr))
    settings = PlaySettings(casino=args.casino, table=args.table, currency=setting.currency,
                            base_unit=setting.unit, initial_balance=setting.balance, goal=setting.goal,
                            max_loss=setting.max_loss, to_addr=args.email, live_stats=args.window)
    # The page's lines go to standard error, above the ticker made below.
    live = live_options(args, tell=lambda text: ticker.note(text, stream=sys.stderr))
    table_options: TableOptions = {**setting.table_options(), "light": (True,) * args.light + (False,)}
    smtp = smtp_settings(args)
    seed = seed_draws(args.seed)
    clock = RealClock() if args.realtime else VirtualClock(speed=args.speed)
    ticker = SpinTicker(enabled=False if args.quiet else None)
    notes = sys.stderr if out.json_mode else None

    def note(text: str) -> None:
        ticker.note(text, stream=notes)

    above_goal = above_goal_note(setting.unit, setting.goal)
    if above_goal:
        note(above_goal)
    if length is not None:
        ticker.note(length, stream=sys.stderr)

    try:
        report = play(settings, data_dir(args), clock, seed=seed, table_options=table_options,
                      smtp=smtp, on_spin=ticker, say=lambda text: note(f'(the table says: "{text}")'),
                      announce=note, bankroll=setting.bankroll,
                      session_settings=json.dumps(replay_settings(args, setting, seed)), live=live)
    finally:
        ticker.close()
    out.line(play_summary(settings, report, seed, args.realtime))
    out.set_document(play_document(settings, report, seed, bankroll=setting.bankroll,
                                   table_limit=setting.table_limit))
    failed = report.error is not None
    if failed:
        print(f"zorvik: error: the session did not finish: {report.error}", file=sys.stderr)
    # Whatever else went wrong, where the played session is kept is said.
    store = report.store
    if store is not None and store.unsaved is not None:
        print(f"zorvik: error: the session was played but not stored ({store.refusal});"
              f" it is kept in {store.unsaved}", file=sys.stderr)
        failed = True
    if report.delivery is not None and report.delivery.error is not None:
        print(f"zorvik: error: the report mail was not sent ({report.delivery.error}); it is kept"
              f" in {report.delivery.outbox_file}", file=sys.stderr)
        failed = True
    return 1 if failed or not report.balances_agree else 0


def _ledger_text(report: PlayReport, record: list[Any], currency: str) -> str:
    ledger = report.table.ledger

    def money(cents: int) -> str:
        return format_money(cents, currency)
    opened = "" if ledger.start_cents == to_cents(record[4]) else \
        f"table opened with the bankroll {money(ledger.start_cents)}, "
    return (f"{money(ledger.balance_cents)} ({opened}laid {money(ledger.laid_cents - ledger.undone_cents)},"
            f" paid {money(ledger.paid_cents)})")


def play_summary(settings: PlaySettings, report: PlayReport, seed: int, realtime: bool) -> str:
    table = report.table
    record = report.record
    head = (f"Zorvik played on {settings.casino} / {settings.table} ({settings.currency}),"
            f" wheel seed {seed}")
    if record is None:
        return f"{head}\n  The session ended after {len(table.spins)} spins without storing a record."
    when = "real" if realtime else "virtual"
    agrees = report.balances_agree
    why = why_it_ended(settings, record)
    outcome = report.outcome if why is None else f"{report.outcome}: {why}"
    rows = [
        ("outcome", outcome if agrees else f"{outcome} by the strategy's count;"
                                           " the table's ledger does not back it"),
        ("spins", f"{len(table.spins)} at the table (session time {record[8]}, {when})"),
        ("bets", f"{settled_bets(table)} settled; the scan watched the other spins"),
        ("strategy balance", format_amount(report.strategy_balance, settings.currency)),
        ("table ledger", _ledger_text(report, record, settings.currency) + (": agrees" if agrees else "")),
    ]
    if not agrees:
        rows.append(("", disagreement(report, record)))
    rows += [
        ("record", f"{report.database} (record #{table.record_id})" if report.unsaved is None
         else f"NOT stored; kept in {report.unsaved}"),
        ("curve", report.curve if report.curve else "not drawn"),
        ("mail", report.delivery.describe() if report.delivery else "not sent"),
    ]
    width = max(len(label) for label, _ in rows)
    lines = [head] + [f"  {label:<{width}}  {value}" for label, value in rows]
    if not agrees:
        # Said first, before anything that could be read as a result.
        lines.insert(0, f"WARNING: the table's ledger holds"
                        f" {format_money(table.ledger.balance_cents, settings.currency)}, the strategy"
                        f" counts {format_amount(report.strategy_balance, settings.currency)}: the outcome {report.outcome!r} is the strategy's"
                        " count only, not money the table shows.")
    return "\n".join(lines)


def disagreement(report: PlayReport, record: list[Any]) -> str:
    ledger = report.table.ledger
    counted = change_in_cents(report.strategy_balance, record[4])
    if counted is None:
        return "the strategy's balance is not an amount of money"
    gap = (ledger.balance_cents - ledger.start_cents) - counted
    causes = []
    if ledger.shortfalls:
        causes.append(f"{len(ledger.shortfalls)} amount(s) could not be made exactly from the chips")
    if ledger.refusals:
        reasons = sorted({r.reason for r in ledger.refusals})
        causes.append(f"{len(ledger.refusals)} chip(s) refused ({'; '.join(reasons)})")
    if not causes:
        causes.append("no refused chip and no amount short of what was asked explains it")
    more = "more" if gap >= 0 else "less"
    return f"the table holds {format_cents(abs(gap))} {more} than the strategy counts: {', '.join(causes)}"


def play_document(settings: PlaySettings, report: PlayReport, seed: int, *, bankroll: float,
                  table_limit: float) -> dict[str, Any]:
    table = report.table
    record = report.record
    ledger = table.ledger
    return {
        "seed": seed,
        "casino": settings.casino, "table": settings.table, "currency": settings.currency,
        "base_unit": settings.base_unit, "balance": settings.initial_balance,
        "bankroll": bankroll, "goal": settings.goal, "max_loss": settings.max_loss,
        "table_limit": table_limit,
        "outcome": None if record is None else record[7],
        "strategy_balance": None if record is None else record[6],
        "ledger_balance": ledger.balance_cents / 100,
        "ledger_agrees": report.balances_agree,
        "disagreement": None if record is None or report.balances_agree else disagreement(report, record),
        "spins": len(table.spins),
        "bets": settled_bets(table),
        "session_time": None if record is None else record[8],
        "laid": (ledger.laid_cents - ledger.undone_cents) / 100,
        "paid": ledger.paid_cents / 100,
        "refused_chips": len(ledger.refusals),
        "record_id": table.record_id,
        "unsaved": None if report.unsaved is None else str(report.unsaved),
        "database": str(report.database),
        "curve": None if report.curve is None else str(report.curve),
        **mail_fields(report.delivery),
        "error": None if report.error is None else str(report.error),
    }


def mail_fields(delivery: Delivery | None) -> dict[str, Any]:
    """Where the report went, one fact a key: the message file, its recipient, how it went."""
    if delivery is None:
        return {"mail": None, "mail_to": None, "mail_sent_via": None, "mail_error": None}
    return {"mail": None if delivery.outbox_file is None else str(delivery.outbox_file),
            "mail_to": delivery.sent_to,
            "mail_sent_via": delivery.smtp_server if delivery.error is None else None,
            "mail_error": delivery.error}
