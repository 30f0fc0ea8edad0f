"""A session store whose write lock another program holds: refused before the
first spin, waited for a moment, or, refused at the session's end, the session
kept aside and recovered once the store is free."""

import json
import subprocess
import sys

import pytest

from records_support import play_cli
from zorvik_host import store as store_module
from zorvik_host.store import SessionStore


HOLDER = """
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute(f"BEGIN {sys.argv[3]}")
if sys.argv[3] == "EXCLUSIVE":
    conn.execute("UPDATE sessions SET spins = spins")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
conn.rollback()
"""


@pytest.fixture
def hold_store():
    """hold(path, seconds): another process holds the store's write lock."""
    holders = []

    def hold(path, seconds, mode="IMMEDIATE"):
        SessionStore(path).check()
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), str(seconds), mode],
                                  stdout=subprocess.PIPE, text=True)
        holders.append(holder)
        assert holder.stdout.readline() == "held\n"
        return holder
    hold.holders = holders
    yield hold
    for holder in holders:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("mode", ["IMMEDIATE", "EXCLUSIVE"])
def test_a_store_locked_by_another_program_is_refused_before_the_first_spin(
        tmp_path, capsys, hold_store, monkeypatch, mode):
    monkeypatch.setattr(store_module, "CHECK_WAIT_SECONDS", 0.2)
    hold_store(tmp_path / "zorvik.sqlite3", 30, mode)
    status, out, err = play_cli(capsys, tmp_path)
    assert status == 1 and out == ""
    assert f"the session store {tmp_path / 'zorvik.sqlite3'} is locked by another program" in err


def test_a_session_the_store_refuses_at_its_end_is_kept_and_said(tmp_path, capsys, hold_store,
                                                                    monkeypatch):
    monkeypatch.setattr(store_module, "SAVE_WAIT_SECONDS", 0.2)
    monkeypatch.setattr(SessionStore, "check", lambda self: None)  # locked only after the check
    hold_store(tmp_path / "zorvik.sqlite3", 30)
    status, out, err = play_cli(capsys, tmp_path)
    assert status == 1
    (unsaved,) = tmp_path.glob("unsaved-*.json")
    assert f"the session was played but not stored" in err and str(unsaved) in err
    assert "outcome" in out and f"NOT stored; kept in {unsaved}" in out
    kept = json.loads(unsaved.read_text())
    assert kept["record"]["values"][7] in {"Won", "Lost", "Table Limit", "Tied"}
    assert len(kept["balance_lists"]) == 2 and kept["mail"] and kept["curve_image"]
    assert f"{tmp_path / 'zorvik.sqlite3'} is locked by another program (waited 0.2 s)" in kept["refused"]
    assert len(list((tmp_path / "outbox").iterdir())) == 1  # the mail went out all the same

    # Once the store is free again, the kept session goes in whole.
    monkeypatch.undo()
    holder = hold_store.holders[-1]
    holder.kill()
    holder.wait()
    from zorvik_host.cli import main
    assert main(["history", "--data-dir", str(tmp_path), "--recover", str(unsaved)]) == 0
    assert "as record #1" in capsys.readouterr().out and not unsaved.exists()
    store = SessionStore(tmp_path / "zorvik.sqlite3")
    (row,) = store.history()
    assert [row.outcome, row.curve_image, row.mail] == [kept["record"]["values"][7],
                                                         kept["curve_image"], kept["mail"]]
    assert len(store.balance_lists(kept["session"]["key"])) == 2
    assert main(["history", "--data-dir", str(tmp_path), "--recover", str(unsaved)]) == 1
    assert f"{unsaved} is not a session kept aside by zorvik" in capsys.readouterr().err


def test_a_store_locked_for_a_moment_is_waited_for(tmp_path, capsys, hold_store, monkeypatch):
    monkeypatch.setattr(SessionStore, "check", lambda self: None)
    holder = hold_store(tmp_path / "zorvik.sqlite3", 1.0)
    status, out, err = play_cli(capsys, tmp_path)
    assert status == 0, err
    assert not list(tmp_path.glob("unsaved-*")) and len(SessionStore(tmp_path / "zorvik.sqlite3").history()) == 1
    assert holder.wait(timeout=30) == 0
