"""The schedule of a sweep's exact solves (exact_sweep): which cell goes out when, on how
many cores, and that the answers do not depend on it."""

import threading

import pytest

from zorvik_host import exact_sweep, sweep
from zorvik_host.exact import PAYING_THREADS


# --jobs counts cores: each cell goes out with its share of the cores as threads of its solve
# (never more than pay; its caller thread besides its workers), and the same share of the
# memory; largest first.
SMALL, LARGE = (1, 100, 10, 50, None), (0.1, 100, 10, 50, None)
MOST = PAYING_THREADS - 1  # cores, each with a worker, and the solve's caller


@pytest.mark.parametrize("cores, threads", [(1, 1), (2, 3), (MOST, PAYING_THREADS)])
def test_a_solve_past_one_core_has_a_worker_on_each_and_its_caller(cores, threads):
    assert exact_sweep.threads_for(cores) == threads


BIG = (0.1, 200, 20, 100, None)  # some 6 × 10^7 states, and of another balance than LARGE


@pytest.mark.parametrize("jobs, settings, first, cores, memory", [
    (1, [SMALL, LARGE, SMALL], 1, 1, 1.0),  # one core: one by one, each with all the memory
    (15, [LARGE], 0, MOST, 1.0),  # one cell: solved here, on the threads that pay
    (15, [SMALL], 0, 1, 1.0),  # a small chain is over before more threads would pay
    (15, [SMALL, LARGE], 1, MOST, MOST / 15),  # the large cell first, with all it can use
    (4, [SMALL, LARGE], 1, 4, 4 / 4),
    (15, [LARGE] * 3, 0, 5, 5 / 15),  # equal cells share the cores evenly
])
def test_the_cores_of_a_sweep_go_to_its_largest_cells_first(jobs, settings, first, cores, memory):
    schedule = exact_sweep._ByCost(settings, {"max_states": 5_000_000}, jobs, None)
    index, (cell, options), given = schedule.next_task(jobs)
    assert (index, cell, given) == (first, settings[first], cores)
    assert options == {"max_states": 5_000_000, "threads": exact_sweep.threads_for(cores),
                       "memory_part": memory}


def test_the_last_large_cell_waits_for_its_share_of_the_cores_while_smaller_ones_run():
    schedule = exact_sweep._ByCost([LARGE] * 3, {"max_states": 5_000_000}, 15, None)
    assert [schedule.next_task(15)[2] for _ in range(2)] == [5, 5]
    assert schedule.next_task(4) is None  # its 5 cores are not free: it waits
    schedule.record(0, _Chain(4_000_000))  # now the last cell is all the work not yet out
    assert schedule.next_task(9) is None
    index, _, cores = schedule.next_task(10)
    assert (index, cores) == (2, MOST)
    lone = exact_sweep._ByCost([LARGE] * 3, {"max_states": 5_000_000}, 15, None)
    assert lone.next_task(3)[2] == 3  # nothing runs: it takes what is free
    beside = exact_sweep._ByCost([LARGE, BIG], {"max_states": 30_000_000}, 15, None)
    assert [beside.next_task(free)[:3:2] for free in (15, 15 - MOST)] == [(1, MOST), (0, 5)]  # no wait for BIG


@pytest.mark.parametrize("seed", range(5))
def test_the_cells_above_any_of_some_are_those_below_tells(seed):
    import random
    rng = random.Random(seed)
    grid = [(1, 100, rng.choice((5, 10, 20, 40)), rng.choice((10, 25, 50)), None) for _ in range(12)]
    grid += [(2, 100, 10, 25, None)]  # another base unit: above nothing of the others
    marked = set(rng.sample(range(len(grid)), 3))
    members = [i for i, s in enumerate(grid) if s[0] == 1]
    found = exact_sweep._Grid([grid[i] for i in members], members).above_any(marked)
    assert found == {j for j in members if any(exact_sweep._below(grid[i], grid[j]) for i in marked)}


class _Chain:
    def __init__(self, states):
        self.states = states


def _solve_counted(cell):
    """A stand-in for the engine: a chain of goal x max loss states per unit."""
    (unit, _, goal, max_loss, _), options = cell
    states = goal * max_loss / unit
    return sweep.OverBudget(f"{states} states") if states > options["max_states"] else _Chain(states)


def _drive(schedule, jobs, solved):
    """Runs a schedule as the sweep does on `jobs` cores, answering the latest cell out first."""
    out = []
    while not schedule.finished:
        free = jobs - sum(cores for _, _, cores in out)
        while free and (task := schedule.next_task(free)) is not None:
            assert 1 <= task[2] <= free
            out.append(task)
            free -= task[2]
        index, cell, _ = out.pop()
        solved.append(cell[0][2:4])
        schedule.record(index, _solve_counted(cell))
    return schedule.answers()


def test_cells_above_one_over_the_budget_are_ruled_out_alike_on_any_cores():
    grid = [(g, m) for g in (5, 10, 20, 40) for m in (10, 25, 50, 100)]
    settings = [(1, 100, g, m, None) for g, m in grid]
    # One by one, a cell is built only when every cell below it is within the budget.
    smallest = {(g, m) for g, m in grid
                if all(a * b <= 500 for a, b in grid if (a, b) != (g, m) and a <= g and b <= m)}
    runs = {}
    for jobs in (1, 3, 15):
        solved = []
        answers = _drive(exact_sweep._ByCost(settings, {"max_states": 500}, jobs, None), jobs, solved)
        runs[jobs] = [a.reason if isinstance(a, sweep.OverBudget) else a.states for a in answers]
        if jobs == 1:
            assert set(solved) == smallest and len(solved) < len(grid)
    assert runs[1] == runs[3] == runs[15]
    assert [r == exact_sweep.SMALLER_OVER_BUDGET for r in runs[1]] == [
        (g, m) not in smallest for g, m in grid]


@pytest.mark.parametrize("stop", [False, True])
def test_an_exact_solve_in_the_sweeps_own_process_gives_up_once_stopped(stop):
    cell = ((0.1, 100, 10, 50, None), {"max_states": 5_000_000, "distribution": False, "threads": 1})
    stopped = threading.Event()
    if stop:
        stopped.set()
        with pytest.raises(exact_sweep._Stopped):
            exact_sweep._solve_here(cell, stopped)
    else:
        assert exact_sweep._solve_here(cell, stopped) == sweep.solve_exact(cell)
