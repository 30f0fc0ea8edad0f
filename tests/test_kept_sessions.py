"""A played session is never lost: what the store does not take is kept in a file
beside it, and `history --recover` stores that file once, whatever it holds."""

import json
import os
import shutil
import signal
import sys
import threading
from pathlib import Path

import pytest

from conftest import run_cli
from zorvik_host import unsaved as kept_files
from zorvik_host.clock import VirtualClock
from zorvik_host.store import SessionStore
from zorvik_host.table import TableConfig, VirtualTable

RECORD = ["25/03/2024", "Virtual Casino", "Zorvik", 1, 100, 10, 110, "Won", "0:00:05"]


def closed_session(tmp_path, casino="Virtual Casino", record=True):
    """A table whose session closes as the strategy closes it: its two balance
    lists, then its record. The store, and the table."""
    store = SessionStore(tmp_path / "zorvik.sqlite3")
    table = VirtualTable(TableConfig(casino=casino, seed=1), VirtualClock(), store=store)
    for points in ([0, 1, 2], [100, 105, 110]):
        table.save_balance(points)
    if record:
        table.save_data([RECORD[0], casino, *RECORD[2:]])
    return store, table


def good_file():
    """A kept session as the store writes it."""
    return {"session": {"key": "k", "casino": "C", "table_name": "T", "currency": "USD", "seed": "1",
                        "settings": None},
            "balance_lists": [[0, 1], [100, 101]],
            "record": {"values": list(RECORD), "spins": 3, "ledger_balance": "110.00"},
            "curve_image": None, "mail": None, "refused": "locked", "stored_lists": 0}


def kept(store):
    return json.loads(store.unsaved.read_text())


def recover(capsys, tmp_path, path):
    return run_cli(capsys, "history", "--data-dir", str(tmp_path), "--recover", str(path))


def fail_from(monkeypatch, method, exc, after=0):
    """Makes SessionStore.`method` raise `exc` from its call number `after` + 1 on."""
    original = getattr(SessionStore, method)
    calls = []

    def failing(self, *args):
        calls.append(args)
        if len(calls) > after:
            raise exc
        return original(self, *args)
    monkeypatch.setattr(SessionStore, method, failing)


# -- whatever fails, the file keeps the session ----------------------------------

@pytest.mark.parametrize("method, after, exc, stored_lists", [
    ("_write_record", 0, ValueError("a value the store cannot take"), 2),
    ("_write_balance_list", 1, RuntimeError("disk trouble"), 1),
    ("_connect", 0, MemoryError(), 0),
])
def test_a_write_that_fails_in_any_way_leaves_the_session_in_its_file(
        tmp_path, monkeypatch, method, after, exc, stored_lists):
    fail_from(monkeypatch, method, exc, after)
    store, table = closed_session(tmp_path)
    found = kept(store)
    assert found["stored_lists"] == stored_lists
    assert found["balance_lists"] == [[0, 1, 2], [100, 105, 110]][stored_lists:]
    assert found["record"]["values"] == RECORD and table.record_id is None
    assert type(exc).__name__ in found["refused"] and found["refused"] == str(store.refusal)


def test_a_name_no_encoding_takes_is_kept_and_then_refused_in_one_line(tmp_path, capsys):
    store, _ = closed_session(tmp_path, casino="Caf\udce9")
    assert "surrogates not allowed" in str(store.refusal)
    assert kept(store)["record"]["values"][1] == "Caf\udce9"  # escaped in the file, kept as it was
    status, out, err = recover(capsys, tmp_path, store.unsaved)
    assert status == 2 and out == ""
    assert err == (f"zorvik history: error: {store.unsaved} is not a session kept aside by zorvik"
                   " (the session's casino holds a character that is not text (a lone surrogate))\n")
    assert store.unsaved.exists() and store.history() == []


