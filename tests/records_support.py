"""What the table keeps, set up for its tests: a table with a store and an outbox,
a report sent from it, a session played through the CLI, and a store as the
first version of the schema left it."""

import sqlite3

from conftest import run_cli
from zorvik_host.clock import VirtualClock
from zorvik_host.mail import Mailer
from zorvik_host.store import SessionStore
from zorvik_host.table import TableConfig, VirtualTable

C, T = "Virtual Casino", "Roulette 1"
RECORD = ["25/03/2024", C, "Zorvik", 0.333, 100, 10.5, 111, "Won", "0:12:05"]


def table_with(tmp_path, **kw):
    store = SessionStore(tmp_path / "zorvik.sqlite3")
    mailer = Mailer(tmp_path / "outbox", **kw)
    return VirtualTable(TableConfig(seed=1), VirtualClock(), store=store, mailer=mailer)


def send_report(table, to_addr="player@example.com"):
    table.send_email(C, T, to_addr, "Won", "USD", 0.333, 100, 111, 10, "0:12:05", "Zorvik",
                     from_addr="support@zorvik.example")
    return table.delivery


def play_cli(capsys, data, *more):
    return run_cli(capsys, "play", "--data-dir", str(data), "--seed", "3", *more)


# The schema as the first version of the store wrote it, kept as it was: stores
# of it stay on players' disks, whatever the schema becomes.
FIRST_SCHEMA = """
CREATE TABLE sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL UNIQUE, opened_at TEXT NOT NULL,
    casino TEXT NOT NULL, table_name TEXT NOT NULL, currency TEXT NOT NULL, seed TEXT,
    spins INTEGER NOT NULL DEFAULT 0, ledger_balance TEXT, curve_image TEXT);
CREATE TABLE balance_lists (
    id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL REFERENCES sessions(id),
    saved_at TEXT NOT NULL, points TEXT NOT NULL);
CREATE TABLE records (
    id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL REFERENCES sessions(id),
    saved_at TEXT NOT NULL, date TEXT, casino TEXT, strategy TEXT, base_unit, initial_balance,
    goal, balance, outcome TEXT, total_time TEXT);
"""


def first_schema_store(path):
    """A store at `path` as the first version left it; its connection, still open."""
    conn = sqlite3.connect(path)
    with conn:
        conn.executescript(FIRST_SCHEMA)
        conn.execute("PRAGMA user_version = 1")
    return conn
