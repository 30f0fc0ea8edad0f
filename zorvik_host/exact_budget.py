"""The exact engine's budgets: states and memory (zorvik_host.exact).

Apart from the engine so that the command line can name them in its help
without loading the native module.
"""

from __future__ import annotations

import os

DEFAULT_MAX_STATES = 5_000_000
MAX_STATES_LIMIT = 2**31 - 2  # states are numbered in 32 bits

# The chain may hold at most this share of the machine's memory at once (the
# block it works on and the ending states, counted by the engine at a
# measured cost per state): past it, the exact odds are refused like a chain
# over its state budget.
MEMORY_SHARE = 0.5


def memory_budget() -> float:
    """Bytes the exact engine may hold: MEMORY_SHARE of the physical memory."""
    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):  # no sysconf (Windows): a modest 4 GiB machine
        total = 4 * 2**30
    return MEMORY_SHARE * total