def test_ctrl_c_while_writing_keeps_the_session_and_is_raised_again(tmp_path, monkeypatch):
    fail_from(monkeypatch, "_write_record", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        closed_session(tmp_path)
    (path,) = tmp_path.glob("unsaved-*.json")
    assert json.loads(path.read_text())["record"]["values"] == RECORD


def test_a_session_that_cannot_be_kept_either_says_both(tmp_path, monkeypatch):
    from zorvik_host import safe_files
    from zorvik_host.store import StoreError
    fail_from(monkeypatch, "_write_record", ValueError("refused"))

    def disk_full(path, write, **kw):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(safe_files, "replace_atomically", disk_full)
    store = SessionStore(tmp_path / "zorvik.sqlite3")
    with pytest.raises(StoreError, match=r"refused the session \(ValueError: refused\), and it cannot"
                                         r" be kept in .*unsaved-.*No space left on device"):
        VirtualTable(TableConfig(), VirtualClock(), store=store).save_data(RECORD)
    assert store.unsaved is None and not list(tmp_path.glob("unsaved-*"))


def mail_fails(self, *args, **kwargs):
    raise RuntimeError("the mail server went away")


@pytest.mark.parametrize("send_email", [None, mail_fails])
def test_play_keeps_a_session_whose_record_fails_and_recover_stores_it(tmp_path, capsys, monkeypatch,
                                                                      send_email):
    with monkeypatch.context() as patch:
        fail_from(patch, "_write_record", ValueError("no room for it"))
        if send_email is not None:  # and then the close fails too
            patch.setattr(VirtualTable, "send_email", send_email)
        status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", "3",
                                   "--casino", "Zürich ♠", "--no-window", "--quiet")
    (path,) = tmp_path.glob("unsaved-*.json")
    assert status == 1 and "Traceback" not in err
    assert f"the session was played but not stored (ValueError: no room for it); it is kept in {path}" in err
    assert ("the session did not finish: the mail server went away" in err) == (send_email is not None)
    assert f"NOT stored; kept in {path}" in out
    status, out, err = recover(capsys, tmp_path, path)
    assert (status, err) == (0, "") and "as record #1" in out and not path.exists()
    (row,) = SessionStore(tmp_path / "zorvik.sqlite3").history()
    assert (row.casino, row.mail is None) == ("Zürich ♠", send_email is not None)


@pytest.mark.parametrize("through", ["option", "environment"])
def test_a_data_directory_that_is_not_utf8_text_is_refused_before_the_first_spin(
        tmp_path, capsys, monkeypatch, through):
    """The store keeps the paths of the curve and the mail as text."""
    data = tmp_path / "Caf\udce9"
    argv = ["play", "--seed", "3", "--no-window", "--quiet"]
    if through == "option":
        argv += ["--data-dir", str(data)]
    else:
        monkeypatch.setenv("ZORVIK_DATA_DIR", str(data))
    status, out, err = run_cli(capsys, *argv)
    assert (status, out) == (1, "") and not data.exists()
    assert err.startswith(f"zorvik: error: the data directory {str(data)!r} holds a byte that is not UTF-8 text")


# -- stored once ------------------------------------------------------------------

@pytest.mark.parametrize("kept_lists, record", [
    (2, True),  # the whole close: its record tells it is stored
    (1, False),  # the second list only (the session went no further): the count of lists tells
])
def test_a_kept_session_recovered_again_is_not_stored_twice(tmp_path, capsys, monkeypatch,
                                                            kept_lists, record):
    """Again from a copy: the file a first recovery stored but could not remove."""
    with monkeypatch.context() as patch:
        fail_from(patch, "_write_balance_list", RuntimeError("busy"), after=2 - kept_lists)
        store, table = closed_session(tmp_path, record=record)
    copy = tmp_path / "copy.json"
    shutil.copy(store.unsaved, copy)
    assert recover(capsys, tmp_path, store.unsaved)[0] == 0
    status, out, err = recover(capsys, tmp_path, copy)
    assert (status, err) == (0, "") and not copy.exists()
    assert out.startswith(f"The session kept in {copy} was already stored in {store.path}")
    assert out.rstrip().endswith(f"nothing is stored twice, and {copy} is removed")
    assert store.balance_lists(table.session.key) == [[0, 1, 2], [100, 105, 110]]
    assert len(store.history()) == int(record)


