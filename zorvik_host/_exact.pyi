# The exact odds engine's native module; zorvik_host.exact checks the settings
# and is the interface to use.
from collections.abc import Callable
from typing import Any

class StateBudgetExceeded(RuntimeError): ...
class SpinsWorkExceeded(RuntimeError): ...

def solve(base_unit: float, balance: float, goal: float, max_loss: float, table_limit: float | None,
          max_states: int, tolerance: float, spins_tolerance: float, spins_work_limit: float,
          memory_budget: float, progress: Callable[[int], object] | None, threads: int) -> dict[str, Any]: ...
