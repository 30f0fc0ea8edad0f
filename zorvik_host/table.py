"""A virtual roulette table behind every operation of the host's `Crandel`.

The table is a simulation, not a script: its wheel spins when betting
closes, chips lie on fields until the spin is settled, winning fields are
paid at their true odds, and the table keeps its own ledger of the money it
took and paid. The strategy plays on it exactly as on a real table.

Betting windows follow the calls, as a real table follows the clock:

- `can_I_bet` opens a window, waiting out the spin before it, and shows that
  spin's result; while a window is open it answers at once.
- `bet_time_closed` waits until the open window's time is up, closes it,
  spins the wheel and settles the chips.
- A window also closes on its own once its time is up, so chips clicked late
  are refused, as a real table refuses them.

A table that only measures sessions (`measuring=True`: the spins and bets of
sessions played to count them) plays exactly alike, but composes no report
mail and keeps no ledger entries: it counts the money and nothing more.
"""

from __future__ import annotations

import operator
import types
import uuid
from collections.abc import Callable, Iterable
from contextlib import AbstractContextManager, nullcontext
from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING, NoReturn, Protocol

from .chips import CURRENCIES, Money, change_in_cents, format_money, planner_for, to_cents
from .clock import Clock
from .descriptors import DescriptorReserve
from .host import DEFAULT_CASINO, DEFAULT_CURRENCY, DEFAULT_TABLE, OPERATIONS, Crandel, format_time
from .errors import UserError
from .ledger import Ledger
from .session_info import SessionInfo, moment
from .wheel import FIELDS, LIMIT_NAMES, Wheel

if TYPE_CHECKING:
    from email.message import EmailMessage

    from .mail import Delivery, Mailer
    from .store import SessionStore


class TableError(UserError, ValueError):
    """A request the table cannot carry out as asked."""


DEFAULT_SPEECH = "The table is in its light theme. Zorvik waits until it changes."


class Spinner(Protocol):
    """A wheel: `wheel.Wheel`, or a test's scripted one."""

    def spin(self) -> int: ...


@dataclass(frozen=True)
class TableConfig:
    casino: str = DEFAULT_CASINO
    table: str = DEFAULT_TABLE
    currency: str = DEFAULT_CURRENCY
    bankroll: Money = 100  # the player's money at the table when it opens
    seed: int | str | None = None  # the wheel's seed
    chips: tuple[Money, ...] | None = None  # chip values; None: the currency's own
    limits: tuple[Money, ...] | None = None  # the `max_bets` list; None: the currency's own
    history: int = 12  # results already shown when the table opens
    betting_seconds: float = 15.0
    spin_seconds: float = 10.0
    light: tuple[bool, ...] = (False,)  # answers of `is_light`, in turn; the last repeats
    speech: str = DEFAULT_SPEECH
    from_addr: str = "zorvik@localhost"  # sender when the caller names none

    def __post_init__(self) -> None:
        if self.currency not in CURRENCIES and (self.chips is None or self.limits is None):
            known = ", ".join(sorted(CURRENCIES))
            raise TableError(f"the virtual table has no chips for currency {self.currency!r}"
                             f" (it has {known})")
        if not self.light or self.light[-1]:
            # The strategy polls the light back to back once it has spoken:
            # a light that stays on would hold the session forever.
            raise TableError("the light script must end with the light off (False)")
        if self.history < 3:
            raise TableError("the table must show at least three results when it opens")
        if self.betting_seconds <= 0 or self.spin_seconds < 0:
            raise TableError("betting must last a positive time, and a spin cannot take less than none")
        try:
            chip_cents = [to_cents(v) for v in self.chip_values]
            limit_cents = [to_cents(v) for v in self.limit_values]
        except (TypeError, ValueError) as exc:
            raise TableError(f"chip values and limits must be amounts of money: {exc}") from None
        if not chip_cents or len(set(chip_cents)) != len(chip_cents) or min(chip_cents) <= 0:
            raise TableError("chip values must be distinct amounts of at least one cent")
        if len(limit_cents) < len(LIMIT_NAMES) or min(limit_cents) <= 0:
            raise TableError(f"table limits need {len(LIMIT_NAMES)} positive entries"
                             f" ({', '.join(LIMIT_NAMES)})")

    @property
    def chip_values(self) -> tuple[Money, ...]:
        return tuple(self.chips) if self.chips is not None else CURRENCIES[self.currency][0]

    @property
    def limit_values(self) -> tuple[Money, ...]:
        return tuple(self.limits) if self.limits is not None else CURRENCIES[self.currency][1]


@dataclass(frozen=True)
class Spin:
    number: int  # counted from 1
    result: int
    staked_cents: int
    paid_cents: int