def test_a_kept_file_of_a_stored_session_with_another_record_is_left_alone(tmp_path, capsys):
    path = tmp_path / "unsaved-k.json"
    path.write_text(json.dumps(good_file()))
    assert recover(capsys, tmp_path, path)[0] == 0
    other = good_file()
    other["record"]["values"][6] = 90
    path.write_text(json.dumps(other))
    status, out, err = recover(capsys, tmp_path, path)
    assert status == 1 and out == "" and path.exists()
    assert err == (f"zorvik: error: {tmp_path / 'zorvik.sqlite3'} holds another record of the session"
                   f" k kept in {path}: nothing was stored, and {path} is left as it is\n")
    (row,) = SessionStore(tmp_path / "zorvik.sqlite3").history()
    assert row.balance == 110 and len(SessionStore(tmp_path / "zorvik.sqlite3").balance_lists("k")) == 2


def test_recover_answers_in_json_as_the_schema_says(tmp_path, capsys, monkeypatch):
    from test_cli_figures import _validator
    with monkeypatch.context() as patch:
        fail_from(patch, "_write_record", ValueError("refused"))
        store, _ = closed_session(tmp_path)
    copy = tmp_path / "copy.json"
    shutil.copy(store.unsaved, copy)
    answers = []
    for path in (store.unsaved, copy):
        status, out, err = run_cli(capsys, "history", "--data-dir", str(tmp_path), "--recover",
                                   str(path), "--json")
        assert (status, err) == (0, "")
        answers.append(json.loads(out))
    assert [list(_validator("history recover").iter_errors(a)) for a in answers] == [[], []]
    assert [(a["record_id"], a["already_stored"], a["removed"]) for a in answers] == [
        (1, False, True), (1, True, True)]


def test_a_recovery_that_cannot_remove_its_file_says_so_and_a_second_stores_nothing(
        tmp_path, capsys, monkeypatch):
    fail_from(monkeypatch, "_write_record", ValueError("refused"))
    store, _ = closed_session(tmp_path)
    monkeypatch.undo()
    path = store.unsaved
    with monkeypatch.context() as patch:
        patch.setattr(Path, "unlink", lambda self, missing_ok=False: (_ for _ in ()).throw(
            PermissionError(13, "Permission denied")))
        status, out, err = recover(capsys, tmp_path, path)
    assert status == 1 and "as record #1" in out and path.exists()
    assert err == (f"zorvik: error: {path} could not be removed (Permission denied); remove it:"
                   " recovering it again stores nothing twice\n")
    status, out, _ = recover(capsys, tmp_path, path)
    assert status == 0 and "already stored" in out and "as record #1" in out and not path.exists()
    assert len(store.history()) == 1


def test_two_recoveries_at_once_store_the_session_once(tmp_path, monkeypatch):
    fail_from(monkeypatch, "_write_record", ValueError("refused"))
    store, table = closed_session(tmp_path)
    monkeypatch.undo()
    both_read = threading.Barrier(2, timeout=10)
    connect = SessionStore._connect

    def after_reading(self, *args):  # both have read the file before either takes the lock
        both_read.wait()
        return connect(self, *args)
    monkeypatch.setattr(SessionStore, "_connect", after_reading)
    done = []
    workers = [threading.Thread(target=lambda: done.append(SessionStore(store.path).recover(store.unsaved)))
               for _ in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=30)
    assert sorted(d.already for d in done) == [False, True]
    assert {d.record_id for d in done} == {1} and not store.unsaved.exists()
    monkeypatch.undo()
    assert len(store.history()) == 1 and len(store.balance_lists(table.session.key)) == 2


# -- a damaged or crafted file ---------------------------------------------------------

def changed(**change):
    def make(found):
        for where, value in change.items():
            *path, last = where.split("__")
            target = found
            for step in path:
                target = target[int(step)] if step.isdigit() else target[step]
            if value is KeyError:
                del target[last]
            else:
                target[int(last) if last.isdigit() else last] = value
        return json.dumps(found)
    return make


