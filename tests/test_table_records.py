"""What the table keeps: the SQLite store, the report mail, the drawn curve; and its clock."""

import email
import email.policy
import json
import sqlite3
import subprocess
import sys
from contextlib import closing

import pytest

from conftest import run_cli
from zorvik_host.clock import VirtualClock
from zorvik_host.live_graph import drawing_module
from zorvik_host.mail import Mailer, MailError, SmtpSettings
from zorvik_host import store as store_module
from zorvik_host.store import SessionStore, StoreError
from zorvik_host.store_schema import EXPECTED
from zorvik_host.table import TableConfig, VirtualTable

C, T = "Virtual Casino", "Roulette 1"
RECORD = ["25/03/2024", C, "Zorvik", 0.333, 100, 10.5, 111, "Won", "0:12:05"]


def table_with(tmp_path, **kw):
    store = SessionStore(tmp_path / "zorvik.sqlite3")
    mailer = Mailer(tmp_path / "outbox", **kw)
    return VirtualTable(TableConfig(seed=1), VirtualClock(), store=store, mailer=mailer)


# -- the store ----------------------------------------------------------------------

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


# -- the mail -----------------------------------------------------------------------

def send_report(table, to_addr="player@example.com"):
    table.send_email(C, T, to_addr, "Won", "USD", 0.333, 100, 111, 10, "0:12:05", "Zorvik",
                     from_addr="support@zorvik.example")
    return table.delivery


def test_the_report_goes_to_the_outbox_as_a_proper_message(tmp_path):
    delivery = send_report(table_with(tmp_path))
    (path,) = (tmp_path / "outbox").iterdir()
    assert delivery.outbox_file == path and delivery.error is None
    msg = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
    assert msg["From"] == "support@zorvik.example" and msg["To"] == "player@example.com"
    # The strategy's 111 is not what the table holds: the subject says so.
    assert msg["Subject"] == f"Zorvik session report: Won ({C}, {T}), but the table's ledger holds 100.00"
    assert msg["Date"] and msg["Message-ID"]
    body = msg.get_content()
    for line in ("Outcome:          Won", "Base unit:        0.333", "Final balance:    111.00\n",
                 "Session time:     0:12:05", "Table ledger:     100.00"):
        assert line in body


@pytest.mark.parametrize("address", [
    "player@example.com\nBcc: everyone@example.com", "no-at-sign", "a@b, c@d", "<a@b>", "", 5,
])
def test_recipients_that_are_not_one_plain_address_are_refused(tmp_path, address):
    with pytest.raises(MailError):
        send_report(table_with(tmp_path), address)
    assert not (tmp_path / "outbox").exists()