class VirtualTable(Crandel):
    """One table at one casino, with one player sitting at it."""

    def __init__(self, config: TableConfig, clock: Clock, *, store: SessionStore | None = None,
                 mailer: Mailer | None = None, on_spin: Callable[[VirtualTable, Spin], None] | None = None,
                 say: Callable[[str], None] | None = None, session_key: str | None = None,
                 wheel: Spinner | None = None, session_settings: str | None = None,
                 measuring: bool = False):
        self.config = config
        self.measuring = measuring
        self.clock = clock
        self.store = store
        self.reserve: DescriptorReserve | None = None  # descriptors kept for the store's writes
        self.mailer = mailer
        self.on_spin = on_spin
        self.say = say
        self.session = SessionInfo(
            key=session_key or f"{datetime.now():%Y%m%d-%H%M%S}-{uuid.uuid4().hex[:6]}",
            casino=config.casino, table_name=config.table, currency=config.currency,
            seed=None if config.seed is None else str(config.seed), settings=session_settings,
            opened_at=moment(clock.time()),
        )
        self.wheel: Spinner = Wheel(config.seed) if wheel is None else wheel
        self.ledger = Ledger(to_cents(config.bankroll), noting=not measuring)
        self._chips = {to_cents(v): v for v in config.chip_values}
        self._planner = planner_for(tuple(sorted(self._chips)))
        self._limits_cents = [to_cents(v) for v in config.limit_values]
        self._light_answers = list(config.light)

        # Newest first, like the board beside a real wheel.
        self.results: list[int] = [self.wheel.spin() for _ in range(config.history)][::-1]
        self.spins: list[Spin] = []  # every spin of the wheel since the table opened
        self._phase = "between"  # "open": taking bets; "closed": spun, result not yet shown
        self._close_at = 0.0
        self._shown_at = 0.0
        self._pending_result: int | None = None
        self._shown_count = len(self.results)
        self._saved_count = self._shown_count
        self._bets: list[tuple[str, int]] = []  # chips on the layout, in the order laid
        self._on_field: dict[str, int] = {}  # their cents summed per field, kept as they come and go
        self._last_bets: list[tuple[str, int]] = []  # what lay on the layout at the last spin
        self._selected = min(self._chips)  # a table starts with its smallest chip selected

        self.muted = False
        self.spoken: list[str] = []
        self.balance_lists: list[list[object]] = []
        self.record: list[object] | None = None
        self.record_id: int | None = None
        self.delivery: Delivery | None = None
        self.message: EmailMessage | None = None  # the last report mail composed

    # -- the state of the table -------------------------------------------

    @property
    def betting_open(self) -> bool:
        self._catch_up()
        return self._phase == "open"

    @property
    def spin_number(self) -> int:
        """The spin now being bet on, counted from 1."""
        return len(self.spins) + 1

    @property
    def layout_at_last_spin(self) -> tuple[tuple[str, int], ...]:
        """The chips (field, cents) that lay on the layout when the wheel last spun."""
        return tuple(self._last_bets)

    def bets_on(self, field_name: str) -> int:
        """Cents now lying on a field."""
        return self._on_field.get(field_name, 0)

    # -- internal mechanics ------------------------------------------------

    def _check(self, casino: object, table: object) -> None:
        if casino != self.config.casino or table != self.config.table:
            raise TableError(f"no table {table!r} is open at casino {casino!r}"
                             f" (this is {self.config.table!r} at {self.config.casino!r})")

    def _check_currency(self, currency: object) -> None:
        if currency != self.config.currency:
            raise TableError(f"this table plays in {self.config.currency}, not {currency!r}")

    def _wait_until(self, moment: float) -> None:
        delay = moment - self.clock.time()
        if delay > 0:
            self.clock.sleep(delay)

    def _catch_up(self) -> None:
        if self._phase == "open" and self.clock.time() >= self._close_at:
            self._close()

    def _open(self) -> None:
        if self._phase == "closed":
            self._wait_until(self._shown_at)
            assert self._pending_result is not None  # a closed window has spun
            self.results.insert(0, self._pending_result)
            self._pending_result = None
            self._shown_count += 1
        self._phase = "open"
        self._close_at = self.clock.time() + self.config.betting_seconds

    def _close(self) -> None:
        number = self.wheel.spin()
        spin = self.spin_number
        staked = paid = 0
        for field_name, cents in self._bets:
            staked += cents
            f = FIELDS[field_name]
            if f.wins(number):
                won = cents * (f.odds + 1)
                paid += won
                self.ledger.pay(spin, field_name, won)
        self._last_bets = self._bets
        self._bets = []
        self._on_field = {}
        self._pending_result = number
        self._phase = "closed"
        self._shown_at = self.clock.time() + self.config.spin_seconds
        record = Spin(spin, number, staked, paid)
        self.spins.append(record)
        if self.on_spin is not None:
            self.on_spin(self, record)

    def _lay(self, field_name: str, cents: int) -> bool:
        self._catch_up()
        spin = self.spin_number
        if self._phase != "open":
            self.ledger.refuse(spin, field_name, cents, "betting is closed")
            return False
        if cents > self.ledger.balance_cents:
            self.ledger.refuse(spin, field_name, cents, "not enough money at the table")
            return False
        limit = self._limits_cents[FIELDS[field_name].limit_index]
        if self.bets_on(field_name) + cents > limit:
            self.ledger.refuse(spin, field_name, cents, f"over the table limit of {self._money(limit)}")
            return False
        self.ledger.lay(spin, field_name, cents)
        self._bets.append((field_name, cents))
        self._on_field[field_name] = self.bets_on(field_name) + cents
        return True

    # -- the host operations ----------------------------------------------

    def is_light(self, casino: object, table: object) -> bool:
        self._check(casino, table)
        answers = self._light_answers
        light = answers.pop(0) if len(answers) > 1 else answers[0]
        if light and self._phase == "between":
            self._spin_without_player()
        return light

    def _spin_without_player(self) -> None:
        """A round played while the player waits: the wheel does not wait for anyone.

        The result goes on the board, so a longer wait starts the session later,
        on other results and other spins.
        """
        self.clock.sleep(self.config.betting_seconds + self.config.spin_seconds)
        self.results.insert(0, self.wheel.spin())
        self._shown_count += 1
        self._saved_count = self._shown_count

    def mute(self, casino: object, table: object) -> None:
        self._check(casino, table)
        self.muted = True

    def speak_message(self) -> None:
        self.spoken.append(self.config.speech)
        if self.say is not None:
            self.say(self.config.speech)

    def max_bets(self, casino: object, table: object) -> list[Money]:
        self._check(casino, table)
        return list(self.config.limit_values)

    def can_I_bet(self, casino: object, table: object, option: object = None) -> bool:
        self._check(casino, table)
        self._catch_up()
        if self._phase != "open":
            self._open()
        return True

    def bet_time_closed(self, casino: object, table: object, option: object = None) -> bool:
        self._check(casino, table)
        self._catch_up()
        if self._phase == "open":
            self._wait_until(self._close_at)
            self._close()
        return True

    def save_last_results(self, casino: object, table: object) -> None:
        self._check(casino, table)
        self._catch_up()
        self._saved_count = self._shown_count

    def is_there_a_difference(self, casino: object, table: object) -> bool:
        self._check(casino, table)
        self._catch_up()
        return self._shown_count != self._saved_count

    def result_check(self, casino: object, table: object, i: int) -> int:
        self._check(casino, table)
        self._catch_up()
        try:
            position = operator.index(i)
        except TypeError:
            raise TableError(f"result_check needs a whole number, not {i!r}") from None
        if not 1 <= position <= len(self.results):
            raise TableError(f"the board shows results 1 to {len(self.results)}, not {position}")
        return self.results[position - 1]

    def get_base_units(self, casino: object, table: object, currency: object) -> list[Money]:
        self._check(casino, table)
        self._check_currency(currency)
        return list(self.config.chip_values)

    def find_best_combination(self, casino: object, table: object, currency: object, amount: object,
                              version: object = None) -> dict[Money, int]:
        self._check(casino, table)
        self._check_currency(currency)
        try:
            asked = to_cents(amount)
        except (TypeError, ValueError) as exc:
            raise TableError(f"cannot compose {amount!r} from chips: {exc}") from None
        if asked < 0:
            raise TableError(f"cannot compose a negative amount ({amount!r})")
        composed, plan = self._planner.compose(asked)
        if composed != asked:
            self.ledger.fall_short(self.spin_number, asked, composed)
        return {self._chips[c]: n for c, n in plan.items()}

    def click_at_base_unit(self, casino: object, table: object, currency: object, chip: object,
                           balance: object = None, initial_balance: object = None,
                           version: object = None) -> None:
        self._check(casino, table)
        self._check_currency(currency)
        try:
            cents = to_cents(chip)
        except (TypeError, ValueError):
            cents = None
        if cents not in self._chips:
            offered = ", ".join(str(v) for v in self.config.chip_values)
            raise TableError(f"the table has no chip of value {chip!r} (it has {offered})")
        self._selected = cents

    def _click_field(self, casino: object, table: object, field_name: str) -> None:
        self._check(casino, table)
        self._lay(field_name, self._selected)

    def click_on_red(self, casino: object, table: object) -> None:
        self._click_field(casino, table, "red")

    def click_on_black(self, casino: object, table: object) -> None:
        self._click_field(casino, table, "black")

    def click_on_even(self, casino: object, table: object) -> None:
        self._click_field(casino, table, "even")

    def click_on_odd(self, casino: object, table: object) -> None:
        self._click_field(casino, table, "odd")

    def click_on_first_half(self, casino: object, table: object) -> None:
        self._click_field(casino, table, "first_half")

    def click_on_second_half(self, casino: object, table: object) -> None:
        self._click_field(casino, table, "second_half")

    def click_on_column(self, casino: object, table: object, column: int) -> None:
        if column not in (1, 2, 3) or isinstance(column, bool):
            raise TableError(f"the table has columns 1, 2 and 3, not {column!r}")
        self._click_field(casino, table, f"column_{int(column)}")

    def click_at_repeat(self, casino: object, table: object, initial_balance: object = None,
                        version: object = None) -> None:
        self._check(casino, table)
        for field_name, cents in list(self._last_bets):
            self._lay(field_name, cents)

    def click_at_undo(self, casino: object, table: object, balance: object = None,
                      initial_balance: object = None) -> None:
        self._check(casino, table)
        self._catch_up()
        if self._phase == "open" and self._bets:
            field_name, cents = self._bets.pop()
            self._on_field[field_name] -= cents
            self.ledger.undo(self.spin_number, field_name, cents)

    def format_time(self, seconds: int) -> str:
        try:
            whole = operator.index(seconds)
        except TypeError:
            raise TableError(f"format_time needs whole seconds, not {seconds!r}") from None
        if whole < 0:
            raise TableError(f"a duration cannot be negative ({whole} s)")
        return format_time(whole)

    def save_balance(self, values: Iterable[object]) -> None:
        points = list(values)
        self.balance_lists.append(points)
        if self.store is not None:
            with self.storing():
                self.store.save_balance_list(self.session, points)

    def ledger_agrees_with(self, balance: object, initial_balance: object) -> bool:
        """Whether the strategy's result (`balance` from `initial_balance`) is what the
        table's ledger shows, to the cent, whatever money the table opened with."""
        counted = change_in_cents(balance, initial_balance)
        return counted is not None and counted == self.ledger.balance_cents - self.ledger.start_cents

    def _bankroll_beside(self, initial_balance: object) -> str | None:
        """The money the table opened with, where it is not the player's initial balance."""
        opened = self.ledger.start_cents
        return None if change_in_cents(initial_balance, 0) == opened else self._money(opened)

    def _money(self, cents: int) -> str:
        return format_money(cents, self.config.currency)

    def save_data(self, record: Iterable[object]) -> None:
        items = list(record)
        if len(items) != 9:
            raise TableError(f"save_data needs a record of nine items, not {len(items)}")
        self.record = items
        if self.store is not None:
            with self.storing():
                self.record_id = self.store.save_record(
                    self.session, items, spins=len(self.spins), ledger_balance=self.ledger.balance,
                    closed_at=moment(self.clock.time()))

    def storing(self) -> AbstractContextManager[object]:
        """Around a write of the store (or of the file that keeps what it refused): the
        reserve's descriptors are free for it, however many the process has open."""
        return nullcontext() if self.reserve is None else self.reserve.spent()

    def send_email(self, casino: object, table: object, to_addr: object, outcome: object,
                   currency: object, base_unit: object, initial_balance: object, balance: object,
                   goal: object, total_time: object, strategy: object,
                   from_addr: object = None) -> None:
        if self.measuring:
            return  # the report would be thrown away unread
        from .mail import Delivery, compose_report
        msg = compose_report(
            from_addr=self.config.from_addr if from_addr is None else from_addr,
            to_addr=to_addr, outcome=outcome, casino=casino, table=table, currency=currency,
            base_unit=base_unit, initial_balance=initial_balance, balance=balance, goal=goal,
            total_time=total_time, strategy=strategy, ledger_balance=self._money(self.ledger.balance_cents),
            ledger_agrees=self.ledger_agrees_with(balance, initial_balance),
            bankroll=self._bankroll_beside(initial_balance),
        )
        if self.mailer is None:
            self.delivery = Delivery(str(msg["To"]))
        else:
            self.delivery = self.mailer.deliver(msg)
        self.message = msg


def crandel_module(table: VirtualTable) -> types.ModuleType:
    """A module object named `Crandel` whose operations are the table's."""
    module = types.ModuleType("Crandel", "The virtual table, standing in for the host's automation module.")
    for name in OPERATIONS:
        setattr(module, name, getattr(table, name))
    setattr(module, "table", table)
    return module


def closed_module(name: str) -> types.ModuleType:
    """A stand-in for a host module while no virtual table is open."""
    module = types.ModuleType(name, "No virtual table is open.")

    def __getattr__(attr: str) -> NoReturn:
        raise TableError(f"no virtual table is open ({name}.{attr} was asked for)")

    setattr(module, "__getattr__", __getattr__)
    return module


__all__ = [
    "Spin", "TableConfig", "TableError", "VirtualTable", "closed_module", "crandel_module",
]
