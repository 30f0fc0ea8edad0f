"""The session store's schema: its tables, how older versions are brought up
to it, and the one write transaction every change of the store is made in."""

from __future__ import annotations

import sqlite3
from contextlib import closing, contextmanager
from collections.abc import Callable, Iterator
from datetime import datetime, timezone
from pathlib import Path

SCHEMA_VERSION = 3

# Money columns carry no declared type, so SQLite keeps each value as the
# strategy gave it: an int balance comes back an int, a float a float.
# A session's times: `opened_at` and `closed_at` when it opened and closed, on
# the session's clock, in UTC (text that sorts as the times do); `stored_at` when
# the store first took it, in local time (before schema 3, that was `opened_at`).
SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL UNIQUE,
    stored_at TEXT NOT NULL,
    casino TEXT NOT NULL,
    table_name TEXT NOT NULL,
    currency TEXT NOT NULL,
    seed TEXT,
    spins INTEGER NOT NULL DEFAULT 0,
    ledger_balance TEXT,
    curve_image TEXT,
    settings TEXT,
    mail TEXT,
    opened_at TEXT,
    closed_at TEXT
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

def opened_by_key(key: str) -> str | None:
    """When a session opened, as its key tells (zorvik's keys begin with the local
    time the table opened, 20240102-100000-...); None for a key of another shape."""
    try:
        opened = datetime.strptime(key[:15], "%Y%m%d-%H%M%S")
    except ValueError:
        return None
    return opened.astimezone(timezone.utc).isoformat(timespec="seconds")


def _opened_times(conn: sqlite3.Connection) -> None:
    """Each session's opening, from its key, or else when it was first stored."""
    for sid, key, stored in conn.execute("SELECT id, key, stored_at FROM sessions").fetchall():
        try:
            first_stored = datetime.fromisoformat(stored).astimezone(timezone.utc).isoformat(timespec="seconds")
        except (TypeError, ValueError):
            first_stored = stored
        conn.execute("UPDATE sessions SET opened_at = ? WHERE id = ?",
                     (opened_by_key(str(key)) or first_stored, sid))


# What each older schema lacks, in order: statements, and steps on the data.
Migration = str | Callable[[sqlite3.Connection], None]
MIGRATIONS: dict[int, tuple[Migration, ...]] = {
    1: ("ALTER TABLE sessions ADD COLUMN settings TEXT",
        "ALTER TABLE sessions ADD COLUMN mail TEXT"),
    # What was kept as the opening is when the session was first stored: kept, so renamed.
    2: ("ALTER TABLE sessions RENAME COLUMN opened_at TO stored_at",
        "ALTER TABLE sessions ADD COLUMN opened_at TEXT",
        "ALTER TABLE sessions ADD COLUMN closed_at TEXT",
        _opened_times),
}

# One history row: the record with its session's columns, as HistoryRow lists them.
ROW_SELECT = (
    "SELECT r.id, r.saved_at, r.date, r.casino, s.table_name, s.currency, r.strategy,"
    " r.base_unit, r.initial_balance, r.goal, r.balance, r.outcome, r.total_time,"
    " s.spins, s.ledger_balance, s.curve_image, s.seed, s.opened_at, s.settings, s.mail, s.closed_at,"
    # The curve's x values (the first list stored) end at the bets the strategy settled.
    " (SELECT b.points FROM balance_lists b WHERE b.session_id = s.id ORDER BY b.id LIMIT 1)"
    " FROM records r JOIN sessions s ON s.id = r.session_id"
)

RECORD_FIELDS = (
    "date", "casino", "strategy", "base_unit", "initial_balance", "goal", "balance",
    "outcome", "total_time",
)


def sqlite_files(database: Path) -> list[Path]:
    """The store and the files SQLite keeps beside it while it writes."""
    return [database] + [database.with_name(database.name + end)
                         for end in ("-journal", "-wal", "-shm")]


def _expected_columns() -> dict[str, list[str]]:
    """Each table's columns, as the schema of this version makes them."""
    with closing(sqlite3.connect(":memory:")) as conn:
        conn.executescript(SCHEMA)
        return table_columns(conn)


def table_columns(conn: sqlite3.Connection) -> dict[str, list[str]]:
    tables = [row[0] for row in conn.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
    return {table: [row[0] for row in conn.execute("SELECT name FROM pragma_table_info(?)", (table,))]
            for table in tables}


EXPECTED = _expected_columns()


@contextmanager
def writing(conn: sqlite3.Connection) -> Iterator[sqlite3.Connection]:
    """One write transaction that takes the store's write lock first (waiting
    for it as the connection's timeout says), so it never fails half way."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        yield conn
    except BaseException:
        conn.rollback()
        raise
    conn.commit()
