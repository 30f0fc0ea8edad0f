"""The session store's schema: its tables, how older versions are brought up
to it, and the one write transaction every change of the store is made in."""

from __future__ import annotations

import sqlite3
from contextlib import closing, contextmanager
from collections.abc import Iterator
from pathlib import Path

SCHEMA_VERSION = 2

# Money columns carry no declared type, so SQLite keeps each value as the
# strategy gave it: an int balance comes back an int, a float a float.
SCHEMA = """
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
MIGRATIONS = {
    1: ("ALTER TABLE sessions ADD COLUMN settings TEXT",
        "ALTER TABLE sessions ADD COLUMN mail TEXT"),
}

# One history row: the record with its session's columns, as HistoryRow lists them.
ROW_SELECT = (
    "SELECT r.id, r.saved_at, r.date, r.casino, s.table_name, s.currency, r.strategy,"
    " r.base_unit, r.initial_balance, r.goal, r.balance, r.outcome, r.total_time,"
    " s.spins, s.ledger_balance, s.curve_image, s.seed, s.opened_at, s.settings, s.mail"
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
