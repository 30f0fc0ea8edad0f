"""`zorvik history`: the recorded sessions, and one of them in full."""

from __future__ import annotations

import argparse
import re
import sys
import unicodedata
from datetime import datetime
from pathlib import Path
from typing import Any

from ..admission import SettingRefused
from ..chips import change_in_cents, format_amount, format_money
from ..output import Output
from ..store import HistoryRow, SessionStore
from ..unsaved import SQLITE_MAX_INTEGER
from .options import PROG, CommandParser, Commands, add_data_dir, add_json, whole
from .play import replay_command
from .setting import data_dir


def history_action(text: str) -> str:
    if text == "show":
        return text
    if text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not an action; to show record {text},"
                                         f" say: {PROG} history show {text}")
    raise argparse.ArgumentTypeError(f"invalid choice: {text!r} (the one action is 'show')")


LATEST = 20  # sessions listed when --limit is not given


def add_parser(commands: Commands) -> CommandParser:
    p = commands.add_parser(
        "history",
        description="List the sessions recorded in the data directory, the one opened last first; "
                    "'history show N' prints record N in full, with its curve, its mail and "
                    "the command that replays it.")
    p.add_argument("action", nargs="?", type=history_action, metavar="show", help="show one session")
    p.add_argument("record", nargs="?", type=whole(1, SQLITE_MAX_INTEGER), metavar="N",
                   help="the record number to show")
    add_data_dir(p)
    p.add_argument("--limit", type=whole(1, SQLITE_MAX_INTEGER), default=None, metavar="N",
                   help=f"show the N latest sessions (default: {LATEST})")
    p.add_argument("--recover", type=Path, default=None, metavar="FILE",
                   help="store a session that the store refused at its end and that was kept"
                        " in FILE (unsaved-<session>.json beside the store), then remove FILE;"
                        " a session already stored is not stored again")
    add_json(p)
    p.set_defaults(run=run, parser=p)
    return p


ZERO_WIDTH_JOINER, EMOJI_PRESENTATION = "\u200d", "\ufe0f"


def display_width(text: str) -> int:
    """The columns a terminal gives `text`: two for a wide character (most emoji, CJK)
    and for one an emoji selector widens, none for a combining mark, a joiner or a
    character joined to the one before it (one emoji of several), one for any other."""
    width, last, joined = 0, 0, False
    for c in text:
        if joined:
            joined = False
            continue
        if c == EMOJI_PRESENTATION:
            width, last = width + 2 - last, 2
        elif c == ZERO_WIDTH_JOINER:
            joined = True
        elif unicodedata.category(c) not in ("Mn", "Me", "Cf"):
            last = 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1
            width += last
    return width


def _local(stored: str | None) -> datetime | None:
    """A time as the store keeps it, in local time; None where it is not one."""
    try:
        return datetime.fromisoformat(stored).astimezone() if stored else None
    except (TypeError, ValueError):
        return None


def _opened(row: HistoryRow) -> str:
    opened = _local(row.opened_at)
    return row.date or "" if opened is None else f"{opened:%Y-%m-%d %H:%M:%S}"


def _closed(row: HistoryRow, *, in_full: bool = False) -> str:
    """When the session closed: the time alone on the day it opened, unless `in_full`."""
    closed, opened = _local(row.closed_at), _local(row.opened_at)
    if closed is None:
        return ""
    if not in_full and opened is not None and opened.date() == closed.date():
        return f"{closed:%H:%M:%S}"
    return f"{closed:%Y-%m-%d %H:%M:%S}"


def _profit(row: HistoryRow) -> str:
    profit = change_in_cents(row.balance, row.initial_balance)
    return "?" if profit is None else format_money(profit, row.currency)


def _money(row: HistoryRow, amount: object) -> str:
    """A stored amount with the currency's decimals; a stored text that is no number, as it is."""
    if isinstance(amount, str):
        try:
            return format_amount(float(amount), row.currency)
        except ValueError:
            return amount
    return format_amount(amount, row.currency)


