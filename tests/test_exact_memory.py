"""The exact engine's memory: what it counts on all of its threads, and the
limits of the process that its budget comes from."""

import pytest

from conftest import run_python
from reliability_support import SANITIZED
from zorvik_host import exact, exact_budget
from zorvik_host.exact_budget import MEMORY_SHARE, MemoryLimit, memory_limit


def _held(settings, distribution, threads, budget):
    """The engine's raw answer with `budget` bytes to hold at most."""
    return exact._native_chain(exact.RunSettings(*settings), exact.MAX_STATES_LIMIT, distribution, None,
                               threads, MemoryLimit(budget / MEMORY_SHARE, "a test's limit"))


# Left to themselves, 64 threads hold several times what one does (blocks
# built ahead, each worker's buffers, blocks pushed at once); within a budget,
# they hold no more than it leaves beside what the caller's thread must hold
# alone, and the figures stay the same.
@pytest.mark.parametrize("settings, spins", [((0.25, 200, 20, 100), False), ((0.5, 200, 20, 100), True)])
def test_the_threads_hold_no_more_than_the_budget_leaves(settings, spins):
    alone = _held(settings, spins, 1, 4e9)
    free = _held(settings, spins, 64, 4e9)
    budget = 2 * alone["held_peak"]
    assert free["held_peak"] > budget + alone["held_peak"]  # what there is to keep in check
    kept = _held(settings, spins, 64, budget)
    assert kept["held_peak"] <= budget + alone["held_peak"]
    for name in ("states", "endings", "finals", "bets", "expected_bets", "wagered"):
        assert kept[name] == alone[name], name


def _fake_system(tmp_path, monkeypatch, cgroup, files):
    proc = tmp_path / "proc"
    proc.mkdir()
    (proc / "cgroup").write_text(cgroup)
    root = tmp_path / "cgroup"
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    monkeypatch.setattr(exact_budget, "PROC_SELF", proc)
    monkeypatch.setattr(exact_budget, "CGROUP_ROOT", root)
    monkeypatch.setattr(exact_budget, "_physical", lambda: 16.0 * 2**30)
    monkeypatch.setattr(exact_budget, "_address_space_left", lambda: None)


GIB = 2**30


@pytest.mark.parametrize("cgroup, files, limit, source", [
    # v2: the tightest level from the process's own up to the root
    ("0::/user.slice/app\n", {"user.slice/app/memory.max": "max\n", "user.slice/memory.max": f"{2 * GIB}\n",
                               "memory.max": f"{4 * GIB}\n"}, 2 * GIB, "cgroup"),
    ("0::/\n", {"memory.max": f"{GIB}\n"}, GIB, "cgroup"),
    # no limit anywhere, or no cgroup files at all: the machine's memory
    ("0::/app\n", {"app/memory.max": "max\n"}, 16 * GIB, "machine"),
    ("0::/app\n", {}, 16 * GIB, "machine"),
    # v1: the memory controller's hierarchy; its unlimited value is above the machine's
    ("12:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n",
     {"memory/docker/abc/memory.limit_in_bytes": f"{3 * GIB}\n"}, 3 * GIB, "cgroup"),
    ("4:memory:/\n", {"memory/memory.limit_in_bytes": "9223372036854771712\n"}, 16 * GIB, "machine"),
    # a path that would climb out of the hierarchy is read within it
    ("0::/../../etc\n", {"etc/memory.max": f"{GIB}\n"}, GIB, "cgroup"),
    # garbage: ignored
    ("nonsense\n0::/a\n", {"a/memory.max": "lots\n"}, 16 * GIB, "machine"),
])
def test_the_budget_follows_the_cgroup_limit(tmp_path, monkeypatch, cgroup, files, limit, source):
    _fake_system(tmp_path, monkeypatch, cgroup, files)
    found = memory_limit()
    assert found.bytes == limit and source in found.source
    assert exact_budget.memory_budget() == MEMORY_SHARE * limit
    # A sweep's processes split it.
    assert memory_limit(0.25).bytes == limit / 4 and "split 4 ways" in memory_limit(0.25).source


def test_the_address_space_limit_is_the_process_own(tmp_path, monkeypatch):
    _fake_system(tmp_path, monkeypatch, "0::/\n", {"memory.max": f"{8 * GIB}\n"})
    monkeypatch.setattr(exact_budget, "_address_space_left", lambda: 1.0 * GIB)
    for part in (1.0, 0.5):  # what the limit leaves is not shared with other processes
        assert memory_limit(part) == MemoryLimit(GIB, "what this process's address space limit"
                                                      " (ulimit -v) leaves")
    monkeypatch.setattr(exact_budget, "_address_space_left", lambda: 6.0 * GIB)
    assert memory_limit(0.5).bytes == 4 * GIB


def test_a_refusal_for_memory_names_the_limit(monkeypatch):
    cgroup = "the memory limit of this process's cgroup"
    monkeypatch.setattr(exact, "memory_limit", lambda part=1.0, workers=0: MemoryLimit(4e5, cgroup))
    with pytest.raises(exact.StateBudgetExceeded, match=f"more memory than 50% of {cgroup}"):
        exact.solve(0.1, 100, 10, 50, distribution=False, threads=8)


@pytest.mark.parametrize("part, error", [(0, ValueError), (1.5, ValueError), (-1, ValueError),
                                         (float("nan"), ValueError), ("1", TypeError), (True, TypeError)])
def test_a_memory_part_out_of_range_is_refused(part, error):
    with pytest.raises(error, match="memory_part"):
        exact.solve(1, 100, 10, 50, memory_part=part)


@pytest.mark.parametrize("left, threads, pools, fitting", [
    (None, 8, 2, 8),                # nothing limits the address space
    (64 * 72 * 2**20, 64, 1, 17),   # a quarter of what is left goes to threads
    (64 * 72 * 2**20, 64, 2, 9),    # the push's workers take as much again
    (100 * 2**20, 8, 1, 1),         # too little for one worker: the caller's thread alone
    (0.0, 1, 1, 1),
])
def test_the_threads_fit_the_address_space_limit(monkeypatch, left, threads, pools, fitting):
    monkeypatch.setattr(exact_budget, "_address_space_left", lambda: left)
    assert exact_budget.threads_within_limits(threads, pools) == fitting
    if left is not None:  # and what they take is not the chain's
        limit = memory_limit(workers=(fitting - 1) * pools)
        assert limit.bytes == max(0.0, left - (fitting - 1) * pools * exact_budget.THREAD_ADDRESS_SPACE)


# A process whose address space is limited gets the refusal, not a MemoryError
# or the kernel's: the chain's first block alone needs more than the budget that
# the limit leaves. A chain that fits is solved, on the threads that fit.
@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve far more address space than any limit here")
def test_a_chain_beyond_the_address_space_limit_is_refused():
    proc = run_python("""
        import resource
        from zorvik_host import exact
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 150 * 2**20, resource.RLIM_INFINITY))
        try:
            exact.solve(0.01, 100, 1, 50, max_states=exact.MAX_STATES_LIMIT, distribution=False)
        except exact.StateBudgetExceeded as e:
            print(e.found, "|", e)
        print(exact.solve(1, 100, 10, 50).states, exact.solve(0.5, 200, 20, 100).states,
              exact.solve(0.25, 200, 20, 100, distribution=False).states)
    """, check=False)
    assert proc.returncode == 0, proc.stderr
    found, message = proc.stdout.splitlines()[0].split(" | ")
    assert found == "memory" and "address space limit" in message
    assert proc.stdout.splitlines()[1] == "266 321439 2038023"
