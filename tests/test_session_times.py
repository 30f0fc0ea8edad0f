"""When a session opened and closed: stored from the session's own clock, kept
through a refused store and its recovery, upgraded from older stores without
losing what they held, and what `history` sorts by."""

import json
import sqlite3
from contextlib import closing
from datetime import datetime, timezone

import pytest

from conftest import run_cli
from test_kept_sessions import RECORD, fail_from, good_file
from records_support import first_schema_store
from zorvik_host.clock import VirtualClock
from zorvik_host.store import SessionStore
from zorvik_host.store_schema import EXPECTED
from zorvik_host.table import TableConfig, VirtualTable

T = datetime(2026, 3, 1, 9, 30, tzinfo=timezone.utc).timestamp()


def utc(seconds):
    return datetime.fromtimestamp(seconds, timezone.utc).isoformat(timespec="seconds")


def play_on(store, opened, minutes, casino):
    """A session on a clock that reads `opened` when the table opens, closed `minutes` later."""
    clock = VirtualClock(start=opened)
    table = VirtualTable(TableConfig(casino=casino, seed=1), clock, store=store)
    clock.sleep(60 * minutes)
    for points in ([0, 1], [100, 110]):
        table.save_balance(points)
    table.save_data([RECORD[0], casino, *RECORD[2:]])
    return table


def history(capsys, tmp_path, *argv):
    status, out, err = run_cli(capsys, "history", "--data-dir", str(tmp_path), *argv, "--json")
    assert status == 0, err
    return json.loads(out)


def test_history_shows_and_sorts_by_when_each_session_opened_not_when_it_was_stored(capsys, tmp_path):
    store = SessionStore(tmp_path / "zorvik.sqlite3")
    # Stored in this order; opened in another: the long session opened first and closed last.
    play_on(store, T + 600, 5, "Short")
    play_on(store, T, 30, "Long")
    sessions = history(capsys, tmp_path)["sessions"]
    assert [(s["casino"], s["record_id"]) for s in sessions] == [("Short", 1), ("Long", 2)]
    assert [(s["opened_at"], s["closed_at"]) for s in sessions] == [
        (utc(T + 600), utc(T + 900)), (utc(T), utc(T + 1800))]
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path))
    local = datetime.fromtimestamp(T).astimezone()
    row = [line for line in out.splitlines() if "Long" in line][0]
    assert f"{local:%Y-%m-%d %H:%M:%S}" in row and f"{datetime.fromtimestamp(T + 1800):%H:%M:%S}" in row
    status, out, _ = run_cli(capsys, "history", "show", "2", "--data-dir", str(tmp_path))
    assert f"closed            {datetime.fromtimestamp(T + 1800):%Y-%m-%d %H:%M:%S}" in out


def test_a_recovered_session_keeps_its_own_times_and_its_place(capsys, tmp_path, monkeypatch):
    store = SessionStore(tmp_path / "zorvik.sqlite3")
    with monkeypatch.context() as m:
        fail_from(m, "_connect", RuntimeError("locked"))
        refused = play_on(store, T, 10, "Refused")
    kept = json.loads(store.unsaved.read_text())
    assert kept["session"]["opened_at"] == utc(T) and kept["record"]["closed_at"] == utc(T + 600)
    play_on(SessionStore(tmp_path / "zorvik.sqlite3"), T + 3600, 10, "Later")
    status, _, err = run_cli(capsys, "history", "--data-dir", str(tmp_path), "--recover", str(store.unsaved))
    assert status == 0, err
    sessions = history(capsys, tmp_path)["sessions"]
    assert [s["casino"] for s in sessions] == ["Later", "Refused"]  # stored last, opened first
    assert (sessions[1]["opened_at"], sessions[1]["closed_at"]) == (utc(T), utc(T + 600))
    assert refused.record_id is None


@pytest.mark.parametrize("key, opened", [
    ("20240102-100000-abcdef", datetime(2024, 1, 2, 10, 0, 0).astimezone(timezone.utc)),  # local time
    ("k", None),  # a key that tells nothing: the time it is stored
])
def test_a_session_kept_by_an_older_version_opened_as_its_key_tells(capsys, tmp_path, key, opened):
    kept = good_file()
    kept["session"]["key"] = key  # and no opening, no closing: the older files had neither
    path = tmp_path / f"unsaved-{key}.json"
    path.write_text(json.dumps(kept))
    before = datetime.now(timezone.utc).replace(microsecond=0)
    status, _, err = run_cli(capsys, "history", "--data-dir", str(tmp_path), "--recover", str(path))
    assert status == 0, err
    (session,) = history(capsys, tmp_path)["sessions"]
    found = datetime.fromisoformat(session["opened_at"])
    assert found == opened if opened else before <= found <= datetime.now(timezone.utc)
    assert session["closed_at"] is None


def test_an_older_store_is_upgraded_keeping_every_value_and_when_each_session_was_stored(
        capsys, tmp_path):
    path = tmp_path / "zorvik.sqlite3"
    stored = ["2024-01-02T10:05:00+01:00", "2024-01-03T08:00:00+00:00"]
    with closing(first_schema_store(path)) as conn, conn:
        for n, (key, at) in enumerate(zip(["20240102-100000-abcdef", "by-hand"], stored), 1):
            conn.execute("INSERT INTO sessions (key, opened_at, casino, table_name, currency, seed, spins,"
                         " ledger_balance, curve_image) VALUES (?, ?, 'C', 'T', 'USD', '4', 7, '110.00', 'c.png')",
                         (key, at))
            conn.execute("INSERT INTO records (session_id, saved_at, date, outcome, balance)"
                         " VALUES (?, ?, '02/01/2024', 'Won', 110)", (n, at))
        before = {table: conn.execute(f"SELECT * FROM {table}").fetchall()
                  for table in ("records", "balance_lists")}
    sessions = history(capsys, tmp_path)["sessions"]
    by_key = datetime(2024, 1, 2, 10, 0, 0).astimezone(timezone.utc).isoformat(timespec="seconds")
    # "by-hand" tells no time: it opened, as far as the store knows, when it was stored.
    assert [(s["record_id"], s["opened_at"], s["closed_at"]) for s in sessions] == [
        (2, "2024-01-03T08:00:00+00:00", None), (1, by_key, None)]
    with closing(sqlite3.connect(path)) as conn:
        columns = [row[0] for row in conn.execute("SELECT name FROM pragma_table_info('sessions')")]
        assert columns == EXPECTED["sessions"]
        assert [row for row in conn.execute(
            "SELECT key, stored_at, spins, ledger_balance, curve_image, seed FROM sessions ORDER BY id")] == [
            ("20240102-100000-abcdef", stored[0], 7, "110.00", "c.png", "4"),
            ("by-hand", stored[1], 7, "110.00", "c.png", "4")]
        assert {table: conn.execute(f"SELECT * FROM {table}").fetchall()
                for table in ("records", "balance_lists")} == before
    status, out, _ = run_cli(capsys, "history", "show", "1", "--data-dir", str(tmp_path))
    assert "closed            not recorded (stored by an older version)" in out
