"""The session store: balance curves and summary records in SQLite.

Every statement is parameterised; values from the strategy or the user only
ever travel as parameters, never as SQL text.
"""

from __future__ import annotations

import json
import os
import sqlite3
from contextlib import closing
from dataclasses import dataclass
from datetime import datetime
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

SCHEMA_VERSION = 2

# Money columns carry no declared type, so SQLite keeps each value as the
# strategy gave it: an int balance comes back an int, a float a float.
_SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL UNIQUE,
    opened_at TEXT NOT NULL,
    casino TEXT NOT NULL,
    table_name TEXT NOT NULL,
    currency TEXT NOT NULL,
    seed TEXT,
    spins INTEGER NOT NULL DEFAULT 0,
    ledger_balance TEXT,
    curve_image TEXT,
    settings TEXT,
    mail TEXT
);
CREATE TABLE IF NOT EXISTS balance_lists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    saved_at TEXT NOT NULL,
    points TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    saved_at TEXT NOT NULL,
    date TEXT,
    casino TEXT,
    strategy TEXT,
    base_unit,
    initial_balance,
    goal,
    balance,
    outcome TEXT,
    total_time TEXT
);
"""

# What each older schema lacks, in order.
_MIGRATIONS = {
    1: ("ALTER TABLE sessions ADD COLUMN settings TEXT",
        "ALTER TABLE sessions ADD COLUMN mail TEXT"),
}

# One history row: the record with its session's columns, as HistoryRow lists them.
_ROW_SELECT = (
    "SELECT r.id, r.saved_at, r.date, r.casino, s.table_name, s.currency, r.strategy,"
    " r.base_unit, r.initial_balance, r.goal, r.balance, r.outcome, r.total_time,"
    " s.spins, s.ledger_balance, s.curve_image, s.seed, s.opened_at, s.settings, s.mail"
    " FROM records r JOIN sessions s ON s.id = r.session_id"
)

RECORD_FIELDS = (
    "date", "casino", "strategy", "base_unit", "initial_balance", "goal", "balance",
    "outcome", "total_time",
)


class StoreError(Exception):
    """The store cannot be used (not a database, unreadable, of a newer schema)."""


@dataclass(frozen=True)
class SessionInfo:
    key: str
    casino: str
    table_name: str
    currency: str
    seed: str | None
    settings: str | None = None  # the command's settings, as JSON, to replay the session


@dataclass(frozen=True)
class HistoryRow:
    record_id: int
    saved_at: str
    date: str
    casino: str
    table_name: str
    currency: str
    strategy: str
    base_unit: object
    initial_balance: object
    goal: object
    balance: object
    outcome: str
    total_time: str
    spins: int
    ledger_balance: str | None
    curve_image: str | None
    seed: str | None
    opened_at: str
    settings: str | None
    mail: str | None

    @property
    def settings_dict(self) -> dict:
        try:
            found = json.loads(self.settings) if self.settings else {}
        except ValueError:
            return {}
        return found if isinstance(found, dict) else {}


def _stored(value):
    """A value SQLite keeps as it is, or its text."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value if -(2**63) <= value < 2**63 else str(value)
    if value is None or isinstance(value, (float, str)):
        return value
    return str(value)


def _json_default(value):
    if isinstance(value, (Decimal, Fraction)):
        return str(value)
    raise TypeError(f"a balance list holds {type(value).__name__}, which cannot be stored")


def _now() -> str:
    return datetime.now().astimezone().isoformat(timespec="seconds")


