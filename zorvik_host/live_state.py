"""What the live page shows, shared between the session and the server's threads.

The session hands over the curve and the few facts only it knows (one short
locked step per update, which wakes nobody); the readers, on their own
threads, read the rest themselves when they look, at their own pace, and each
keeps only a cursor into the curve. A slow reader gets the changes coalesced
into one event and costs the session nothing while it lags.
"""

from __future__ import annotations

import math
import threading
from typing import Any, Callable

# What the page draws beside the curve, before anything is known.
DEFAULT_FACTS: dict[str, Any] = {
    # Told by the session:
    "stake": 0,
    "outcome": None,  # "Won", "Lost", "Table Limit" or "Tied" once the session is over
    "final_balance": None,
    "total_time": None,
    "ledger": None,  # the table's own count against the strategy's, at the end
    "finished": False,
    # Read by the readers themselves (see `LiveState.read`):
    "bet": None,  # the chips on the layout at the latest spin
    "board": [],  # the latest results, newest first, as the table's board shows them
    "spin_count": 0,
    "bet_count": 0,
    "session_time": "0:00:00",
    "table_balance": None,
    "on_layout": None,  # the stake lying on the layout, not yet in table_balance's count
}


def json_number(value: Any) -> int | float | None:
    """A money value as JSON can carry it: ints and floats as they are (a float that is
    not finite as null), other numbers as floats."""
    if value is None or isinstance(value, int):  # bool among the ints
        return value
    try:
        number = float(value)
    except (TypeError, ValueError, OverflowError):
        return None
    return number if math.isfinite(number) else None


def _numbers(values: list[Any]) -> list[int | float | None]:
    return [json_number(v) for v in values]


def _facts(read: dict[str, Any], told: dict[str, Any]) -> dict[str, Any]:
    facts = {**DEFAULT_FACTS, **read, **told}
    facts["stake"] = json_number(facts["stake"])
    return facts


class LiveState:
    """The page's document: a fixed head, the balance curve and the latest facts.

    `read`, called on the readers' threads, gives the facts they read for
    themselves (it may only read); it is not called once it has failed, and
    `fault` then says why.
    """

    def __init__(self, head: dict[str, Any], read: Callable[[], dict[str, Any]] = dict):
        self._lock = threading.Lock()
        self._closing = threading.Condition(self._lock)
        self._head = dict(head)
        self._read = read
        self._read_lock = threading.Lock()
        self.fault: Exception | None = None
        self._bet_numbers: list[Any] = []
        self._balances: list[Any] = []
        self._told: dict[str, Any] = {}
        self._version = 0  # counts every change the session makes
        self._epoch = 0  # counts the times the curve was replaced rather than grown
        self._closed: str | None = None  # why the page is no longer served

    # -- the session's side ------------------------------------------------

    def set_curve(self, bet_numbers: list[Any], balances: list[Any], stake: Any, *,
                  check_all: bool = False) -> None:
        """The whole curve as it stands, in lists the caller no longer changes, and the stake.

        A session's curve only grows, so that is checked at its last known
        point and only the new points are taken (an update costs the session
        the points it adds, not the whole curve); `check_all` compares every
        point, as the last update does. A curve that did not grow replaces the
        one before."""
        known = len(self._bet_numbers)  # only the session changes the lists
        if check_all:
            grown = bet_numbers[:known] == self._bet_numbers and balances[:known] == self._balances
        else:
            grown = known == 0 or (len(bet_numbers) >= known and len(balances) >= known
                                   and bet_numbers[known - 1] == self._bet_numbers[-1]
                                   and balances[known - 1] == self._balances[-1])
        with self._lock:
            if grown:
                self._bet_numbers += bet_numbers[known:]
                self._balances += balances[known:]
            else:
                self._epoch += 1
                self._bet_numbers, self._balances = list(bet_numbers), list(balances)
            self._told["stake"] = stake  # made JSON-ready by the readers
            self._version += 1

    def set(self, **facts: Any) -> None:
        with self._lock:
            self._tell(facts)

    def close(self, reason: str) -> None:
        """No more changes: every reader says `reason` to its page and ends."""
        with self._lock:
            if self._closed is None:
                self._closed = reason
                self._closing.notify_all()

    def _tell(self, facts: dict[str, Any]) -> None:
        if not facts.keys() <= DEFAULT_FACTS.keys():
            raise KeyError(f"the live page draws no {', '.join(sorted(facts.keys() - DEFAULT_FACTS.keys()))}")
        self._told.update(facts)
        self._version += 1

    # -- the readers' side -------------------------------------------------

    @property
    def closed(self) -> str | None:
        return self._closed

    def wait_closed(self, timeout: float) -> str | None:
        """Why the page is no longer served, once it is not or `timeout` seconds have passed."""
        with self._lock:
            self._closing.wait_for(lambda: self._closed is not None, timeout)
            return self._closed

    def document(self) -> dict[str, Any]:
        """Everything the page draws, as one JSON-ready dict."""
        with self._lock:
            bet_numbers, balances, told = list(self._bet_numbers), list(self._balances), dict(self._told)
        return self._whole(bet_numbers, balances, _facts(self.read(), told))

    def _whole(self, bet_numbers: list[Any], balances: list[Any], facts: dict[str, Any]) -> dict[str, Any]:
        # The curve's x values count bets (the spin_count fact counts the wheel's spins).
        return {**self._head, "bet_numbers": _numbers(bet_numbers), "balances": _numbers(balances), **facts}

    def read(self) -> dict[str, Any]:
        """The facts the readers read for themselves; none once reading has failed."""
        with self._read_lock:
            if self.fault is not None:
                return {}
            try:
                return self._read()
            except Exception as exc:  # the page is a view: its faults are never the session's
                self.fault = exc
                return {}

    def since(self, cursor: "Cursor") -> tuple[str, dict[str, Any]] | None:
        """The event that brings a page at `cursor` up to date, and moves the cursor on;
        None when nothing has changed since. ("state", the whole document) for a new
        page or one whose curve was replaced, else ("update", the points it lacks from
        index "from" on, and the facts).

        Only the points are copied under the lock; they are made JSON-ready
        outside it, so the session never waits on a reader's work."""
        read = self.read()
        with self._lock:
            whole = cursor.epoch != self._epoch or cursor.points < 0
            if not whole and cursor.version == self._version and cursor.read == read:
                return None
            start = 0 if whole else cursor.points
            bet_numbers, balances, told = self._bet_numbers[start:], self._balances[start:], dict(self._told)
            cursor.epoch, cursor.points, cursor.version = self._epoch, len(self._bet_numbers), self._version
        cursor.read = read
        facts = _facts(read, told)
        if whole:
            return "state", self._whole(bet_numbers, balances, facts)
        return "update", {"from": start, "bet_numbers": _numbers(bet_numbers), "balances": _numbers(balances),
                          **facts}


class Cursor:
    """How far one page has been brought: a new cursor gets the whole document first."""

    __slots__ = ("epoch", "points", "version", "read")

    def __init__(self) -> None:
        self.epoch, self.points, self.version = -1, -1, -1
        self.read: dict[str, Any] | None = None
