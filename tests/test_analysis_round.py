"""The native round(x, 2) against Python's own, bit for bit, on doubles near ties.

The C++ routine is compiled into a small probe program (tests/probes/round2_probe.cpp)
that rounds a stream of doubles; Python rounds the same doubles and the two
streams must match exactly (the sign of a zero included).
"""

import math
import random
import struct
import subprocess
from array import array

import pytest

from compiled_probe import PROBES, build_program


@pytest.fixture(scope="module")
def native_round(tmp_path_factory):
    program = build_program(tmp_path_factory.mktemp("round2"), [PROBES / "round2_probe.cpp"], "round2_probe")

    def rounded(values):
        out = subprocess.run([str(program)], input=array("d", values).tobytes(),
                             capture_output=True, check=True).stdout
        return array("d", out).tolist()
    return rounded


def bits(x):
    return struct.pack("<d", x)


def assert_rounds_like_python(native_round, values):
    got = native_round(values)
    expected = [round(x, 2) for x in values]
    if array("d", got).tobytes() != array("d", expected).tobytes():
        mismatches = [(x, g, e) for x, g, e in zip(values, got, expected) if bits(g) != bits(e)]
        assert mismatches[:5] == []


def as_doubles(integers):
    return array("d", array("q", integers).tobytes()).tolist()


def neighbours(values, ulps):
    """Each value and the doubles up to `ulps` steps either side of it."""
    steps = range(-ulps, ulps + 1)
    return as_doubles([b + d for b in array("q", array("d", values).tobytes()) for d in steps])


def test_cases_of_the_rules(native_round):
    values = [0.045, 0.375, 0.125, 3 * 0.03 / 2, 3 * 0.25 / 2, 2.675, 1.005, 0.285, -0.045,
              -0.375, -0.001, -0.0, 0.0, 0.004999, 1e-300, 5e-324, 123456789.125,
              2.0**40 / 100, 2.0**51, 2.0**53 + 2, 1e22, 1.7976931348623157e308,
              math.inf, -math.inf, math.nan]
    assert_rounds_like_python(native_round, values)
    assert native_round([0.045, 0.375, 3 * 0.03 / 2, 3 * 0.25 / 2]) == [0.04, 0.38, 0.04, 0.38]


def test_half_cents_and_their_neighbours(native_round):
    """Every double within 8 ulps of a decimal tie, across magnitudes."""
    rng = random.Random(20240601)
    ties = [(2 * rng.randrange(int(scale * 100)) + 1) / 200 * sign
            for scale in (1, 10, 1e3, 1e6, 1e9, 1e11, 1e13, 1e15) for sign in (1, -1)
            for _ in range(3000)]
    values = neighbours(ties, 8)
    assert len(values) > 800_000
    assert_rounds_like_python(native_round, values)


def test_exact_ties_go_to_even(native_round):
    """Odd multiples of 1/8 are exact ties at the third decimal."""
    values = [j / 8 for j in range(1, 400_001, 2)]
    values += [-v for v in values[:50_000]]
    values += [(j + 0.5) * 2.0**k / 100 for j in range(200) for k in range(30, 52)]
    assert_rounds_like_python(native_round, values)


def test_doubles_of_every_exponent(native_round):
    """Arbitrary bit patterns: every exponent, subnormals, huge values, NaNs."""
    rng = random.Random(7)
    values = array("d", rng.randbytes(8 * 60_000)).tolist()
    # and a dense sample of magnitudes where the fast path hands over to the exact one
    values += neighbours([2.0**40 / 100, 2.0**40, 2.0**51, 2.0**52, 1e12, 1e15], 1000)
    assert_rounds_like_python(native_round, values)


def test_amounts_from_money_arithmetic(native_round):
    """Sums, differences and quotients of cent amounts, as the progression makes them."""
    rng = random.Random(3)
    cents = [rng.randrange(10 ** rng.randrange(1, 12)) / 100 for _ in range(60_000)]
    values = []
    for a, b in zip(cents, cents[1:] + cents[:1]):
        values += (a - b, a + b, 3 * b / 2, 3 * (2 * b / 3), 3 * (b / 3), 7 * b / 3)
    assert_rounds_like_python(native_round, values)
