"""The session report mail: composed with the `email` package, then either
written to an outbox directory or sent over SMTP when a server is configured.

The SMTP password is read only from an environment variable and is never
written to a file, a log or a message.
"""

from __future__ import annotations

import os
import smtplib
import ssl
import uuid
from dataclasses import dataclass
from email.headerregistry import Address
from email.message import EmailMessage
from email.utils import formatdate, make_msgid
from pathlib import Path
from collections.abc import Callable, Mapping

from . import safe_files
from .chips import format_amount
from .errors import UserError

PASSWORD_VARIABLE = "ZORVIK_SMTP_PASSWORD"
SMTP_HOST_VARIABLE = "ZORVIK_SMTP_HOST"
SECURITY_MODES = ("starttls", "ssl", "none")
DEFAULT_PORTS = {"starttls": 587, "ssl": 465, "none": 25}


class MailError(UserError, ValueError):
    """A report that cannot be composed or a mail setting that cannot be used."""


def parse_address(text: object, role: str) -> Address:
    """One plain address such as player@example.com, or MailError."""
    if not isinstance(text, str):
        raise MailError(f"the {role} address must be a string, not {type(text).__name__}")
    if any(c in text for c in "\r\n"):
        raise MailError(f"the {role} address may not contain line breaks")
    local, at, domain = text.strip().rpartition("@")
    if not at or not local or not domain or any(c in text for c in " <>,;\"()[]\\"):
        raise MailError(f"{text!r} is not a usable {role} address (expected name@domain)")
    try:
        return Address(addr_spec=text.strip())
    except (ValueError, IndexError) as exc:
        raise MailError(f"{text!r} is not a usable {role} address: {exc}") from exc


@dataclass(frozen=True)
class SmtpSettings:
    host: str
    port: int
    user: str | None = None
    security: str = "starttls"

    def __post_init__(self) -> None:
        if self.security not in SECURITY_MODES:
            raise MailError(f"SMTP security must be one of {', '.join(SECURITY_MODES)}")
        if not 0 < self.port < 65536:
            raise MailError(f"SMTP port {self.port} is out of range")
        if self.user and self.security == "none":
            raise MailError("refusing to log in to an SMTP server over an unencrypted connection;"
                            " use --smtp-security starttls or ssl")

    @classmethod
    def from_env(cls, environ: Mapping[str, str] | None = None,
                 **overrides: str | int | None) -> SmtpSettings | None:
        """Settings from ZORVIK_SMTP_* variables, with explicit values taking precedence."""
        env = os.environ if environ is None else environ
        host = overrides.get("host") or env.get(SMTP_HOST_VARIABLE)
        if not host:
            return None
        security = overrides.get("security") or env.get("ZORVIK_SMTP_SECURITY") or "starttls"
        given_port = (overrides.get("port") or env.get("ZORVIK_SMTP_PORT")
                      or DEFAULT_PORTS.get(str(security), 587))
        try:
            port = int(given_port)
        except ValueError:
            raise MailError(f"SMTP port {given_port!r} is not a number") from None
        user = overrides.get("user") or env.get("ZORVIK_SMTP_USER") or None
        return cls(host=str(host), port=port, user=None if user is None else str(user),
                   security=str(security))

    def describe(self) -> str:
        who = f"{self.user}@" if self.user else ""
        return f"smtp://{who}{self.host}:{self.port} ({self.security})"


@dataclass(frozen=True)
class Delivery:
    """Where a report went."""

    sent_to: str  # the recipient
    outbox_file: Path | None = None  # the message file, when kept in the outbox
    smtp_server: str | None = None  # the server, when sent
    error: str | None = None  # why sending failed, when it did (then kept in the outbox)

    def describe(self) -> str:
        if self.smtp_server and not self.error:
            return f"sent to {self.sent_to} via {self.smtp_server}"
        if self.error:
            return f"NOT sent ({self.error}); kept in {self.outbox_file}"
        if self.outbox_file is None:
            return f"composed for {self.sent_to}, delivered nowhere"
        return f"{self.outbox_file} (for {self.sent_to})"


