"""Which session a table's records belong to, and its times, as the store files them."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime, timezone


@dataclass(frozen=True)
class SessionInfo:
    key: str
    casino: str
    table_name: str
    currency: str
    seed: str | None
    settings: str | None = None  # the command's settings, as JSON, to replay the session
    opened_at: str | None = None  # when it opened (moment); None: as its key tells


def moment(seconds: float) -> str:
    """A time (seconds since the epoch) as the store keeps a session's times."""
    return datetime.fromtimestamp(seconds, timezone.utc).isoformat(timespec="seconds")
