"""The session report mail: the message in the outbox, the recipients refused,
SMTP (with a fake server) logging in only over TLS, and the mail that cannot be
sent kept and said; the bankroll named wherever the ledger is shown."""

import email
import email.policy

import pytest

from records_support import C, T, play_cli, send_report, table_with
from zorvik_host.mail import MailError, SmtpSettings
from zorvik_host.store import SessionStore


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