CRAFTED = [
    ("deep lists", lambda found: "[" * 200_000 + "]" * 200_000, "nested too deeply"),
    ("deep record", lambda found: json.dumps(found)[:-1] + ', "x": ' + "[" * 200_000 + "]" * 200_000 + "}",
     "nested too deeply"),
    ("spins past SQLite", changed(record__spins=2**63), "the record's spins is not a whole number"),
    ("negative spins", changed(record__spins=-1), "the record's spins is not a whole number"),
    ("spins true", changed(record__spins=True), "the record's spins is not a whole number"),
    ("a balance past SQLite", changed(record__values__6=-(2**63) - 1), "record value 7 is not a value"),
    ("a surrogate escape", lambda found: json.dumps(found).replace('"T"', '"\\ud800"'),
     "the session's table_name holds a character that is not text"),
    ("a surrogate in a point", changed(balance_lists__1__0="\udfff"), "a point of balance list 2 holds"),
    ("a list in a point", changed(balance_lists__0__1=[1]), "a point of balance list 1 is not a value"),
    ("eight record values", changed(record__values=RECORD[:8]), "the record holds 8 values, not 9"),
    ("no session key", changed(session__key=KeyError), "its session lacks 'key'"),
    ("an empty key", changed(session__key=""), "the session's key is empty"),
    ("a number key", changed(session__key=7), "the session's key is not text"),
    ("an unknown key", changed(session__admin=True), "its session holds the unknown key 'admin'"),
    ("lists not a list", changed(balance_lists={"a": 1}), "its balance lists is not a list"),
    ("a mail note number", changed(mail=5), "its mail is not text"),
    ("a list at the top", lambda found: "[]", "the file is not an object"),
    ("not JSON", lambda found: "{'session': 1}", "not JSON: Expecting property name"),
    ("not UTF-8", lambda found: json.dumps(found).replace('"C"', '"Caf\xe9"').encode("latin-1"),
     "(not UTF-8 text)"),
    ("an int of 5000 digits", lambda found: json.dumps(found).replace('"spins": 3', '"spins": ' + "9" * 5000),
     "a number of too many digits"),
]


@pytest.mark.parametrize("text, why", [pytest.param(make, why, id=label) for label, make, why in CRAFTED])
def test_a_crafted_kept_file_is_refused_in_one_line_and_left_alone(tmp_path, capsys, text, why):
    path = tmp_path / "unsaved-x.json"
    made = text(good_file())
    path.write_bytes(made if isinstance(made, bytes) else made.encode())
    before = path.read_bytes()
    status, out, err = recover(capsys, tmp_path, path)
    assert status == 2 and out == "" and len(err.splitlines()) == 1
    assert err.startswith(f"zorvik history: error: {path} is not a session kept aside by zorvik (")
    assert why in err
    assert path.read_bytes() == before and SessionStore(tmp_path / "zorvik.sqlite3").history() == []


def test_the_well_made_file_of_those_cases_is_stored(tmp_path, capsys):
    path = tmp_path / "unsaved-x.json"
    path.write_text(json.dumps(good_file()))
    assert recover(capsys, tmp_path, path)[0] == 0 and not path.exists()


def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


@pytest.mark.skipif(sys.platform == "win32", reason="FIFOs and /dev/zero are POSIX")
@pytest.mark.parametrize("where, why", [
    (lambda tmp_path: Path("/dev/zero"), "not a regular file"),
    (fifo, "not a regular file"),  # opening it waits for no writer
    (lambda tmp_path: tmp_path, "not a regular file"),
    (lambda tmp_path: tmp_path / "missing.json", "No such file or directory"),
])
def test_only_a_regular_file_is_read(tmp_path, capsys, where, why):
    path = where(tmp_path)
    before = signal.signal(signal.SIGALRM, lambda *_: pytest.fail("the recovery waited"))
    signal.setitimer(signal.ITIMER_REAL, 10)
    try:
        status, out, err = recover(capsys, tmp_path, path)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    assert status == (1 if "No such" in why else 2) and out == ""
    assert err.endswith(f"{path} is not a session kept aside by zorvik ({why})\n")


def test_a_file_larger_than_any_kept_session_is_not_read(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(kept_files, "MAX_BYTES", 1000)
    path = tmp_path / "unsaved-x.json"
    path.write_text(json.dumps(good_file()) + " " * 1000)
    status, _, err = recover(capsys, tmp_path, path)
    assert status == 2 and "(larger than 1000 bytes)" in err
