"""find_best_combination: the fewest chips, exact to the cent, or the rule when not."""

from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

from zorvik_host.chips import ChipPlanner, to_cents
from zorvik_host.clock import VirtualClock
from zorvik_host.table import TableConfig, TableError, VirtualTable

C, T = "Virtual Casino", "Roulette 1"


def plan(amount, chips=None, currency="USD"):
    table = VirtualTable(TableConfig(currency=currency, chips=chips), VirtualClock())
    return table.find_best_combination(C, T, currency, amount, "v"), table.ledger.shortfalls


@pytest.mark.parametrize("amount, expected", [
    (1, {1: 1}),
    (0.6, {0.5: 1, 0.1: 1}),
    (13.3, {5: 2, 1: 3, 0.1: 3}),
    (round(20 * 2 / 3, 2) + 0.07, {5: 2, 1: 3, 0.1: 4}),  # 13.4 from a float sum
    (131, {100: 1, 25: 1, 5: 1, 1: 1}),
    (4.9, {1: 4, 0.5: 1, 0.1: 4}),
    (Decimal("2.50"), {1: 2, 0.5: 1}),
    (Fraction(3, 2), {1: 1, 0.5: 1}),
    (1_000_000, {100: 10_000}),
    (0, {}),
])
def test_amounts_that_compose_exactly(amount, expected):
    found, shortfalls = plan(amount)
    assert found == expected
    assert list(found) == sorted(found, reverse=True)  # click order: largest chip first
    assert all(type(k) is type(e) for k, e in zip(found, expected))  # the table's own chip values
    assert shortfalls == []


@pytest.mark.parametrize("amount, chips, expected, composed_cents", [
    (13.33, None, {5: 2, 1: 3, 0.1: 3}, 1330),  # no chip below 10 cents
    (0.05, None, {}, 0),  # below the smallest chip: nothing is laid
    (0.3, (0.2, 0.5), {0.2: 1}, 20),  # 0.3 cannot be made from 0.2 and 0.5
    (0.9, (0.2, 0.5), {0.5: 1, 0.2: 2}, 90),
    (1.1, (0.2, 0.5), {0.5: 1, 0.2: 3}, 110),
    (0.1, (0.2, 0.5), {}, 0),
])
def test_amounts_that_do_not_compose_lay_the_largest_amount_below(amount, chips, expected, composed_cents):
    found, shortfalls = plan(amount, chips)
    assert found == expected
    if composed_cents == to_cents(amount):
        assert shortfalls == []
    else:
        assert [(s.asked_cents, s.composed_cents) for s in shortfalls] == [(to_cents(amount), composed_cents)]


def test_the_fewest_chips_where_taking_the_biggest_first_would_not_be():
    found, _ = plan(6, chips=(1, 3, 4))
    assert found == {3: 2}  # not 4 + 1 + 1
    found, _ = plan(0.3, chips=(0.01, 0.15, 0.25))
    assert found == {0.15: 2}


@pytest.mark.parametrize("amount", [-1, float("nan"), float("inf"), "5", None, [5]])
def test_amounts_that_are_not_money(amount):
    with pytest.raises(TableError):
        plan(amount)


def fewest_by_search(chips, amount):
    """(largest makeable amount <= amount, fewest chips for it), by plain search."""
    best = {0: 0}
    for x in range(1, amount + 1):
        counts = [best[x - c] + 1 for c in chips if x - c in best]
        if counts:
            best[x] = min(counts)
    top = max(best)
    return top, best[top]


@settings(max_examples=300, deadline=None)
@given(chips=st.lists(st.integers(1, 60), min_size=1, max_size=5, unique=True),
       amount=st.integers(0, 800))
def test_the_planner_matches_a_plain_search(chips, amount):
    composed, found = ChipPlanner(chips).compose(amount)
    assert sum(c * n for c, n in found.items()) == composed
    assert all(n > 0 for n in found.values())
    assert (composed, sum(found.values())) == fewest_by_search(chips, amount)


def test_a_plan_for_a_large_amount_still_uses_the_fewest_chips():
    planner = ChipPlanner([6, 9, 20])
    composed, found = planner.compose(10_007)
    assert composed == 10_007
    assert sum(found.values()) == fewest_by_search([6, 9, 20], 10_007)[1]


class Cents(int):
    """An int of another type: taken by value, as any number is."""


# Each number to the cent as round(x, 2) takes it: a float by the exact value it holds
# (2.675 is 2.67499...), a Decimal or Fraction exactly.
@pytest.mark.parametrize("amount, cents", [
    (7, 700), (-3, -300), (2**70, 100 * 2**70), (Cents(5), 500),
    (13.33, 1333), (0.1, 10), (2.675, 267), (-0.015, -1), (1e9, 100_000_000_000),
    (Decimal("2.675"), 268), (Fraction(1, 3), 33),
])
def test_an_amount_in_cents(amount, cents):
    assert to_cents(amount) == cents and type(to_cents(amount)) is int


@pytest.mark.parametrize("amount, error", [
    (True, TypeError), ("1.00", TypeError), (None, TypeError),
    (float("nan"), ValueError), (float("inf"), ValueError), (Decimal("NaN"), ValueError),
])
def test_what_is_no_amount_of_money(amount, error):
    with pytest.raises(error):
        to_cents(amount)
