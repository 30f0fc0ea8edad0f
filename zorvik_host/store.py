"""The session store: balance curves and summary records in SQLite.

Every statement is parameterised; values from the strategy or the user only
ever travel as parameters, never as SQL text.
"""

from __future__ import annotations

import json
import sqlite3
import time
from contextlib import closing, contextmanager
from dataclasses import asdict, dataclass
from datetime import datetime
from decimal import Decimal
from fractions import Fraction
from pathlib import Path
from collections.abc import Callable, Iterable, Iterator
from typing import Any

from . import safe_files, unsaved as kept_files
from .errors import UserError
from .session_info import SessionInfo, moment
from .store_schema import (EXPECTED, MIGRATIONS, RECORD_FIELDS, ROW_SELECT, SCHEMA, SCHEMA_VERSION,
                           opened_by_key, sqlite_files, table_columns, writing)
from .unsaved import fits_sqlite

# The session's notes written after its record (kept_files.NOTES), each with its statement.
_SESSION_COLUMN_UPDATES = {
    "curve_image": "UPDATE sessions SET curve_image = ? WHERE key = ?",
    "mail": "UPDATE sessions SET mail = ? WHERE key = ?",
}

class StoreError(UserError):
    """The store cannot be used (not a database, unreadable, of a newer schema)."""


@dataclass(frozen=True)
class Recovered:
    """What `recover` did with a kept session."""

    record_id: int | None  # the session's record in the store, where it has one
    already: bool  # it was stored before (by another recovery): nothing was written again
    left: OSError | None = None  # why the file could not be removed afterwards


@dataclass(frozen=True)
class HistoryRow:
    record_id: int
    saved_at: str
    date: str
    casino: str
    table_name: str
    currency: str
    strategy: str
    base_unit: object
    initial_balance: object
    goal: object
    balance: object
    outcome: str
    total_time: str
    spins: int
    ledger_balance: str | None
    curve_image: str | None
    seed: str | None
    opened_at: str
    settings: str | None
    mail: str | None
    closed_at: str | None  # None where the store did not learn it (sessions of older versions)
    curve_x: str | None  # the curve's x values as stored (JSON), None where none was stored

    @property
    def bets(self) -> int | None:
        """The bets the strategy settled: the curve's last x value; None where it is not known."""
        try:
            last = json.loads(self.curve_x)[-1] if self.curve_x else None
        except (ValueError, TypeError, IndexError, KeyError):
            return None
        if isinstance(last, float) and last.is_integer():
            last = int(last)
        return last if isinstance(last, int) and not isinstance(last, bool) and last >= 0 else None

    @property
    def settings_dict(self) -> dict[str, Any]:
        try:
            found = json.loads(self.settings) if self.settings else {}
        except ValueError:
            return {}
        return found if isinstance(found, dict) else {}


