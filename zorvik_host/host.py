"""The host's modules as the strategy sees them: `Crandel`'s operations, the live
window, the host's time format, the settings the host passes to the strategy
and the table the rehearsals sit at by default.

The virtual table (`table.VirtualTable`) and the recording fake
(`recording.RecordingHost`) both stand in for `Crandel`; this module is the one
place that says what they must offer. The strategy passes every argument by
position, so the operations take positional-only parameters.
"""

from __future__ import annotations

import operator
from abc import abstractmethod
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol, SupportsIndex, TypedDict

from .chips import default_amounts

if TYPE_CHECKING:
    from .chips import Money

DEFAULT_CASINO = "Virtual Casino"
DEFAULT_TABLE = "Roulette 1"
DEFAULT_CURRENCY = "USD"


@dataclass(frozen=True)
class PlaySettings:
    """The user's settings, as the host passes them to `Zorvik_Strategy`."""

    casino: str = DEFAULT_CASINO
    table: str = DEFAULT_TABLE
    currency: str = DEFAULT_CURRENCY
    base_unit: float = default_amounts(DEFAULT_CURRENCY)[0]
    initial_balance: float = default_amounts(DEFAULT_CURRENCY)[1]
    goal: float = default_amounts(DEFAULT_CURRENCY)[2]
    max_loss: float = default_amounts(DEFAULT_CURRENCY)[3]
    to_addr: str = "player@example.com"
    version: str = "virtual"
    live_stats: bool = True
    number: object = None

    def arguments(self) -> tuple[object, ...]:
        return (self.casino, self.table, self.currency, self.base_unit, self.initial_balance,
                self.goal, self.max_loss, self.number, self.to_addr, self.version,
                self.live_stats)


class TableOptions(TypedDict, total=False):
    """What a caller may choose of the virtual table (table.TableConfig) besides its casino,
    table, currency, bankroll and wheel's seed, which the session's own settings give."""

    chips: tuple[Money, ...] | None
    limits: tuple[Money, ...] | None
    history: int
    betting_seconds: float
    spin_seconds: float
    light: tuple[bool, ...]
    speech: str
    from_addr: str


class Crandel(Protocol):
    """The operations of the host's automation module, in the order the host lists
    them, with the arguments the strategy passes (only `option` may be left out)."""

    @abstractmethod
    def is_light(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def mute(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def save_last_results(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def speak_message(self, /) -> object: ...

    @abstractmethod
    def max_bets(self, casino: str, table: str, /) -> Sequence[Money]: ...

    @abstractmethod
    def can_I_bet(self, casino: str, table: str, option: object = None, /) -> object: ...

    @abstractmethod
    def bet_time_closed(self, casino: str, table: str, option: object = None, /) -> object: ...

    @abstractmethod
    def is_there_a_difference(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def result_check(self, casino: str, table: str, i: int, /) -> int: ...

    @abstractmethod
    def get_base_units(self, casino: str, table: str, currency: str, /) -> Sequence[Money]: ...

    @abstractmethod
    def find_best_combination(self, casino: str, table: str, currency: str, amount: Money,
                              version: object, /) -> Mapping[Money, int]: ...

    @abstractmethod
    def click_at_base_unit(self, casino: str, table: str, currency: str, chip: Money,
                           balance: Money, initial_balance: Money, version: object, /) -> object: ...

    @abstractmethod
    def click_on_red(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def click_on_black(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def click_on_even(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def click_on_odd(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def click_on_first_half(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def click_on_second_half(self, casino: str, table: str, /) -> object: ...

    @abstractmethod
    def click_on_column(self, casino: str, table: str, column: int, /) -> object: ...

    @abstractmethod
    def click_at_repeat(self, casino: str, table: str, initial_balance: Money, version: object,
                        /) -> object: ...

    @abstractmethod
    def click_at_undo(self, casino: str, table: str, balance: Money, initial_balance: Money,
                      /) -> object: ...

    @abstractmethod
    def format_time(self, seconds: int, /) -> object: ...

    @abstractmethod
    def save_balance(self, values: Sequence[object], /) -> object: ...

    @abstractmethod
    def save_data(self, record: Sequence[object], /) -> object: ...

    @abstractmethod
    def send_email(self, casino: str, table: str, to_addr: str, outcome: str, currency: str,
                   base_unit: Money, initial_balance: Money, balance: Money, goal: Money,
                   total_time: object, strategy: str, /, *, from_addr: str) -> object: ...


# Every operation's name, in the order above.
OPERATIONS: tuple[str, ...] = tuple(name for name in vars(Crandel) if not name.startswith("_"))


class LiveWindow(Protocol):
    """A window of the host's `Live_Graph.LiveGraph`, made as
    `LiveGraph(title, strategy, icon, initial_balance)`."""

    @abstractmethod
    def update_graph(self, strategy: str, spins: Sequence[int], balances: Sequence[Money],
                     stake: Money, /) -> object: ...

    @abstractmethod
    def keep_alive(self, /) -> object: ...

    @abstractmethod
    def run(self, /) -> object: ...


def format_time(seconds: SupportsIndex) -> str:
    """Whole seconds as H:MM:SS, the host's format for a session's length; the
    hours grow past 9 as needed, and a negative length (a clock set back) keeps
    its sign. Raises TypeError for a number that is not whole."""
    whole = operator.index(seconds)
    sign, size = ("-" if whole < 0 else ""), abs(whole)
    return f"{sign}{size // 3600}:{size // 60 % 60:02d}:{size % 60:02d}"


__all__ = [
    "Crandel", "DEFAULT_CASINO", "DEFAULT_CURRENCY", "DEFAULT_TABLE", "LiveWindow", "OPERATIONS",
    "PlaySettings", "TableOptions", "format_time",
]