class FakeSMTP:
    """Records what an SMTP session was asked to do."""

    sessions = []

    def __init__(self, host, port, timeout=None, context=None):
        self.log = [("connect", host, port, context is not None)]
        FakeSMTP.sessions.append(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.log.append(("quit",))

    def starttls(self, context=None):
        assert context is not None and context.verify_mode != 0  # certificates are checked
        self.log.append(("starttls",))

    def login(self, user, password):
        self.log.append(("login", user, password))

    def send_message(self, msg):
        self.log.append(("send", msg["To"]))


@pytest.fixture
def smtp():
    FakeSMTP.sessions = []
    return FakeSMTP


def test_smtp_logs_in_only_after_starttls_with_the_password_from_the_environment(tmp_path, smtp):
    settings = SmtpSettings(host="mail.example.com", port=587, user="zorvik")
    table = table_with(tmp_path, smtp=settings, environ={"ZORVIK_SMTP_PASSWORD": "s3cret"},
                       smtp_factory=smtp)
    delivery = send_report(table)
    (session,) = smtp.sessions
    assert session.log == [("connect", "mail.example.com", 587, False), ("starttls",),
                           ("login", "zorvik", "s3cret"), ("send", "player@example.com"), ("quit",)]
    assert delivery.error is None and "s3cret" not in delivery.describe()
    assert not (tmp_path / "outbox").exists()
    assert "s3cret" not in table.message.as_string()


def test_a_mail_that_cannot_be_sent_is_kept_in_the_outbox_and_says_so(tmp_path, smtp):
    settings = SmtpSettings(host="mail.example.com", port=587, user="zorvik")
    delivery = send_report(table_with(tmp_path, smtp=settings, environ={}, smtp_factory=smtp))
    assert smtp.sessions == []
    assert "ZORVIK_SMTP_PASSWORD" in delivery.error
    assert delivery.outbox_file.exists() and "NOT sent" in delivery.describe()


def test_smtp_settings_from_the_environment():
    env = {"ZORVIK_SMTP_HOST": "mx.example.com", "ZORVIK_SMTP_SECURITY": "ssl",
           "ZORVIK_SMTP_USER": "me", "ZORVIK_SMTP_PASSWORD": "not read here"}
    assert SmtpSettings.from_env(env) == SmtpSettings("mx.example.com", 465, "me", "ssl")
    assert SmtpSettings.from_env(env, port=2465).port == 2465
    assert SmtpSettings.from_env({}) is None
    with pytest.raises(MailError, match="unencrypted"):
        SmtpSettings("mx.example.com", 25, user="me", security="none")


# -- the live window ----------------------------------------------------------------

def test_the_window_draws_the_collected_curve_to_a_png_and_says_where(tmp_path):
    said = []
    module = drawing_module(tmp_path / "curves", "session-1", announce=said.append)
    window = module.LiveGraph("Live Stats", "Zorvik", "assets/Crandel_logo.ico", 100)
    spins, balances = [0], [100]
    window.update_graph("Zorvik", spins, balances, 0)
    spins += [1, 2]
    balances += [99, 101.5]
    window.update_graph("Zorvik", spins, balances, 2)
    window.keep_alive()
    spins.append(3)  # the session's own list keeps growing; the window drew what it was given
    window.run()
    path = tmp_path / "curves" / "session-1.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert window.image_path == path and said == [f"Balance curve drawn to {path}"]
    assert (window.spins, window.balances, window.updates) == ([0, 1, 2], [100, 99, 101.5], 2)
    assert module.windows == [window]


def test_an_update_with_unequal_lists_is_refused(tmp_path):
    window = drawing_module(tmp_path, "s").LiveGraph("Live Stats", "Zorvik", "i", 100)
    with pytest.raises(ValueError, match="one balance per spin"):
        window.update_graph("Zorvik", [0, 1], [100], 0)


def grow(points, *more):
    points += more  # in place, as the session appends to its lists
    return points


# Each case: successive updates, each made from the lists handed over before
# (None at first); the window must hold what it was given each time.
CURVE_UPDATES = {
    "the session's lists growing": [
        lambda s, b: ([0], [100]), lambda s, b: (grow(s, 1, 2), grow(b, 99, 101.5)),
        lambda s, b: (grow(s, 3), grow(b, 98))],
    "new lists each time": [
        lambda s, b: ([0], [100]), lambda s, b: ([0, 1], [100, 99]), lambda s, b: ([0, 1, 2], [7, 99, 97])],
    "the same lists changed before their last point": [
        lambda s, b: ([0, 1], [100, 99]), lambda s, b: (s, [100, 42]), lambda s, b: (grow(s, 2), [7, 42, 43])],
    "a shorter curve": [
        lambda s, b: ([0, 1, 2], [100, 99, 97]), lambda s, b: ([0], [100]), lambda s, b: (grow(s, 1), grow(b, 9))],
    "other sequences": [
        lambda s, b: ((0, 1), (100, 99)), lambda s, b: (range(3), (100, 99, 97))],
    "an empty curve": [
        lambda s, b: ([], []), lambda s, b: (grow(s, 0), grow(b, 100))],
}


@pytest.mark.parametrize("updates", CURVE_UPDATES.values(), ids=CURVE_UPDATES.keys())
def test_the_window_holds_each_curve_it_is_given_in_lists_of_its_own(tmp_path, updates):
    window = drawing_module(tmp_path, "s").LiveGraph("Live Stats", "Zorvik", "i", 100)
    spins = balances = None
    for update in updates:
        spins, balances = update(spins, balances)
        expected = list(spins), list(balances)
        window.update_graph("Zorvik", spins, balances, 0)
        assert (window.spins, window.balances) == expected
    if isinstance(spins, list):  # the caller's lists change on; the window's do not
        spins.append(-1)
        balances.clear()
    assert (window.spins, window.balances) == expected


def test_a_refused_update_leaves_the_curve_as_it_was(tmp_path):
    window = drawing_module(tmp_path, "s").LiveGraph("Live Stats", "Zorvik", "i", 100)
    spins, balances = [0, 1], [100, 99]
    window.update_graph("Zorvik", spins, balances, 2)
    with pytest.raises(ValueError, match="one balance per spin"):
        window.update_graph("Zorvik", grow(spins, 2, 3), grow(balances, 97), 4)
    assert (window.spins, window.balances, window.stake, window.updates) == ([0, 1], [100, 99], 2, 1)


def test_without_matplotlib_the_points_are_written_instead(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    monkeypatch.setitem(sys.modules, "matplotlib.backends.backend_agg", None)
    said = []
    window = drawing_module(tmp_path, "s", announce=said.append).LiveGraph("L", "Zorvik", "i", 100)
    window.update_graph("Zorvik", [0, 1], [100, 101], 0)
    window.run()
    assert (tmp_path / "s.csv").read_text() == "spin,balance\n0,100\n1,101\n"
    assert "matplotlib cannot be imported" in said[0]


# -- the clock ----------------------------------------------------------------------

def test_the_virtual_clock_counts_sleeps_and_waits_the_chosen_fraction():
    waited = []
    clock = VirtualClock(start=1000.0, speed=50, real_sleep=waited.append)
    clock.sleep(7)
    clock.sleep(0)
    clock.sleep(1)
    assert clock.time() == 1008.0 and clock.elapsed == 8.0
    assert waited == [7 / 50, 1 / 50]
    fast = VirtualClock(real_sleep=waited.append)
    fast.sleep(3600)
    assert len(waited) == 2
    for bad in (-1, float("nan")):
        with pytest.raises(ValueError):
            clock.sleep(bad)
    with pytest.raises(ValueError):
        VirtualClock(speed=0)


# -- links inside the data directory --------------------------------------------------

def _play(data):
    from zorvik_host.cli import main
    return main(["play", "--data-dir", str(data), "--seed", "1"])


def _odds_plot(data):
    from zorvik_host.cli import main
    return main(["odds", "--data-dir", str(data), "--plot"])


# entry, what the message calls it, the command that would write it
LINKED_ENTRIES = [
    ("outbox", "mail outbox", _play),
    ("curves", "curve directory", _play),
    ("zorvik.sqlite3", "session store file", _play),
    ("zorvik.sqlite3-journal", "session store file", _play),
    ("plots", "picture directory", _odds_plot),
]


@pytest.mark.parametrize("dangling", [False, True], ids=["to an outside directory", "dangling"])
@pytest.mark.parametrize("entry, what, command", LINKED_ENTRIES, ids=[e[0] for e in LINKED_ENTRIES])
def test_a_link_inside_the_data_directory_is_refused_and_never_followed(
        tmp_path, capsys, entry, what, command, dangling):
    outside = tmp_path / "outside"
    outside.mkdir(mode=0o755)
    outside.chmod(0o755)
    target = outside / "missing" if dangling else outside
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    data = tmp_path / "data"
    data.symlink_to(chosen)                  # the data directory itself may be a link
    (chosen / entry).symlink_to(target)
    assert command(data) == 1
    err = capsys.readouterr().err
    assert f"the {what} {data / entry} is a symbolic link" in err
    assert list(outside.iterdir()) == [] and (outside.stat().st_mode & 0o777) == 0o755
    assert (chosen / entry).is_symlink()


def test_the_store_and_the_outbox_are_made_owner_only_and_exclusively(tmp_path):
    table = table_with(tmp_path)
    send_report(table)
    table.store.check()
    assert (tmp_path / "zorvik.sqlite3").stat().st_mode & 0o777 == 0o600
    assert (tmp_path / "outbox").stat().st_mode & 0o777 == 0o700
    assert [p.stat().st_mode & 0o777 for p in (tmp_path / "outbox").iterdir()] == [0o600]


# -- a store that another program holds, damages or owns ------------------------------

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


def play_cli(capsys, data, *more):
    return run_cli(capsys, "play", "--data-dir", str(data), "--seed", "3", *more)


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


def test_a_report_mail_that_could_not_be_sent_fails_the_command_and_keeps_the_record(tmp_path, capsys):
    status, out, err = play_cli(capsys, tmp_path, "--smtp-host", "127.0.0.1", "--smtp-port", "1",
                                "--smtp-security", "none")
    assert status == 1
    (kept,) = (tmp_path / "outbox").glob("*.eml")
    assert "mail NOT sent" in " ".join(out.split()) or "NOT sent" in out
    assert err.startswith("zorvik: error: the report mail was not sent (") and str(kept) in err
    (row,) = SessionStore(tmp_path / "zorvik.sqlite3").history()
    assert "NOT sent" in row.mail


def test_the_bankroll_is_named_wherever_the_ledger_stands_beside_the_balance(tmp_path, capsys):
    from zorvik_host.cli import main
    status, out, err = play_cli(capsys, tmp_path, "--bankroll", "200")
    assert status == 0, err
    assert "table opened with the bankroll 200.00" in out
    (kept,) = (tmp_path / "outbox").glob("*.eml")
    body = email.message_from_bytes(kept.read_bytes(), policy=email.policy.default).get_content()
    assert "(the table opened with the bankroll 200.00)" in body
    assert main(["history", "--data-dir", str(tmp_path)]) == 0
    assert "(bankroll 200.00)" in capsys.readouterr().out
    assert main(["history", "show", "1", "--data-dir", str(tmp_path)]) == 0
    assert "(the table opened with the bankroll 200.00)" in capsys.readouterr().out
    # Without a bankroll of its own, the table opens with the balance: no word of it.
    status, out, _ = play_cli(capsys, tmp_path / "plain")
    assert status == 0 and "opened with the bankroll" not in out
