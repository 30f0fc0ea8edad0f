"""GMRES (strategy/exact/gmres.cpp) and the circular-walk preconditioner
(strategy/exact/preconditioner.cpp), through a compiled probe
(tests/probes/gmres_probe.cpp), on small dense systems against Gaussian
elimination: the solution, and what the solve reports of itself (the steps it
took, the residual it reached, whether it got within the tolerance).
"""

import math
import random
import subprocess
from array import array
from pathlib import Path
from typing import NamedTuple

import pytest

from compiled_probe import STRATEGY, build_program

PROBE = Path(__file__).resolve().parent / "probes" / "gmres_probe.cpp"


class Solved(NamedTuple):
    x: list
    iterations: int
    cycles: int
    products: int
    error: float
    converged: bool


@pytest.fixture(scope="module")
def native_gmres(tmp_path_factory):
    exact = STRATEGY / "exact"
    program = build_program(tmp_path_factory.mktemp("gmres"),
                            [PROBE, exact / "gmres.cpp", exact / "preconditioner.cpp"], "gmres_probe")

    def solve_with(matrix, rhs, tolerance, precondition=False):
        n = len(rhs)
        data = array("d", [n, tolerance, precondition] + [x for row in matrix for x in row] + list(rhs)).tobytes()
        out = array("d", subprocess.run([str(program)], input=data, capture_output=True,
                                        check=True).stdout).tolist()
        assert len(out) == n + 5
        iterations, cycles, products, error, converged = out[n:]
        return Solved(out[:n], int(iterations), int(cycles), int(products), error, converged == 1.0)
    return solve_with


def solved_by_elimination(matrix, rhs):
    n = len(rhs)
    rows = [list(row) + [b] for row, b in zip(matrix, rhs)]
    for c in range(n):
        pivot = max(range(c, n), key=lambda r: abs(rows[r][c]))
        rows[c], rows[pivot] = rows[pivot], rows[c]
        for r in range(n):
            if r != c and rows[r][c]:
                f = rows[r][c] / rows[c][c]
                rows[r] = [x - f * y for x, y in zip(rows[r], rows[c])]
    return [rows[i][n] / rows[i][i] for i in range(n)]


def relative_residual(matrix, rhs, x):
    r = [b - math.fsum(a * v for a, v in zip(row, x)) for row, b in zip(matrix, rhs)]
    return math.sqrt(math.fsum(v * v for v in r)) / math.sqrt(math.fsum(b * b for b in rhs))


def returns_system(n, seed, back=0.9):
    """I - R for a random R whose columns add up to `back` (mass that comes back), as in a block."""
    rng = random.Random(seed)
    columns = []
    for _ in range(n):
        weights = [rng.random() for _ in range(n)]
        columns.append([back * w / sum(weights) for w in weights])
    return [[(i == j) - columns[j][i] for j in range(n)] for i in range(n)]


def walk_system(n, back=0.995):
    """I - R for a walk over n balances that keeps `back` of its mass each excursion,
    with jumps of a few steps either way and a drift down: a block's reset walk."""
    jumps = {-3: 0.1, -2: 0.2, -1: 0.3, 1: 0.2, 2: 0.1, 5: 0.1}
    return [[(i == j) - back * jumps.get(i - j, 0.0) for j in range(n)] for i in range(n)]


def assert_accounts_for_itself(solved, matrix, rhs, tolerance):
    """The solve's report: within the tolerance by its own account and in truth, and
    its counts consistent (a product per step, and one after each cycle for its residual)."""
    n = len(rhs)
    assert solved.converged
    assert solved.error * math.sqrt(math.fsum(b * b for b in rhs)) <= tolerance / math.sqrt(n)
    assert relative_residual(matrix, rhs, solved.x) <= max(2 * solved.error, 1e-15)
    assert solved.products == solved.iterations + solved.cycles
    assert 1 <= solved.cycles and solved.iterations >= 1


@pytest.mark.parametrize("n, seed, back", [
    (1, 1, 0.5),
    (5, 2, 0.9),
    (12, 3, 0.99),     # slow to leave: many passes
    (90, 4, 0.95),
])
def test_gmres_solves_a_small_dense_system(native_gmres, n, seed, back):
    matrix = returns_system(n, seed, back)
    rhs = [1.0] + [0.0] * (n - 1)
    solved = native_gmres(matrix, rhs, 1e-13)
    assert solved.x == pytest.approx(solved_by_elimination(matrix, rhs), abs=1e-11)
    assert_accounts_for_itself(solved, matrix, rhs, 1e-13)
    # Within a cycle GMRES finds the solution in at most n steps, but for rounding.
    assert solved.cycles == 1 and solved.iterations <= n + 1


def test_gmres_restarts_when_its_basis_is_full(native_gmres):
    # 257 unknowns keep at most 240 columns a cycle; the slow walk needs more.
    matrix, rhs = walk_system(257, 0.999), [0.0] * 257
    rhs[128] = 1.0
    solved = native_gmres(matrix, rhs, 1e-13)
    assert solved.cycles >= 2
    assert solved.x == pytest.approx(solved_by_elimination(matrix, rhs), abs=1e-11)
    assert_accounts_for_itself(solved, matrix, rhs, 1e-13)


@pytest.mark.parametrize("matrix", [walk_system(100), walk_system(257, 0.999), returns_system(70, 6)],
                         ids=["walk", "slow walk, off the power-of-two grid", "dense"])
def test_gmres_with_the_circular_walk_preconditioner(native_gmres, matrix):
    n = len(matrix)
    rhs = [0.0] * n
    rhs[n // 2] = 1.0
    expected = solved_by_elimination(matrix, rhs)
    preconditioned, plain = native_gmres(matrix, rhs, 1e-13, precondition=True), native_gmres(matrix, rhs, 1e-13)
    for solved in preconditioned, plain:
        assert solved.x == pytest.approx(expected, abs=1e-11)
        assert_accounts_for_itself(solved, matrix, rhs, 1e-13)


def test_the_preconditioner_cuts_the_steps_of_a_walk(native_gmres):
    matrix = walk_system(200, 0.999)
    rhs = [0.0] * 200
    rhs[100] = 1.0
    preconditioned, plain = native_gmres(matrix, rhs, 1e-13, precondition=True), native_gmres(matrix, rhs, 1e-13)
    assert preconditioned.iterations * 2 < plain.iterations


def test_gmres_with_a_zero_right_hand_side_gives_zero_at_once(native_gmres):
    assert native_gmres(returns_system(4, 5), [0.0] * 4, 1e-13) == Solved([0.0] * 4, 0, 0, 0, 0.0, True)


def test_gmres_on_a_system_it_cannot_solve_says_so(native_gmres):
    # A singular matrix whose range misses the right-hand side: no step helps,
    # and every cycle's residual is the right-hand side's.
    solved = native_gmres([[0.0, 0.0], [0.0, 1.0]], [1.0, 0.0], 1e-13)
    assert not solved.converged
    assert solved.x == [0.0, 0.0] and solved.error == 1.0
    assert solved.cycles == 200 and solved.iterations == 0 and solved.products == 2 * 200 - 1