def compose_report(*, from_addr: object, to_addr: object, outcome: object, casino: object,
                   table: object, currency: object, base_unit: object, initial_balance: object,
                   balance: object, goal: object, total_time: object, strategy: object,
                   ledger_balance: str | None = None, ledger_agrees: bool = True,
                   bankroll: str | None = None) -> EmailMessage:
    """The report. `bankroll`: what the table opened with, where that is not the
    initial balance, so that the ledger beside the balance is read rightly."""
    sender = parse_address(from_addr, "sender")
    recipient = parse_address(to_addr, "recipient")
    msg = EmailMessage()
    msg["From"] = sender
    msg["To"] = recipient
    disputed = ledger_balance is not None and not ledger_agrees
    note = f", but the table's ledger holds {ledger_balance}" if disputed else ""
    msg["Subject"] = f"{strategy} session report: {outcome} ({casino}, {table}){note}"
    msg["Date"] = formatdate(localtime=True)
    msg["Message-ID"] = make_msgid(domain=sender.domain or None)
    def money(amount: object) -> str:
        return format_amount(amount, str(currency))
    lines = [f"{strategy} session report", ""]
    if disputed:
        lines += [f"The table's ledger does not back this report: the strategy counts a final"
                  f" balance of {money(balance)}, the table holds {ledger_balance}.", ""]
    lines += [
        f"Outcome:          {outcome}",
        f"Casino:           {casino}",
        f"Table:            {table}",
        f"Currency:         {currency}",
        f"Base unit:        {money(base_unit)}",
        f"Initial balance:  {money(initial_balance)}",
        f"Goal:             {money(goal)}",
        f"Final balance:    {money(balance)}",
        f"Session time:     {total_time}",
    ]
    if ledger_balance is not None:
        opened = f" (the table opened with the bankroll {bankroll})" if bankroll is not None else ""
        lines.append(f"Table ledger:     {ledger_balance}{opened}"
                     f"{'' if ledger_agrees else ' (differs from the final balance)'}")
    msg.set_content("\n".join(lines) + "\n")
    return msg


class Mailer:
    def __init__(self, outbox: Path, smtp: SmtpSettings | None = None,
                 environ: Mapping[str, str] | None = None,
                 smtp_factory: Callable[..., smtplib.SMTP] | None = None):
        self.outbox = Path(outbox)
        self.smtp = smtp
        self._environ = os.environ if environ is None else environ
        self._smtp_factory = smtp_factory  # tests put a stand-in server here

    def deliver(self, msg: EmailMessage) -> Delivery:
        to = str(msg["To"])
        if self.smtp is None:
            return Delivery(to, outbox_file=self._keep(msg))
        try:
            self._send(msg, self.smtp)
        except (OSError, smtplib.SMTPException, MailError) as exc:
            # The session is over and its record stored; keep the report
            # rather than lose it, and say plainly that it was not sent.
            return Delivery(to, outbox_file=self._keep(msg), smtp_server=self.smtp.describe(),
                            error=str(exc) or type(exc).__name__)
        return Delivery(to, smtp_server=self.smtp.describe())

    def _keep(self, msg: EmailMessage) -> Path:
        # Never through a link: the outbox gets the mail and is made owner-only.
        safe_files.private_dir(self.outbox, "mail outbox")
        path = self.outbox / f"{uuid.uuid4().hex[:12]}.eml"
        return safe_files.replace_atomically(path, lambda f: f.write(msg.as_bytes()))

    def _send(self, msg: EmailMessage, settings: SmtpSettings) -> None:
        password = None
        if settings.user:
            password = self._environ.get(PASSWORD_VARIABLE)
            if not password:
                raise MailError(f"set {PASSWORD_VARIABLE} to log in as {settings.user}")
        factory = self._smtp_factory
        context = ssl.create_default_context()  # verifies the server's certificate and name
        if settings.security == "ssl":
            server = (factory or smtplib.SMTP_SSL)(settings.host, settings.port, timeout=30,
                                                   context=context)
        else:
            server = (factory or smtplib.SMTP)(settings.host, settings.port, timeout=30)
        with server:
            if settings.security == "starttls":
                server.starttls(context=context)
            if settings.user and password is not None:
                server.login(settings.user, password)
            server.send_message(msg)
