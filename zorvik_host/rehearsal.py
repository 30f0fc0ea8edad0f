"""A live session of the strategy played on the virtual table."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .binding import zorvik_on
from .chips import Money, change_in_cents, default_amounts, format_amount, format_money, to_cents
from .clock import Clock
from .descriptors import DescriptorReserve
from .host import PlaySettings, TableOptions
from .live_graph import Caption, LiveGraph, drawing_module
from .live_view import LiveOptions, LiveView
from .mail import Delivery, Mailer, SmtpSettings
from .settings import DataDir
from .store import SessionStore
from .table import Spin, TableConfig, VirtualTable, crandel_module


@dataclass
class PlayReport:
    table: VirtualTable
    database: Path
    curve: Path | None
    error: Exception | None = None  # what ended the session early, or failed after it
    store: SessionStore | None = None

    @property
    def unsaved(self) -> Path | None:
        """The file that keeps what the store refused, when it refused anything."""
        return None if self.store is None else self.store.unsaved

    @property
    def record(self) -> list[object] | None:
        return self.table.record

    @property
    def outcome(self) -> object:
        return None if self.record is None else self.record[7]

    @property
    def strategy_balance(self) -> object:
        return None if self.record is None else self.record[6]

    @property
    def delivery(self) -> Delivery | None:
        return self.table.delivery

    @property
    def balances_agree(self) -> bool | None:
        """Whether the strategy's final balance is the table's ledger, to the cent."""
        if self.record is None:
            return None
        return self.table.ledger_agrees_with(self.strategy_balance, self.record[4])


def play(settings: PlaySettings, data_dir: DataDir, clock: Clock, *,
         seed: int | str | None = None,
         table_options: TableOptions | None = None, smtp: SmtpSettings | None = None,
         on_spin: Callable[[VirtualTable, Spin], None] | None = None,
         say: Callable[[str], None] | None = None,
         announce: Callable[[str], None] = print, draw_curve: bool = True,
         bankroll: Money | None = None, session_settings: str | None = None,
         live: LiveOptions | None = None) -> PlayReport:
    """Play one session of `Zorvik_Strategy` on a fresh virtual table.

    The table opens with `bankroll` (by default the player's initial balance);
    the curve, the record and the mail go into `data_dir`, whose paths are all
    checked before the first spin. Once the session has started, what goes
    wrong is kept in the report's `error`, beside what was played.

    With `live`, the live window is also served as a page (see `live_view`)
    from before the first spin until the window's `run()` returns.
    """
    data_dir.create()
    store = SessionStore(data_dir.database)
    store.check()
    config = TableConfig(casino=settings.casino, table=settings.table, currency=settings.currency,
                         bankroll=settings.initial_balance if bankroll is None else bankroll,
                         seed=seed, **(table_options or {}))
    table = VirtualTable(config, clock, store=store, mailer=Mailer(data_dir.outbox, smtp),
                         on_spin=on_spin, say=say, session_settings=session_settings)
    def caption() -> Caption:  # drawn at the close
        return curve_caption(settings, table, seed)

    view = None
    if live is not None:
        view = LiveView(table, live_head(settings, seed, caption()), live)
        graph = view.window_module(data_dir.curves, table.session.key, announce, caption)
    else:
        graph = drawing_module(data_dir.curves, table.session.key, announce, caption)
    report = PlayReport(table=table, database=data_dir.database, curve=None, store=store)
    # Held from here on, so that the record is stored (or kept) whatever else is open by then.
    table.reserve = reserve = DescriptorReserve()
    try:
        with zorvik_on(crandel_module(table), graph, clock) as zorvik:
            zorvik.Zorvik_Strategy(*settings.arguments())
        report.curve = graph.windows[-1].image_path if graph.windows else None
        if report.curve is None and draw_curve and len(table.balance_lists) >= 2:
            # Without the live window the stored curve is still worth a picture.
            window = LiveGraph("Balance", "Zorvik", None, settings.initial_balance,
                               output_dir=data_dir.curves, name=table.session.key,
                               announce=announce, caption=caption)
            window.update_graph("Zorvik", table.balance_lists[0], table.balance_lists[1], 0)
            window.run()
            report.curve = window.image_path
        if table.record is not None:
            with table.storing():
                if report.curve is not None:
                    store.set_curve_image(table.session, str(report.curve))
                if table.delivery is not None:
                    store.set_mail(table.session, table.delivery.describe())
    except Exception as exc:
        if not table.spins and table.record is None:
            raise  # nothing was played: the failure is the whole story
        report.error = exc  # the summary still tells what was played
    finally:
        if view is not None:
            view.close()
        reserve.close()
    return report


def live_head(settings: PlaySettings, seed: int | str | None, caption: Caption) -> dict[str, Any]:
    """What the live page shows of the session's setting, fixed from the start."""
    return {"title": "Zorvik on the virtual table", "casino": settings.casino,
            "table": settings.table, "currency": settings.currency, "seed": seed,
            "base_unit": settings.base_unit, "initial_balance": settings.initial_balance,
            "goal": settings.goal, "max_loss": settings.max_loss,
            "goal_line": caption.goal_line, "loss_line": caption.loss_line}


def why_it_ended(settings: PlaySettings, record: list[object] | None) -> str | None:
    """Why a lost session stopped where it did: short of the max loss, the strategy stops
    once the next stake could take the balance past it. None for any other outcome."""
    if record is None or record[7] != "Lost":
        return None
    down = change_in_cents(record[4], record[6])
    if down is None:
        return None
    limit = to_cents(settings.max_loss)

    def money(cents: int) -> str:
        return format_money(cents, settings.currency)
    if down >= limit:
        return f"the max loss of {money(limit)} is reached"
    return (f"{money(down)} down, the next stake would have passed the max loss of {money(limit)}"
            f" ({money(limit - down)} left)")


def curve_caption(settings: PlaySettings, table: VirtualTable, seed: int | str | None) -> Caption:
    outcome = table.record[7] if table.record is not None else "not finished"
    why = why_it_ended(settings, table.record)
    start = float(round(settings.initial_balance, 2))

    def money(amount: object) -> str:
        return format_amount(amount, settings.currency)
    title = (f"Zorvik on {settings.casino} / {settings.table} ({settings.currency}), seed {seed}:"
             f" {outcome}\nbase unit {money(settings.base_unit)},"
             f" balance {money(settings.initial_balance)}, goal {money(settings.goal)},"
             f" max loss {money(settings.max_loss)}; {len(table.spins)} spins at the table")
    return Caption(title, goal_line=start + float(settings.goal),
                   loss_line=start - float(settings.max_loss),
                   no_bets=table.ledger.laid_cents == 0,
                   end_note=None if why is None else f"stopped here:\n{why}")
