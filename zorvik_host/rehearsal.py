"""A live session of the strategy played on the virtual table."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from .binding import zorvik_on
from .chips import to_cents
from .live_graph import LiveGraph, live_graph_module
from .mail import Delivery, Mailer, SmtpSettings
from .settings import DataDir
from .store import SessionStore
from .table import Spin, TableConfig, VirtualTable, crandel_module


@dataclass(frozen=True)
class PlaySettings:
    """The user's settings, as the host passes them to `Zorvik_Strategy`."""

    casino: str = "Virtual Casino"
    table: str = "Roulette 1"
    currency: str = "USD"
    base_unit: object = 1
    initial_balance: object = 100
    goal: object = 10
    max_loss: object = 50
    to_addr: str = "player@example.com"
    version: str = "virtual"
    live_stats: bool = True
    number: object = None

    def arguments(self) -> tuple:
        return (self.casino, self.table, self.currency, self.base_unit, self.initial_balance,
                self.goal, self.max_loss, self.number, self.to_addr, self.version,
                self.live_stats)


@dataclass
class PlayReport:
    table: VirtualTable
    database: Path
    curve: Path | None

    @property
    def record(self) -> list | None:
        return self.table.record

    @property
    def outcome(self):
        return None if self.record is None else self.record[7]

    @property
    def strategy_balance(self):
        return None if self.record is None else self.record[6]

    @property
    def delivery(self) -> Delivery | None:
        return self.table.delivery

    @property
    def balances_agree(self) -> bool | None:
        """Whether the strategy's final balance is the table's ledger, to the cent."""
        if self.record is None:
            return None
        try:
            return to_cents(self.strategy_balance) == self.table.ledger.balance_cents
        except (TypeError, ValueError):
            return False


def play(settings: PlaySettings, data_dir: DataDir, clock, *, seed=None,
         table_options: dict | None = None, smtp: SmtpSettings | None = None,
         on_spin: Callable[[VirtualTable, Spin], None] | None = None,
         say: Callable[[str], None] | None = None,
         announce: Callable[[str], None] = print, draw_curve: bool = True) -> PlayReport:
    """Play one session of `Zorvik_Strategy` on a fresh virtual table.

    The table opens with the player's initial balance as its bankroll; the
    curve, the record and the mail go into `data_dir`.
    """
    data_dir.create()
    store = SessionStore(data_dir.database)
    config = TableConfig(casino=settings.casino, table=settings.table, currency=settings.currency,
                         bankroll=settings.initial_balance, seed=seed, **(table_options or {}))
    table = VirtualTable(config, clock, store=store, mailer=Mailer(data_dir.outbox, smtp),
                         on_spin=on_spin, say=say)
    graph = live_graph_module(data_dir.curves, table.session.key, announce)
    with zorvik_on(crandel_module(table), graph, clock) as zorvik:
        zorvik.Zorvik_Strategy(*settings.arguments())
    curve = graph.windows[-1].image_path if graph.windows else None
    if curve is None and draw_curve and len(table.balance_lists) >= 2:
        # Without the live window the stored curve is still worth a picture.
        window = LiveGraph("Balance", "Zorvik", None, settings.initial_balance,
                           output_dir=data_dir.curves, name=table.session.key, announce=announce)
        window.update_graph("Zorvik", table.balance_lists[0], table.balance_lists[1], 0)
        window.run()
        curve = window.image_path
    if curve is not None and table.record is not None:
        store.set_curve_image(table.session.key, str(curve))
    return PlayReport(table=table, database=data_dir.database, curve=curve)