def _agrees(row: HistoryRow) -> bool | None:
    """Whether the strategy's result matches the ledger's (the table opened with the bankroll)."""
    if row.ledger_balance is None:
        return None
    opened = row.settings_dict.get("bankroll") or row.initial_balance
    try:
        ledger_balance = float(row.ledger_balance)
    except (TypeError, ValueError):
        return False
    ledger_change = change_in_cents(ledger_balance, opened)
    return ledger_change is not None and ledger_change == change_in_cents(row.balance, row.initial_balance)


def _bankroll(row: HistoryRow) -> str | None:
    """The bankroll the table opened with, where it was not the initial balance."""
    bankroll = row.settings_dict.get("bankroll")
    if bankroll is None or change_in_cents(bankroll, row.initial_balance) in (0, None):
        return None
    return _money(row, bankroll)


def _json_amount(text: str | None) -> float | None:
    """A stored amount as a JSON number (None where it is not one)."""
    try:
        return None if text is None else float(text)
    except (TypeError, ValueError):
        return None


_OUTBOX_MAIL = re.compile(r"^(?P<path>.+) \(for (?P<to>[^()]+)\)$")


def _mail_fields(described: str | None) -> dict[str, str | None]:
    """The stored account of the mail as the JSON keys `play --json` gives: the message
    file when it is one, the recipient apart."""
    found = _OUTBOX_MAIL.match(described or "")
    if found:
        return {"mail": found["path"], "mail_to": found["to"], "mail_note": None}
    return {"mail": None, "mail_to": None, "mail_note": described}


def row_dict(row: HistoryRow) -> dict[str, Any]:
    settings = row.settings_dict
    profit = change_in_cents(row.balance, row.initial_balance)
    return {
        "record_id": row.record_id, "opened_at": row.opened_at, "closed_at": row.closed_at,
        "date": row.date,
        "casino": row.casino, "table": row.table_name, "currency": row.currency,
        "seed": int(row.seed) if row.seed is not None and row.seed.isdigit() else None,
        "base_unit": row.base_unit, "balance": row.initial_balance,
        "goal": row.goal, "max_loss": settings.get("max_loss"), "final_balance": row.balance,
        "profit": None if profit is None else profit / 100, "outcome": row.outcome,
        "ledger_balance": _json_amount(row.ledger_balance),
        "ledger_agrees": _agrees(row), "spins": row.spins, "bets": row.bets,
        "session_time": row.total_time,
        "curve": row.curve_image, **_mail_fields(row.mail), "play_options": settings or None,
        "replay": replay_command({**settings, "seed": row.seed})
        if settings and row.seed is not None else None,
    }


def _refuse_unused_options(args: argparse.Namespace) -> None:
    """What goes only with the list (--limit), or only alone (--recover), is refused elsewhere."""
    if args.recover is not None:
        given = [word for word, value in (("show", args.action), ("a record number", args.record),
                                          ("--limit", args.limit)) if value is not None]
        if given:
            raise SettingRefused(f"--recover stores a kept session and lists nothing: it cannot go"
                                 f" with {' or '.join(given)}")
    elif args.action == "show" and args.limit is not None:
        raise SettingRefused("--limit says how many sessions the list shows: 'history show' shows one")


