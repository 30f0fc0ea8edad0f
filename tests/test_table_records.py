"""What the table keeps: the SQLite store, the report mail, the drawn curve; and its clock."""

import email
import email.policy
import sqlite3
import sys
from contextlib import closing

import pytest

from zorvik_host.clock import VirtualClock
from zorvik_host.live_graph import drawing_module
from zorvik_host.mail import Mailer, MailError, SmtpSettings
from zorvik_host.store import SessionStore, StoreError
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


def test_a_store_of_the_first_schema_gains_the_settings_and_mail_columns(tmp_path):
    from zorvik_host.store import _SCHEMA, SessionInfo
    path = tmp_path / "z.sqlite3"
    first = _SCHEMA.replace(",\n    settings TEXT,\n    mail TEXT", "")
    assert first != _SCHEMA
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.executescript(first)
        conn.execute("INSERT INTO sessions (key, opened_at, casino, table_name, currency, seed)"
                     " VALUES ('k', '2024-01-02T10:00:00+00:00', 'C', 'T', 'USD', '4')")
        conn.execute("INSERT INTO records (session_id, saved_at, outcome) VALUES (1, 'now', 'Won')")
        conn.execute("PRAGMA user_version = 1")
    store = SessionStore(path)
    (old,) = store.history()
    assert (old.outcome, old.seed, old.settings, old.mail) == ("Won", "4", None, None)
    store.save_record(SessionInfo("k2", "C", "T", "USD", "5", settings='{"max_loss": 50}'),
                      ["d", "C", "Zorvik", 1, 100, 10, 110, "Won", "0:00:01"], spins=2, ledger_balance="110.00")
    store.set_mail("k2", "outbox/x.eml")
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
    for line in ("Outcome:          Won", "Base unit:        0.333", "Final balance:    111",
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


def test_without_matplotlib_the_points_are_written_instead(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    monkeypatch.setitem(sys.modules, "matplotlib.backends.backend_agg", None)
    said = []
    window = drawing_module(tmp_path, "s", announce=said.append).LiveGraph("L", "Zorvik", "i", 100)
    window.update_graph("Zorvik", [0, 1], [100, 101], 0)
    window.run()
    assert (tmp_path / "s.csv").read_text() == "spin,balance\n0,100\n1,101\n"
    assert "matplotlib is not installed" in said[0]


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
