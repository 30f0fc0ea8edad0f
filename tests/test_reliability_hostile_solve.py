"""Hostile input to the exact engine's entry (zorvik_host._exact.solve): each
argument in every form a number may take and at every edge of what it may be,
checked against a plain-Python model of how the entry takes its arguments
(python_model.exact_solve_settings). A form the model converts must give the
answer of its plain value; any other must fail as the model fails."""

from __future__ import annotations

import decimal
import fractions
import math

import hypothesis.strategies as st
import pytest
from hypothesis import given

import python_model as model
from hostile_values import OddInt, Prickly, hostile
from reliability_support import call_cleanly, reliable
from side_by_side import shown
from zorvik_host import _exact


class Indexed:
    """A whole number by __index__ alone."""

    def __init__(self, n):
        self.n = n

    def __repr__(self):
        return f"Indexed({self.n!r})"

    def __index__(self):
        return self.n


class Floating:
    """A real number by __float__ alone, which answers `value` (maybe no float)."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Floating({self.value!r})"

    def __float__(self):
        return self.value


class OwnFloat(float):
    """A float whose __float__ says otherwise: the float's own value counts."""

    def __float__(self):
        return 99.0


def kinds_of(value):
    """`value` (a float that is whole) in every form a real-number or a
    whole-number argument may take, and many it may not."""
    whole = int(value)
    return [value, whole, Floating(value), OwnFloat(value), Indexed(whole), True,
            decimal.Decimal(whole), fractions.Fraction(whole), OddInt(whole), Floating(whole),
            Floating(str(value)), Indexed(float(value)), str(value), complex(value),
            Indexed(10**400), 10**400, 2**63, -2**63, 2**63 - 1, decimal.Decimal("sNaN"),
            Prickly("float"), Prickly("index"), Prickly(), None, [whole]]


def number_kinds(value):
    return st.sampled_from(kinds_of(value))


def solve_parameter(*values, others=st.nothing(), whole=False):
    """Mostly one of `values` as a plain float (an int if `whole`), else in
    another form, or `others`."""
    plain = st.sampled_from([int(v) if whole else v for v in values])
    return st.one_of(plain, plain, plain, plain, plain, plain, plain,
                     st.sampled_from(values).flatmap(number_kinds), others)


# Values at and beyond the edges of what each argument may be.
SOLVE_EDGES = {
    "base_unit": [0.0, -1.0, 2.0**35, 2.0**35 + 1, math.nan, math.inf],
    "balance": [-2.0**35, -2.0**35 - 1, math.nan],
    "goal": [0.0, -1.0, -math.inf],
    "max_loss": [0.0, 2.0**35 + 1],
    "table_limit": [0.0, -1.0, math.nan, math.inf],
    "max_states": [3, 1, 0, -1, 2147483646, 2147483647, 2**31, 2**63, 2**64],
    "tolerance": [0.0, -1.0, math.nan, 5e-324],
    "bets_tolerance": [1e-9, -1e-9, math.nan, -0.0],
    "bets_work_limit": [0.0, -1.0, math.nan],
    "memory_budget": [0.0, -0.0, math.inf, math.nan],
    "threads": [0, 2, 1024, 1025, -1, 2**31, 2**40, 2**63],
}


def edges(name):
    return st.sampled_from(SOLVE_EDGES[name])


# Kept small, so that every solve that gets past its checks takes a moment.
SOLVE_PARAMETERS = {
    "base_unit": solve_parameter(1.0, 2.0, others=st.one_of(edges("base_unit"), hostile)),
    "balance": solve_parameter(10.0, 12.0, others=st.one_of(edges("balance"), hostile)),
    "goal": solve_parameter(2.0, others=st.one_of(edges("goal"), hostile)),
    "max_loss": solve_parameter(3.0, 5.0, others=st.one_of(edges("max_loss"), hostile)),
    "table_limit": st.one_of(st.none(), solve_parameter(4.0, 50.0, others=edges("table_limit"))),
    "max_states": solve_parameter(1e5, others=edges("max_states"), whole=True),
    "tolerance": solve_parameter(1e-13, others=edges("tolerance")),
    "bets_tolerance": solve_parameter(0.0, others=edges("bets_tolerance")),
    "bets_work_limit": solve_parameter(1e9, others=edges("bets_work_limit")),
    "memory_budget": solve_parameter(1e9, others=edges("memory_budget")),
    "progress": st.sampled_from([None, None, None, lambda states: None, print, 5, "x",
                                 Prickly()]),
    "threads": solve_parameter(1.0, others=edges("threads"), whole=True),
}


# A solve that gets past its checks, and each of its arguments in every form.
SOLVE_BASE = (1.0, 10.0, 2.0, 3.0, None, 100000, 1e-13, 0.0, 1e9, 1e9, None, 1)
SOLVE_CASES = [
    (name, kind) for i, name in enumerate(SOLVE_PARAMETERS)
    for kind in ([None, print, 5, Prickly(), lambda states: None] if name == "progress" else
                 kinds_of(50.0 if name == "table_limit" else float(SOLVE_BASE[i]))
                 + SOLVE_EDGES[name])
]


def solve_outcome(*args):
    outcome = call_cleanly(_exact.solve, *args)
    return (type(outcome.error), str(outcome.error)) if outcome.raised else outcome.value


def assert_solve_like_python(args):
    """Every number type the interpreter takes as a real number or a whole
    number gives the answer of its plain value; anything else fails with the
    interpreter's own message, and the checks come in their order."""
    try:
        plain = model.exact_solve_settings(*args)
    except Exception as exc:  # noqa: BLE001 (the model's exception is the expected one)
        expected = (type(exc), str(exc))
    else:
        expected = solve_outcome(*plain)
        # Settings the checks let through are solved, or need too much (states or push).
        assert isinstance(expected, dict) or expected[0] in (
            _exact.StateBudgetExceeded, _exact.BetsWorkExceeded, RuntimeError), expected
    assert solve_outcome(*args) == expected


@pytest.mark.parametrize("name, kind", SOLVE_CASES, ids=[f"{n}={shown(k)}" for n, k in SOLVE_CASES])
def test_exact_solve_takes_each_argument_in_any_form_as_python_would(name, kind):
    args = list(SOLVE_BASE)
    args[list(SOLVE_PARAMETERS).index(name)] = kind
    assert_solve_like_python(tuple(args))


@reliable(400)
@given(args=st.tuples(*SOLVE_PARAMETERS.values()))
def test_exact_solve_takes_any_arguments_as_python_would(args):
    assert_solve_like_python(args)