def run(args: argparse.Namespace, out: Output) -> int:
    data = data_dir(args)
    if args.data_dir is not None:
        data.check_readable()
    _refuse_unused_options(args)
    store = SessionStore(data.database)
    if args.recover is not None:
        return _recover(args.recover, store, out)
    if args.action == "show":
        return _show(args, store, out)
    if args.record is not None:
        raise SettingRefused(f"to see record {args.record}, say 'zorvik history show {args.record}'")
    rows = store.history(LATEST if args.limit is None else args.limit)
    out.set_document({"database": str(data.database), "sessions": [row_dict(r) for r in rows]})
    if not rows:
        out.line(f"No sessions recorded yet in {data.database}")
        return 0
    header = ("#", "opened", "closed", "casino / table", "outcome", "seed", "base", "start", "goal",
              "max loss", "balance", "profit", "ledger", "spins", "bets", "time")
    lines = [header]
    for r in rows:
        agrees = _agrees(r)
        bankroll = _bankroll(r)
        ledger = (("" if r.ledger_balance is None else _money(r, r.ledger_balance)) + ("" if bankroll is None else f" (bankroll {bankroll})")
                  + ("" if agrees in (True, None) else " (differs!)"))
        lines.append((str(r.record_id), _opened(r), _closed(r), f"{r.casino} / {r.table_name}", r.outcome,
                      r.seed or "", _money(r, r.base_unit), _money(r, r.initial_balance), _money(r, r.goal),
                      _money(r, r.settings_dict.get("max_loss", "")), _money(r, r.balance), _profit(r), ledger,
                      str(r.spins), "?" if r.bets is None else str(r.bets), r.total_time))
    widths = [max(display_width(str(line[i])) for line in lines) for i in range(len(header))]
    for line in lines:
        out.line("  ".join(str(cell) + " " * (w - display_width(str(cell)))
                           for cell, w in zip(line, widths)).rstrip())
    out.line(f"({len(rows)} session(s) from {data.database}; 'zorvik history show N' for one in full)")
    return 0


def _recover(kept: Path, store: SessionStore, out: Output) -> int:
    done = store.recover(kept)
    out.set_document({"database": str(store.path), "recovered": str(kept),
                      "record_id": done.record_id, "already_stored": done.already,
                      "removed": done.left is None})
    where = "" if done.record_id is None else f" as record #{done.record_id}"
    if done.already:
        out.line(f"The session kept in {kept} was already stored in {store.path}{where}:"
                 " nothing is stored twice" + ("" if done.left else f", and {kept} is removed"))
    else:
        out.line(f"The session kept in {kept} is stored in {store.path}{where}")
    if done.left is not None:
        print(f"{PROG}: error: {kept} could not be removed ({done.left.strerror or done.left});"
              " remove it: recovering it again stores nothing twice", file=sys.stderr)
        return 1
    return 0


def _show(args: argparse.Namespace, store: SessionStore, out: Output) -> int:
    if args.record is None:
        raise SettingRefused("history show needs a record number, e.g. 'zorvik history show 1'")
    row = store.record(args.record)
    if row is None:
        raise SettingRefused(f"there is no record #{args.record} in {store.path}")
    d = row_dict(row)
    out.set_document(d)
    settings = d["play_options"] or {}
    rows = [
        ("opened", _opened(row)),
        ("closed", _closed(row, in_full=True) or "not recorded (stored by an older version)"),
        ("casino / table", f"{row.casino} / {row.table_name} ({row.currency})"),
        ("seed", row.seed or "not recorded"),
        ("settings", f"base unit {_money(row, row.base_unit)}, balance {_money(row, row.initial_balance)},"
                     f" goal {_money(row, row.goal)}, max loss {_money(row, settings.get('max_loss', '?'))}"),
        ("outcome", row.outcome),
        ("strategy balance", f"{_money(row, row.balance)} (profit {_profit(row)})"),
        ("table ledger", f"{_money(row, row.ledger_balance)}"
                         f"{'' if _bankroll(row) is None else f' (the table opened with the bankroll {_bankroll(row)})'}"
                         f"{': agrees' if d['ledger_agrees'] else ': DIFFERS from the strategy'}"),
        ("spins", f"{row.spins} at the table (session time {row.total_time})"),
        ("bets", "not known" if row.bets is None else f"{row.bets} settled"),
        ("curve", row.curve_image or "not drawn"),
        ("mail", row.mail or "not recorded"),
        ("replay", d["replay"] or "not possible (the session's settings were not recorded)"),
    ]
    width = max(len(label) for label, _ in rows)
    out.line(f"Session record #{row.record_id}")
    for label, value in rows:
        out.line(f"  {label:<{width}}  {value}")
    return 0
