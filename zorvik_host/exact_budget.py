"""The exact engine's budgets: states and memory (zorvik_host.exact).

Apart from the engine so that the command line can name them in its help
without loading the native module.
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from pathlib import Path

DEFAULT_MAX_STATES = 5_000_000
MAX_STATES_LIMIT = 2**31 - 2  # states are numbered in 32 bits

# The chain may hold at most this share of the memory the process may use
# (the blocks it works on, on all of its threads, and the ending states,
# counted by the engine as it allocates them): past it, the exact odds are
# refused like a chain over its state budget.
MEMORY_SHARE = 0.5

# Where the memory that the process may use is read from (tests point them elsewhere).
CGROUP_ROOT = Path("/sys/fs/cgroup")
PROC_SELF = Path("/proc/self")


@dataclass(frozen=True)
class MemoryLimit:
    """The memory the process may use, and what sets it."""

    bytes: float
    source: str  # for messages: "this machine's memory", "its cgroup's limit", ...


def _physical() -> float:
    if sys.platform != "win32":
        try:
            return float(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"))
        except (ValueError, OSError):
            pass
    return 4.0 * 2**30  # where the system does not say (Windows has no sysconf): a modest machine


def _number(path: Path) -> float | None:
    """The byte count in a cgroup file; None when absent, unreadable or unlimited."""
    try:
        text = path.read_text().strip()
    except (OSError, UnicodeDecodeError):
        return None
    try:
        value = int(text)
    except ValueError:
        return None  # "max": no limit
    return float(value) if value > 0 else None


def _cgroup_limit() -> float | None:
    """The tightest memory limit of the process's cgroup and those above it (v2 or v1)."""
    try:
        lines = (PROC_SELF / "cgroup").read_text().splitlines()
    except (OSError, UnicodeDecodeError):
        return None
    found: list[float] = []
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if controllers == "":  # v2: one hierarchy, memory.max at each level
            base, name = CGROUP_ROOT, "memory.max"
        elif "memory" in controllers.split(","):
            base, name = CGROUP_ROOT / "memory", "memory.limit_in_bytes"
        else:
            continue
        # The path is the kernel's; only its plain components are followed, and only below base.
        steps = [p for p in path.split("/") if p not in ("", ".", "..")]
        for depth in range(len(steps), -1, -1):
            value = _number(base.joinpath(*steps[:depth], name))
            if value is not None:
                found.append(value)
    return min(found) if found else None


def _address_space_left() -> float | None:
    """What RLIMIT_AS and RLIMIT_DATA leave this process beyond what it maps now."""
    if sys.platform == "win32":  # no resource limits
        return None
    try:
        import resource
    except ImportError:  # the interpreter is shutting down
        return None
    limits = []
    for which in (resource.RLIMIT_AS, getattr(resource, "RLIMIT_DATA", None)):
        if which is None:
            continue
        soft, _ = resource.getrlimit(which)
        if soft != resource.RLIM_INFINITY and soft >= 0:
            limits.append(float(soft))
    if not limits:
        return None
    try:
        mapped = float(int((PROC_SELF / "statm").read_text().split()[0]) * os.sysconf("SC_PAGE_SIZE"))
    except (OSError, ValueError, IndexError, AttributeError):
        mapped = 0.0
    return max(0.0, min(limits) - mapped)


# The address space a worker thread of the engine takes beside the data it
# holds, where that space is limited: its stack and its allocator's arena
# (8 MiB and 64 MiB with glibc).
THREAD_ADDRESS_SPACE = 72 * 2**20
# At most this share of what the address space limit leaves goes to threads.
_THREADS_SHARE = 0.25


def threads_within_limits(threads: int, pools: int) -> int:
    """The most of `threads` (the caller's among them; `pools` sets of workers
    besides it) whose stacks and arenas fit what the address space limit leaves:
    all of them when nothing limits it."""
    left = _address_space_left()
    if left is None:
        return threads
    fitting = int(_THREADS_SHARE * left // (THREAD_ADDRESS_SPACE * pools))
    return max(1, min(threads, 1 + fitting))


def memory_limit(part: float = 1.0, workers: int = 0) -> MemoryLimit:
    """The memory this process may use: the machine's, or less where its cgroup
    or its resource limits say so. `part`: the share of the machine's (and the
    cgroup's) memory that falls to this process when several share them, as a
    sweep's processes do; the process's own limits are its own, less the
    address space that `workers` threads take (threads_within_limits)."""
    shared = [(_physical(), "this machine's memory")]
    cgroup = _cgroup_limit()
    if cgroup is not None:
        shared.append((cgroup, "the memory limit of this process's cgroup"))
    size, source = min(shared)
    limit = MemoryLimit(size * part, source if part == 1.0 else f"{source}, split {round(1 / part)} ways")
    left = _address_space_left()
    if left is not None:
        left = max(0.0, left - workers * THREAD_ADDRESS_SPACE)
    if left is not None and left < limit.bytes:
        limit = MemoryLimit(left, "what this process's address space limit (ulimit -v) leaves")
    return limit


def memory_budget(part: float = 1.0) -> float:
    """Bytes the exact engine may hold: MEMORY_SHARE of memory_limit(part)."""
    return MEMORY_SHARE * memory_limit(part).bytes
