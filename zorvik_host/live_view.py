"""The live statistics window as a page in the browser, for a session on the virtual table.

A `LiveView` serves the page (see `live_server`) from before the first spin
to the end of the window's `run()`. Its windows are the drawing windows of
`live_graph` that also show each update on the page; beside the curve the
page shows what the table shows: the chips on the layout, the board of
results, the spins and the time. The view reads the table; the table does not
know of it.

The view never ends or changes the session: what goes wrong in it is said
once and the page stops following, while the session plays on.
"""

from __future__ import annotations

import html
import shutil
import sys
import tempfile
import threading
import time
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

from . import safe_files
from .chips import currency_decimals, format_money
from .live_graph import Caption, LiveGraph, drawing_module
from .live_state import LiveState, json_number
from .wheel import FIELDS

if TYPE_CHECKING:
    from .table import VirtualTable

BOARD_LENGTH = 15  # results the page's board shows, newest first
EVEN_MONEY = frozenset(name for name, f in FIELDS.items() if f.odds == 1)
WAIT_STEP = 0.1  # seconds between two looks at whether the page is still open


def _to_stderr(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


@dataclass(frozen=True)
class LiveOptions:
    port: int = 0  # 0: a free port
    open_browser: bool = False
    # Seconds the page stays served once the session is over; None: until the
    # page is closed or Ctrl-C is pressed.
    linger: float | None = None
    tell: Callable[[str], None] = field(default=_to_stderr)  # the view's own lines


def bet_type_on(chips: dict[str, int]) -> str | None:
    """The strategy's bet type that a layout shows: its even bet lies on one even-money
    field, simple columns on two columns alike, double columns on two columns 2:1."""
    if not chips:
        return None
    if len(chips) == 1 and set(chips) <= EVEN_MONEY:
        return "even bet"
    if len(chips) == 2 and not set(chips) & EVEN_MONEY:
        return "simple columns" if len(set(chips.values())) == 1 else "double columns"
    return "other"


class LiveView:
    """The page of one session at `table`, served while the session plays."""

    def __init__(self, table: VirtualTable, head: dict[str, Any],
                 options: LiveOptions = LiveOptions()) -> None:
        self._table = table
        self._options = options
        self._started = table.clock.time()
        self._counted = self._bets = 0  # spins looked at, and how many of them held a stake
        self._fault: Exception | None = None
        self.finished = False
        self._currency = table.config.currency
        self.state = LiveState({**{key: value if isinstance(value, str) else json_number(value)
                                   for key, value in head.items()},
                                "decimals": currency_decimals(self._currency)}, read=self._table_facts)
        from .live_server import LiveServer  # the web server's modules only for a session with a page

        self.server = LiveServer(self.state, options.port)
        options.tell(f"live view: {self.server.url}")
        self._door: Path | None = None
        if options.open_browser:
            try:
                self._door = door_page(self.server.url)
            except OSError as exc:
                self._no_browser(f": {exc}")
            else:
                threading.Thread(target=self._open_browser, args=(self._door.as_uri(),),
                                 name="zorvik-live-browser", daemon=True).start()

    @property
    def url(self) -> str:
        return self.server.url

    def window_module(self, output_dir: Path, name: str, announce: Callable[[str], None] = print,
                      caption: Callable[[], Caption] | None = None) -> types.ModuleType:
        """A `Live_Graph` module whose windows draw their PNG as ever and show on this page."""
        return drawing_module(output_dir, name, announce, caption, window=ServedLiveGraph, view=self)

    # -- what the session's side calls (never raises) -------------------------

    def show_curve(self, bet_numbers: list[Any], balances: list[Any], stake: Any) -> None:
        """An update of the window: the one thing the page learns on the session's thread
        (the table's side is read by the server's threads when they look)."""
        if self._following():
            try:
                self.state.set_curve(bet_numbers, balances, stake)
            except Exception as exc:  # the page is a view: it never ends or changes the session
                self._stop_following(exc)

    def finish(self, bet_numbers: list[Any], balances: list[Any], stake: Any) -> None:
        """The session is over: its whole curve, checked point by point, its outcome
        and the ledger's check."""
        self.finished = True
        if not self._following():
            return
        try:
            table, record = self._table, self._table.record
            facts: dict[str, Any] = {"finished": True}
            if record is not None:
                ledger = table.ledger
                facts.update(outcome=record[7], final_balance=json_number(record[6]),
                             total_time=str(record[8]), ledger={
                                 "balance": self._money(ledger.balance_cents),
                                 "agrees": table.ledger_agrees_with(record[6], record[4]),
                                 "laid": self._money(ledger.laid_cents - ledger.undone_cents),
                                 "paid": self._money(ledger.paid_cents)})
            self.state.set_curve(bet_numbers, balances, stake, check_all=True)
            self.state.set(**facts)
        except Exception as exc:  # as in show_curve
            self._stop_following(exc)

    def linger(self) -> None:
        """Serve on until the page is closed, the linger time is up, or Ctrl-C."""
        linger = self._options.linger
        if linger is not None and linger <= 0:
            return
        until = "it is closed" + (f" or {linger:g} s have passed" if linger is not None else "")
        deadline = None if linger is None else time.monotonic() + linger
        try:
            # Told inside the handler: a Ctrl-C the moment the line is out stops serving too.
            self._options.tell(f"live view: the session is over; the page stays served until {until}"
                               " (Ctrl-C stops it)")
            while not self.server.page_closed():
                if deadline is not None and time.monotonic() >= deadline:
                    break
                time.sleep(WAIT_STEP)
        except KeyboardInterrupt:
            self._options.tell("live view: stopped")

    def close(self) -> None:
        """Stop serving; the page says whether the session ended or stopped."""
        self.server.close("ended" if self.finished else "stopped")
        if self._door is not None:
            shutil.rmtree(self._door.parent, ignore_errors=True)

    # -- inside --------------------------------------------------------------

    def _table_facts(self) -> dict[str, Any]:
        """What the table shows now. Called on the server's threads, one at a time: it
        only reads the table, which may be in the middle of a spin (the next look
        brings any half-made picture right)."""
        table = self._table
        spins = table.spins
        count = len(spins)
        self._bets += sum(1 for spin in spins[self._counted:count] if spin.staked_cents)
        self._counted = count
        chips: dict[str, int] = {}
        for name, cents in table.layout_at_last_spin:
            chips[name] = chips.get(name, 0) + cents
        bet = None if not count else {
            "spin": count, "type": bet_type_on(chips),
            "fields": {name: self._money(cents) for name, cents in chips.items()},
            "amount": self._money(sum(chips.values()))}
        elapsed = max(0, int(table.clock.time() - self._started))
        return {"bet": bet, "board": table.results[:BOARD_LENGTH], "spin_count": count,
                "bet_count": self._bets, "session_time": table.format_time(elapsed),
                **self._ledger_now()}

    def _ledger_now(self) -> dict[str, Any]:
        """The table's count now. Mid-session the next stake may already lie on the layout:
        then the ledger (`table_balance`) holds that much less than the strategy's balance,
        and `on_layout` says how much lies there."""
        ledger = self._table.ledger
        laid = ledger.laid_for(self._table.spin_number)
        return {"table_balance": self._money(ledger.balance_cents),
                "on_layout": self._money(laid) if laid > 0 else None}

    def _money(self, cents: int) -> str:
        return format_money(cents, self._currency)

    def _following(self) -> bool:
        """Whether the page still follows the session; a fault on the server's threads
        is said here, on the session's, once."""
        if self._fault is None and self.state.fault is not None:
            self._stop_following(self.state.fault)
        return self._fault is None

    def _stop_following(self, fault: Exception) -> None:
        self._fault = fault
        self._options.tell(f"live view: the page stops following the session ({fault!r})")

    def _open_browser(self, address: str) -> None:
        import webbrowser

        try:
            opened = webbrowser.open(address)
        except Exception as exc:
            opened, why = False, f": {exc}"
        else:
            why = ""
        if not opened:
            self._no_browser(why)

    def _no_browser(self, why: str) -> None:
        self._options.tell(f"live view: no browser could be opened{why}; open the address above")


def door_page(url: str) -> Path:
    """A page that leads the browser to `url`, in a new directory of the owner's alone.
    The browser is handed this file, so that the token is nowhere on its command line
    (which other users of the computer can read)."""
    folder = Path(tempfile.mkdtemp(prefix="zorvik-live-"))  # owner-only, made exclusively
    address = html.escape(url)
    text = (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            f'<meta name="referrer" content="no-referrer">'
            f'<meta http-equiv="refresh" content="0; url={address}"><title>Zorvik live</title></head>\n'
            f'<body><p><a href="{address}">Open the live view</a></p></body></html>\n').encode()
    try:
        return safe_files.replace_atomically(folder / "live.html", lambda f: f.write(text),
                                             mode=safe_files.PRIVATE_FILE)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise


class ServedLiveGraph(LiveGraph):
    """A drawing window that also shows every update on a live page."""

    def __init__(self, *args: Any, view: LiveView, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._view = view
        view.show_curve(self.bet_numbers, self.balances, self.stake)

    def update_graph(self, strategy: Any, bet_numbers: Any, balances: Any, stake: Any) -> None:
        super().update_graph(strategy, bet_numbers, balances, stake)
        self._view.show_curve(self.bet_numbers, self.balances, self.stake)

    def run(self) -> None:
        self._view.finish(self.bet_numbers, self.balances, self.stake)
        super().run()
        self._view.linger()
