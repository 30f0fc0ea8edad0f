"""The SQLite session store: what it keeps and in which Python types, text kept
as text, and the files it meets where the store should be (none yet, the first
schema, a newer version, a damaged, foreign or other program's file)."""

import sqlite3
import subprocess
import sys
from contextlib import closing

import pytest

from records_support import C, RECORD, T, first_schema_store, play_cli, table_with
from zorvik_host.clock import VirtualClock
from zorvik_host.store import SessionStore, StoreError
from zorvik_host.store_schema import EXPECTED
from zorvik_host.table import TableConfig, VirtualTable


def test_curve_and_record_are_stored_with_their_python_types(tmp_path):
    table = table_with(tmp_path)
    table.save_balance([0, 1, 1, 2])
    table.save_balance([100, 99.5, 101, 111])
    table.save_data(RECORD)
    store = table.store
    assert store.balance_lists(table.session.key) == [[0, 1, 1, 2], [100, 99.5, 101, 111]]
    (row,) = store.history()
    assert (row.date, row.casino, row.strategy, row.base_unit, row.initial_balance, row.goal,
            row.balance, row.outcome, row.total_time) == tuple(RECORD)
    assert type(row.initial_balance) is int and type(row.goal) is float
    assert (row.table_name, row.currency, row.seed, row.ledger_balance) == (T, "USD", "1", "100.00")


def test_history_is_newest_first_and_limited(tmp_path):
    store = SessionStore(tmp_path / "z.sqlite3")
    for n in range(5):
        table = VirtualTable(TableConfig(), VirtualClock(), store=store)
        table.save_data([f"0{n}/01/2024", *RECORD[1:]])
    assert [r.date for r in store.history(limit=3)] == ["04/01/2024", "03/01/2024", "02/01/2024"]
    assert len(store.history()) == 5


def test_text_from_the_user_is_stored_as_text_never_run(tmp_path):
    hostile = "x'); DROP TABLE records; --"
    store = SessionStore(tmp_path / "z.sqlite3")
    table = VirtualTable(TableConfig(casino=hostile, table=hostile), VirtualClock(), store=store)
    table.save_data(["d", hostile, "Zorvik", 1, 100, 10, 110, hostile, "0:00:01"])
    (row,) = store.history()
    assert row.casino == row.outcome == row.table_name == hostile


def test_a_file_that_is_not_a_store_is_a_clear_error(tmp_path):
    path = tmp_path / "z.sqlite3"
    path.write_bytes(b"this is not a database, just some text " * 50)
    with pytest.raises(StoreError, match="cannot use"):
        SessionStore(path).history()
    assert path.read_bytes().startswith(b"this is not")


def test_a_store_from_a_newer_version_is_refused(tmp_path):
    path = tmp_path / "z.sqlite3"
    with sqlite3.connect(path) as conn:
        conn.execute("PRAGMA user_version = 99")
    with pytest.raises(StoreError, match="newer version"):
        SessionStore(path).history()


def test_a_store_of_the_first_schema_gains_the_settings_and_mail_columns(tmp_path):
    from zorvik_host.store import SessionInfo
    path = tmp_path / "z.sqlite3"
    with closing(first_schema_store(path)) as conn, conn:
        conn.execute("INSERT INTO sessions (key, opened_at, casino, table_name, currency, seed)"
                     " VALUES ('k', '2024-01-02T10:00:00+00:00', 'C', 'T', 'USD', '4')")
        conn.execute("INSERT INTO records (session_id, saved_at, outcome) VALUES (1, 'now', 'Won')")
    store = SessionStore(path)
    (old,) = store.history()
    assert (old.outcome, old.seed, old.settings, old.mail) == ("Won", "4", None, None)
    store.save_record(SessionInfo("k2", "C", "T", "USD", "5", settings='{"max_loss": 50}'),
                      ["d", "C", "Zorvik", 1, 100, 10, 110, "Won", "0:00:01"], spins=2, ledger_balance="110.00")
    store.set_mail(SessionInfo("k2", "C", "T", "USD", "5"), "outbox/x.eml")
    new = store.record(2)
    assert new.settings_dict == {"max_loss": 50} and new.mail == "outbox/x.eml"


def test_no_store_yet_is_an_empty_history(tmp_path):
    assert SessionStore(tmp_path / "none.sqlite3").history() == []
    assert not (tmp_path / "none.sqlite3").exists()


def _damage(path):
    SessionStore(path).check()
    table = VirtualTable(TableConfig(seed=1), VirtualClock(), store=SessionStore(path))
    for n in range(300):
        table.save_data(["d", C, "Zorvik", n, 100, 10, 110, "Won" * 40, "0:00:01"])
    data = bytearray(path.read_bytes())
    data[4096 * 2 + 8: 4096 * 2 + 200] = b"\xff" * 192   # a page of the records table
    path.write_bytes(bytes(data))


def _foreign_table(path):
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("CREATE TABLE sessions (id INTEGER PRIMARY KEY, who TEXT)")
        conn.execute("PRAGMA user_version = 2")


def _other_program(path):
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("CREATE TABLE photos (id INTEGER PRIMARY KEY, blob BLOB)")


STORES = [
    ("damaged pages", _damage, "is damaged"),
    ("sessions of another shape", _foreign_table,
     "is not a zorvik session store (its table sessions has other columns)"),
    ("another program's database", _other_program,
     "is not a zorvik session store (it holds tables of another program)"),
    ("not a database", lambda p: p.write_bytes(b"just some text " * 400), "is damaged"),
]


@pytest.mark.parametrize("make, message", [s[1:] for s in STORES], ids=[s[0] for s in STORES])
def test_a_damaged_or_foreign_store_is_refused_before_the_first_spin_and_kept(
        tmp_path, capsys, make, message):
    path = tmp_path / "zorvik.sqlite3"
    make(path)
    before = path.read_bytes()
    status, out, err = play_cli(capsys, tmp_path)
    assert status == 1 and out == ""
    assert str(path) in err and message in err and "nothing was" in err
    assert path.read_bytes() == before


UPGRADER = """
import os, sys, time
from zorvik_host.store import SessionStore
while not os.path.exists(sys.argv[2]):
    time.sleep(0.001)
SessionStore(sys.argv[1]).check()
"""


def test_stores_opened_at_once_upgrade_a_first_schema_store_once(tmp_path):
    path, go = tmp_path / "z.sqlite3", tmp_path / "go"
    for _ in range(3):
        path.unlink(missing_ok=True)
        go.unlink(missing_ok=True)
        first_schema_store(path).close()
        children = [subprocess.Popen([sys.executable, "-c", UPGRADER, str(path), str(go)],
                                     stderr=subprocess.PIPE, text=True) for _ in range(6)]
        go.touch()
        for child in children:
            assert child.wait(timeout=60) == 0, child.stderr.read()
        with closing(sqlite3.connect(path)) as conn:
            columns = [row[0] for row in conn.execute("SELECT name FROM pragma_table_info('sessions')")]
        assert columns == EXPECTED["sessions"] and len(columns) == len(set(columns))
