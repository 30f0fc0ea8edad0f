# Type stubs of the Zorvik extension module.
#
# The functions take any object (a wrong one fails where it is first used);
# the annotations say what a call that works passes. One-parameter functions
# take their argument by position only; the others take every parameter by
# position or by keyword, none with a default.
from collections.abc import Iterable, Sequence
from typing import Any, Literal, SupportsFloat

# Bound by the import and looked up at each use, so a caller may replace them
# (a recording host, a virtual clock): hence Any.
Crandel: Any
Live_Graph: Any
time: Any
random: Any
datetime: Any

def check_even_bet_loss(results: Sequence[float], /) -> list[str]: ...
def scan_n_numbers(
    casino: object,
    table: object,
    currency: object,
    balance: object,
    initial_balance: object,
    results: list[Any],
    scan: object,
    last_option: object,
    version: object,
    just_start: object,
) -> tuple[str, list[Any]]: ...
def get_winning_even(option: object, /) -> list[int]: ...
def get_column(result: object, /) -> int: ...
def get_opposite_columns(results: Iterable[float], /) -> list[int]: ...
def get_winning_columns(col1: object, col2: object) -> list[int]: ...
def place_bet_on(casino: object, table: object, option: object) -> None: ...
def Zorvik_Strategy(
    casino: object,
    table: object,
    currency: object,
    base_unit: SupportsFloat,
    initial_balance: SupportsFloat,
    goal: SupportsFloat,
    max_loss: SupportsFloat,
    number: object,
    to_addr: object,
    version: object,
    liveStats: object,
) -> None: ...
def Zorvik_Simulator(
    base_unit: SupportsFloat,
    initial_balance: SupportsFloat,
    goal: SupportsFloat,
    max_loss: SupportsFloat,
) -> Literal["yes", "no"]: ...
def Zorvik_Percentage(
    base_unit: SupportsFloat,
    initial_balance: SupportsFloat,
    goal: SupportsFloat,
    max_loss: SupportsFloat,
    username: object,
    already_checked: object,
) -> float: ...
def Zorvik_Optimal_Base_Unit(
    casino: object,
    table: object,
    currency: object,
    initial_balance: SupportsFloat,
    goal: SupportsFloat,
    max_loss: SupportsFloat,
    username: object,
) -> tuple[Any, float]: ...