def _stored(value: object) -> int | float | str | None:
    """A value SQLite keeps as it is, or its text."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value if fits_sqlite(value) else str(value)
    if value is None or isinstance(value, (float, str)):
        return value
    return str(value)


def _json_default(value: object) -> str:
    if isinstance(value, (Decimal, Fraction)):
        return str(value)
    raise TypeError(f"a balance list holds {type(value).__name__}, which cannot be stored")


def _inserted_id(cursor: sqlite3.Cursor) -> int:
    """The row id an INSERT just gave its row."""
    row_id = cursor.lastrowid
    assert row_id is not None, "an INSERT names the row it made"
    return row_id


def _now() -> str:
    return datetime.now().astimezone().isoformat(timespec="seconds")


# How long a write waits for another program's lock on the store: briefly
# before the first spin (the player is told at once), longer once a session
# was played (its record is worth waiting for).
CHECK_WAIT_SECONDS = 5.0
SAVE_WAIT_SECONDS = 60.0


class SessionStore:
    def __init__(self, path: Path):
        self.path = Path(path)
        self.unsaved: Path | None = None  # where what the store refused is kept
        self.refusal: StoreError | None = None  # why the store refused it
        self._pending: dict[str, Any] | None = None
        self._stored_lists: dict[str, int] = {}  # balance lists stored, by session

    def _connect(self, wait: float | None = None) -> sqlite3.Connection:
        """A connection to a store of this version's schema: made if new, upgraded
        from an older one in one transaction; a foreign or newer one is refused."""
        self.path.parent.mkdir(parents=True, exist_ok=True)
        try:
            for companion in sqlite_files(self.path):
                safe_files.refuse_link(companion, "session store file")
            # Created owner-only before SQLite opens it: it holds addresses and money.
            safe_files.create_new_file(self.path, "session store")
        except OSError as exc:
            raise StoreError(f"cannot use {self.path} as the session store: {exc}") from exc
        conn = sqlite3.connect(self.path, timeout=SAVE_WAIT_SECONDS if wait is None else wait,
                               isolation_level=None)
        try:
            if conn.execute("PRAGMA user_version").fetchone()[0] != SCHEMA_VERSION:
                self._set_up(conn)
            self._check_schema(conn)
            conn.execute("PRAGMA foreign_keys = ON")
        except BaseException as exc:
            conn.close()
            if isinstance(exc, sqlite3.Error):
                raise StoreError(f"cannot use {self.path} as the session store: {exc}") from exc
            raise
        return conn

    def _set_up(self, conn: sqlite3.Connection) -> None:
        """Makes or upgrades the schema. The version is read again under the
        write lock: of stores opened at once, one upgrades, the others find it done."""
        with writing(conn):
            version = conn.execute("PRAGMA user_version").fetchone()[0]
            if version > SCHEMA_VERSION:
                raise StoreError(f"{self.path} was written by a newer version of zorvik; "
                                 "use that version, or another --data-dir")
            if version == SCHEMA_VERSION:
                return
            if version == 0:
                if table_columns(conn):
                    raise self._foreign("it holds tables of another program")
                for statement in filter(str.strip, SCHEMA.split(";")):
                    conn.execute(statement)
            else:
                try:
                    for step in range(version, SCHEMA_VERSION):
                        for change in MIGRATIONS.get(step, ()):
                            if isinstance(change, str):
                                conn.execute(change)
                            else:
                                change(conn)
                except sqlite3.Error:
                    self._check_schema(conn)  # tables that were never zorvik's: say which
                    raise
            conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")  # a constant, not input

    def _foreign(self, why: str) -> StoreError:
        return StoreError(f"{self.path} is not a zorvik session store ({why}); nothing was changed:"
                          " move it away, or give another --data-dir")

    def _check_schema(self, conn: sqlite3.Connection) -> None:
        found = table_columns(conn)
        for table, columns in EXPECTED.items():
            if found.get(table) != columns:
                shape = "is missing" if table not in found else "has other columns"
                raise self._foreign(f"its table {table} {shape}")

    def check(self) -> None:
        """Before the first spin: the store is whole, of this schema, and can be
        written now, so that a session is never played only to fail at its end."""
        try:
            with closing(self._connect(wait=CHECK_WAIT_SECONDS)) as conn:
                result = [row[0] for row in conn.execute("PRAGMA quick_check")]
                if result != ["ok"]:
                    raise StoreError(self._damaged("; ".join(result[:3])))
                conn.execute("BEGIN IMMEDIATE")
                conn.rollback()
        except (sqlite3.Error, StoreError) as exc:
            raise self._unusable(exc, CHECK_WAIT_SECONDS,
                                 "nothing was played: try again when it is done") from exc

    def _unusable(self, exc: BaseException, waited: float, consequence: str) -> StoreError:
        """What SQLite's refusal means for the player, naming the store: locked by
        another program (after `waited` seconds), or damaged. Refusals of zorvik's
        own (a foreign or newer store, a link) are kept as they are."""
        cause = exc.__cause__ if isinstance(exc, StoreError) else exc
        if not isinstance(cause, sqlite3.Error):
            return exc if isinstance(exc, StoreError) else StoreError(
                f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__)
        text = str(cause)
        if isinstance(cause, sqlite3.OperationalError) and ("locked" in text or "busy" in text):
            return StoreError(f"the session store {self.path} is locked by another program"
                              f" (waited {waited:g} s); {consequence}")
        if isinstance(cause, sqlite3.DatabaseError) and not isinstance(cause, sqlite3.OperationalError):
            return StoreError(self._damaged(text))
        return StoreError(f"cannot use the session store {self.path}: {text}")

    def _damaged(self, what: str) -> str:
        return (f"the session store {self.path} is damaged ({what}); nothing was played or"
                " changed: move it away (or restore a copy) and play again")

    def _save[T](self, session: SessionInfo, kind: str, value: object,
                 write: Callable[[sqlite3.Connection], T]) -> T | None:
        """`write(conn)` in one write transaction; once the store has refused a
        write of the session (after waiting SAVE_WAIT_SECONDS for a lock), or the
        write failed in any other way, this and every later one goes to a file
        beside the store instead. What stopped the write (Ctrl-C) is raised
        again once the file keeps it."""
        stopped: BaseException | None = None
        if self._pending is None:
            try:
                with closing(self._connect()) as conn, writing(conn):
                    return write(conn)
            except BaseException as exc:
                self.refusal = self._unusable(exc, SAVE_WAIT_SECONDS, "gave up")
                self._pending = kept_files.started(asdict(session), str(self.refusal),
                                                   self._stored_lists.get(session.key, 0))
                stopped = None if isinstance(exc, Exception) else exc
        if kind == "balance_lists":
            self._pending[kind].append(value)
        else:
            self._pending[kind] = value
        self._keep_unsaved(session)
        if stopped is not None:
            raise stopped
        return None

    def _keep_unsaved(self, session: SessionInfo) -> None:
        kept = self.path.with_name(f"unsaved-{session.key}.json")
        text = kept_files.encoded(self._pending or {})
        try:
            safe_files.replace_atomically(kept, lambda f: f.write(text))
        except OSError as exc:
            raise StoreError(f"the session store refused the session ({self.refusal}), and it"
                             f" cannot be kept in {kept} either: {exc}") from exc
        self.unsaved = kept

    def _session_id(self, conn: sqlite3.Connection, session: SessionInfo) -> int:
        row = conn.execute("SELECT id FROM sessions WHERE key = ?", (session.key,)).fetchone()
        if row:
            return int(row[0])
        cur = conn.execute(
            "INSERT INTO sessions (key, stored_at, opened_at, casino, table_name, currency, seed, settings)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            (session.key, _now(), session.opened_at or opened_by_key(session.key) or moment(time.time()),
             session.casino, session.table_name, session.currency,
             None if session.seed is None else str(session.seed), session.settings),
        )
        return _inserted_id(cur)

    # The writes, each inside a transaction that _save or recover holds.
    def _write_balance_list(self, conn: sqlite3.Connection, session: SessionInfo,
                            points: list[Any]) -> int:
        return _inserted_id(conn.execute(
            "INSERT INTO balance_lists (session_id, saved_at, points) VALUES (?, ?, ?)",
            (self._session_id(conn, session), _now(), json.dumps(points, default=_json_default)),
        ))

    def _write_record(self, conn: sqlite3.Connection, session: SessionInfo,
                      kept: dict[str, Any]) -> int:
        sid = self._session_id(conn, session)
        conn.execute("UPDATE sessions SET spins = ?, ledger_balance = ?, closed_at = ? WHERE id = ?",
                     (kept["spins"], kept["ledger_balance"], kept.get("closed_at"), sid))
        return _inserted_id(conn.execute(
            "INSERT INTO records (session_id, saved_at, date, casino, strategy, base_unit,"
            " initial_balance, goal, balance, outcome, total_time)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (sid, _now(), *kept["values"]),
        ))

    def _write_session_column(self, conn: sqlite3.Connection, session: SessionInfo, column: str,
                              value: str) -> None:
        self._session_id(conn, session)
        conn.execute(_SESSION_COLUMN_UPDATES[column], (value, session.key))

    def save_balance_list(self, session: SessionInfo, points: Iterable[object]) -> int | None:
        plain: list[Any] = json.loads(json.dumps(list(points), default=_json_default))
        row_id = self._save(session, "balance_lists", plain,
                            lambda conn: self._write_balance_list(conn, session, plain))
        if row_id is not None:
            self._stored_lists[session.key] = self._stored_lists.get(session.key, 0) + 1
        return row_id

    def save_record(self, session: SessionInfo, record: Iterable[object], *, spins: int,
                    ledger_balance: str, closed_at: str | None = None) -> int | None:
        """The record's id, or None when the store refused it (see `unsaved`).
        `closed_at`: when the session closed (session_info.moment)."""
        kept: dict[str, Any] = {"values": [_stored(v) for v in record], "spins": spins,
                                "ledger_balance": ledger_balance}
        if closed_at is not None:
            kept["closed_at"] = closed_at
        return self._save(session, "record", kept,
                          lambda conn: self._write_record(conn, session, kept))

    def set_curve_image(self, session: SessionInfo, path: str) -> None:
        self._save(session, "curve_image", path,
                   lambda conn: self._write_session_column(conn, session, "curve_image", path))

    def set_mail(self, session: SessionInfo, where: str) -> None:
        self._save(session, "mail", where,
                   lambda conn: self._write_session_column(conn, session, "mail", where))

    def recover(self, unsaved: Path) -> Recovered:
        """Stores what a session kept in `unsaved` when the store refused it, in
        one transaction, then removes the file. A session already stored (by an
        earlier or a simultaneous recovery of the file) is not stored again."""
        unsaved = Path(unsaved)
        kept = kept_files.read(unsaved)
        session = SessionInfo(**kept.session)
        try:
            with closing(self._connect()) as conn, writing(conn):
                already = self._holds(conn, session.key, kept, unsaved)
                if not already:
                    for points in kept.balance_lists:
                        self._write_balance_list(conn, session, points)
                    if kept.record is not None:
                        self._write_record(conn, session, kept.record)
                    for name, value in kept.notes.items():
                        self._write_session_column(conn, session, name, value)
                row = conn.execute("SELECT MAX(r.id) FROM records r JOIN sessions s"
                                   " ON s.id = r.session_id WHERE s.key = ?", (session.key,)).fetchone()
        except sqlite3.Error as exc:
            raise StoreError(f"cannot store the session kept in {unsaved} in {self.path}: {exc}") from exc
        try:
            unsaved.unlink(missing_ok=True)  # a simultaneous recovery may have removed it
        except OSError as exc:
            return Recovered(row[0], already, exc)
        return Recovered(row[0], already)

    def _holds(self, conn: sqlite3.Connection, key: str, kept: kept_files.Kept,
               unsaved: Path) -> bool:
        """Whether the store already holds what `kept` keeps of the session `key`:
        its record, or else more balance lists than the store had taken before it
        refused them. Notes alone are written again: that changes nothing. A
        session of that key with another record is refused: the file is kept."""
        if kept.record is not None:
            held = [list(row) for row in conn.execute(
                f"SELECT {', '.join('r.' + name for name in RECORD_FIELDS)} FROM records r"  # constants
                " JOIN sessions s ON s.id = r.session_id WHERE s.key = ?", (key,))]
            if held and kept.record["values"] not in held:
                raise StoreError(f"{self.path} holds another record of the session {key} kept in"
                                 f" {unsaved}: nothing was stored, and {unsaved} is left as it is")
            return bool(held)
        if kept.balance_lists and kept.stored_lists is not None:
            (count,) = conn.execute("SELECT COUNT(*) FROM balance_lists b JOIN sessions s"
                                    " ON s.id = b.session_id WHERE s.key = ?", (key,)).fetchone()
            return bool(count > kept.stored_lists)
        return False

    @contextmanager
    def _reading(self) -> Iterator[sqlite3.Connection]:
        try:
            with closing(self._connect()) as conn:
                yield conn
        except sqlite3.Error as exc:
            raise StoreError(f"cannot read the session store {self.path}: {exc}") from exc

    def balance_lists(self, key: str) -> list[list[Any]]:
        with self._reading() as conn:
            rows = conn.execute(
                "SELECT b.points FROM balance_lists b JOIN sessions s ON s.id = b.session_id"
                " WHERE s.key = ? ORDER BY b.id",
                (key,),
            ).fetchall()
        return [json.loads(r[0]) for r in rows]

    def history(self, limit: int | None = None) -> list[HistoryRow]:
        """Records, the session opened last first."""
        if not self.path.exists():
            return []
        with self._reading() as conn:
            rows = conn.execute(
                ROW_SELECT + " ORDER BY s.opened_at DESC, r.id DESC LIMIT ?",
                (-1 if limit is None else limit,),
            ).fetchall()
        return [HistoryRow(*row) for row in rows]

    def record(self, record_id: int) -> HistoryRow | None:
        if not self.path.exists():
            return None
        with self._reading() as conn:
            row = conn.execute(
                ROW_SELECT + " WHERE r.id = ?",
                (record_id,),
            ).fetchone()
        return None if row is None else HistoryRow(*row)