class SessionStore:
    def __init__(self, path: Path):
        self.path = Path(path)

    def _connect(self) -> sqlite3.Connection:
        self.path.parent.mkdir(parents=True, exist_ok=True)
        if not self.path.exists():
            # Created owner-only before SQLite opens it: it holds addresses and money.
            os.close(os.open(self.path, os.O_CREAT | os.O_WRONLY, 0o600))
        try:
            conn = sqlite3.connect(self.path, timeout=10)
            version = conn.execute("PRAGMA user_version").fetchone()[0]
            if version > SCHEMA_VERSION:
                conn.close()
                raise StoreError(f"{self.path} was written by a newer version of zorvik")
            if version == 0:
                conn.executescript(_SCHEMA)  # a new store: the schema as it is now
            for step in range(version or SCHEMA_VERSION, SCHEMA_VERSION):
                for statement in _MIGRATIONS[step]:
                    conn.execute(statement)
            if version < SCHEMA_VERSION:
                conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")  # a constant, not input
                conn.commit()
            conn.execute("PRAGMA foreign_keys = ON")
        except sqlite3.DatabaseError as exc:
            raise StoreError(f"cannot use {self.path} as the session store: {exc}") from exc
        return conn

    def check(self) -> None:
        """Opens (or creates) the store once, so a session never finds it unusable at its end."""
        self._connect().close()

    def _session_id(self, conn, session: SessionInfo) -> int:
        row = conn.execute("SELECT id FROM sessions WHERE key = ?", (session.key,)).fetchone()
        if row:
            return row[0]
        cur = conn.execute(
            "INSERT INTO sessions (key, opened_at, casino, table_name, currency, seed, settings)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            (session.key, _now(), session.casino, session.table_name, session.currency,
             None if session.seed is None else str(session.seed), session.settings),
        )
        return cur.lastrowid

    def save_balance_list(self, session: SessionInfo, points: list) -> int:
        text = json.dumps(list(points), default=_json_default)
        with closing(self._connect()) as conn, conn:
            sid = self._session_id(conn, session)
            cur = conn.execute(
                "INSERT INTO balance_lists (session_id, saved_at, points) VALUES (?, ?, ?)",
                (sid, _now(), text),
            )
            return cur.lastrowid

    def save_record(self, session: SessionInfo, record: list, *, spins: int, ledger_balance: str) -> int:
        values = [_stored(v) for v in record]
        with closing(self._connect()) as conn, conn:
            sid = self._session_id(conn, session)
            conn.execute(
                "UPDATE sessions SET spins = ?, ledger_balance = ? WHERE id = ?",
                (spins, ledger_balance, sid),
            )
            cur = conn.execute(
                "INSERT INTO records (session_id, saved_at, date, casino, strategy, base_unit,"
                " initial_balance, goal, balance, outcome, total_time)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (sid, _now(), *values),
            )
            return cur.lastrowid

    def set_curve_image(self, key: str, path: str) -> None:
        with closing(self._connect()) as conn, conn:
            conn.execute("UPDATE sessions SET curve_image = ? WHERE key = ?", (path, key))

    def set_mail(self, key: str, where: str) -> None:
        with closing(self._connect()) as conn, conn:
            conn.execute("UPDATE sessions SET mail = ? WHERE key = ?", (where, key))

    def balance_lists(self, key: str) -> list[list]:
        with closing(self._connect()) as conn:
            rows = conn.execute(
                "SELECT b.points FROM balance_lists b JOIN sessions s ON s.id = b.session_id"
                " WHERE s.key = ? ORDER BY b.id",
                (key,),
            ).fetchall()
        return [json.loads(r[0]) for r in rows]

    def history(self, limit: int | None = None) -> list[HistoryRow]:
        """Records newest first."""
        if not self.path.exists():
            return []
        with closing(self._connect()) as conn:
            rows = conn.execute(
                _ROW_SELECT + " ORDER BY r.id DESC LIMIT ?",
                (-1 if limit is None else limit,),
            ).fetchall()
        return [HistoryRow(*row) for row in rows]

    def record(self, record_id: int) -> HistoryRow | None:
        if not self.path.exists():
            return None
        with closing(self._connect()) as conn:
            row = conn.execute(
                _ROW_SELECT + " WHERE r.id = ?",
                (record_id,),
            ).fetchone()
        return None if row is None else HistoryRow(*row)
