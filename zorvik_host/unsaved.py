"""A session that the store refused, kept in a file beside the store
(`unsaved-<session>.json`) until `zorvik history --recover` stores it.

The file is written and read here. Reading trusts nothing of it, since it may
be damaged or made by hand: only a regular file of bounded size is read, and
only the shape written here, with values the store can hold, is taken.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import safe_files
from .errors import UserError

# The largest integer SQLite holds; record numbers and limits beyond it are refused.
SQLITE_MAX_INTEGER = 2**63 - 1
# Far more than a session keeps (its two balance lists hold a point a spin, some
# twelve bytes each: a million spins and more), and little enough to read whole.
MAX_BYTES = 16 * 2**20
RECORD_ITEMS = 9
# The session's notes a kept file may hold besides its lists and its record.
NOTES = ("curve_image", "mail")

_SESSION_TEXTS = ("key", "casino", "table_name", "currency")
_SESSION_OPTIONAL = ("seed", "settings", "opened_at")


def fits_sqlite(value: int) -> bool:
    """Whether SQLite holds the integer `value` as an integer."""
    return -SQLITE_MAX_INTEGER - 1 <= value <= SQLITE_MAX_INTEGER


class KeptFileRefused(UserError):
    """The file is not a session kept by zorvik: not a regular file, too large,
    damaged, or of another shape."""

    exit_status = 2


class KeptFileUnreadable(UserError):
    """The file cannot be read at all (missing, not permitted)."""


@dataclass(frozen=True)
class Kept:
    session: dict[str, Any]  # the fields of the store's SessionInfo, each text or None
    balance_lists: list[list[Any]]
    record: dict[str, Any] | None  # its values, the spins, the ledger's balance
    notes: dict[str, str]  # those of NOTES it holds
    stored_lists: int | None  # balance lists the store took before refusing; None: not said


def started(session: dict[str, Any], refused: str, stored_lists: int) -> dict[str, Any]:
    """What a kept file holds from the store's first refusal of a session's write on."""
    return {"session": session, "balance_lists": [], "record": None, "curve_image": None,
            "mail": None, "refused": refused, "stored_lists": stored_lists}


def encoded(kept: dict[str, Any]) -> bytes:
    """The file's bytes: JSON in ASCII, every other character escaped, so that
    text no encoding takes (a lone surrogate) is kept as well."""
    return json.dumps(kept, indent=1, ensure_ascii=True).encode("ascii")


class _Bad(Exception):
    """Why the file's content is not a kept session."""


def read(path: Path) -> Kept:
    """The session kept in `path`, or a one-line refusal of it."""
    def refused(why: str) -> str:
        return f"{path} is not a session kept aside by zorvik ({why})"
    try:
        data = safe_files.read_bounded(path, MAX_BYTES)
    except safe_files.UnsafePathError as exc:
        raise KeptFileRefused(refused(str(exc))) from None
    except OSError as exc:
        raise KeptFileUnreadable(refused(exc.strerror or str(exc))) from None
    try:
        return _shape(json.loads(data.decode("utf-8")))
    except UnicodeDecodeError:
        raise KeptFileRefused(refused("not UTF-8 text")) from None
    except RecursionError:
        raise KeptFileRefused(refused("nested too deeply")) from None
    except json.JSONDecodeError as exc:
        raise KeptFileRefused(refused(f"not JSON: {exc}")) from None
    except ValueError:  # what the interpreter refuses to read as an int
        raise KeptFileRefused(refused("a number of too many digits")) from None
    except _Bad as exc:
        raise KeptFileRefused(refused(str(exc))) from None


def _fields(value: object, where: str, required: tuple[str, ...],
            optional: tuple[str, ...] = ()) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise _Bad(f"{where} is not an object")
    missing = [key for key in required if key not in value]
    if missing:
        raise _Bad(f"{where} lacks {missing[0]!r}")
    unknown = [key for key in value if key not in required + optional]
    if unknown:
        raise _Bad(f"{where} holds the unknown key {unknown[0]!r}")
    return value


def _text(value: object, where: str) -> str:
    if not isinstance(value, str):
        raise _Bad(f"{where} is not text")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise _Bad(f"{where} holds a character that is not text (a lone surrogate)") from None
    return value


def _whole(value: object, where: str) -> int:
    if type(value) is not int or not 0 <= value <= SQLITE_MAX_INTEGER:
        raise _Bad(f"{where} is not a whole number from 0 to {SQLITE_MAX_INTEGER}")
    return value


def _item(value: object, where: str, *, stored: bool) -> object:
    """A balance point (kept as JSON text, so of any size) or a record's value
    (`stored`: kept as it is, so within SQLite's integers, or None)."""
    if isinstance(value, str):
        return _text(value, where)
    if type(value) is float or (value is None and stored):
        return value
    if type(value) is int and (not stored or fits_sqlite(value)):
        return value
    raise _Bad(f"{where} is not a value the store holds")


def _list(value: object, where: str) -> list[Any]:
    if not isinstance(value, list):
        raise _Bad(f"{where} is not a list")
    return value


def _shape(found: object) -> Kept:
    top = _fields(found, "the file", ("session", "balance_lists"),
                  ("record", "refused", "stored_lists", *NOTES))
    fields = _fields(top["session"], "its session", _SESSION_TEXTS, _SESSION_OPTIONAL)
    session: dict[str, str | None] = {key: _text(fields[key], f"the session's {key}")
                                      for key in _SESSION_TEXTS}
    if not session["key"]:
        raise _Bad("the session's key is empty")
    for key in _SESSION_OPTIONAL:
        value = fields.get(key)
        session[key] = None if value is None else _text(value, f"the session's {key}")
    lists = [[_item(point, f"a point of balance list {n + 1}", stored=False)
              for point in _list(points, f"balance list {n + 1}")]
             for n, points in enumerate(_list(top["balance_lists"], "its balance lists"))]
    record = None
    if top.get("record") is not None:
        kept = _fields(top["record"], "its record", ("values", "spins", "ledger_balance"), ("closed_at",))
        values = _list(kept["values"], "the record's values")
        if len(values) != RECORD_ITEMS:
            raise _Bad(f"the record holds {len(values)} values, not {RECORD_ITEMS}")
        record = {"values": [_item(v, f"record value {n + 1}", stored=True)
                             for n, v in enumerate(values)],
                  "spins": _whole(kept["spins"], "the record's spins"),
                  "ledger_balance": _text(kept["ledger_balance"], "the record's ledger balance")}
        if kept.get("closed_at") is not None:
            record["closed_at"] = _text(kept["closed_at"], "the record's closing time")
    notes = {key: _text(top[key], f"its {key}") for key in NOTES if top.get(key) is not None}
    if top.get("refused") is not None:
        _text(top["refused"], "its reason")
    stored = top.get("stored_lists")
    return Kept(session, lists, record, notes,
                None if stored is None else _whole(stored, "its count of stored lists"))
