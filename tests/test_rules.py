"""Wheel rules: even-money options, columns, and the chip on an option's field."""

import random

import pytest

import python_model as model
import Zorvik

ALL = ["red", "black", "even", "odd", "high", "low"]
RED = [1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36]
BLACK = [2, 4, 6, 8, 10, 11, 13, 15, 17, 20, 22, 24, 26, 28, 29, 31, 33, 35]
COLUMNS = {c: list(range(c, 37, 3)) for c in (1, 2, 3)}


@pytest.mark.parametrize("results, expected", [
    ([], ALL),
    ([0, 0, 0], ALL),
    ([2, 4, 6], ["red", "odd", "high"]),
    ([19, 21, 23, 5], ["black", "even", "low"]),   # only the three newest count
    ([1], ["black", "even", "high"]),
    ([0, 36, 0], ["black", "odd", "low"]),
    ([4.0, 6.0], ["red", "odd", "high"]),          # numeric equality and hashing
    ((2, 4, 6), ["red", "odd", "high"]),           # any sliceable sequence
    ([37], ["red", "black", "even", "high", "low"]),  # outside the wheel: only odd wins
])
def test_check_even_bet_loss(results, expected):
    before = list(results)
    assert Zorvik.check_even_bet_loss(results) == expected
    assert list(results) == before


@pytest.mark.parametrize("results, error", [
    (None, TypeError),            # cannot be sliced
    ([[1]], TypeError),           # unhashable under set membership
    (["a"], TypeError),           # a string under %
    ({1: 2}, KeyError),           # a mapping looks the slice up as a key
])
def test_check_even_bet_loss_errors_are_the_interpreters(results, error):
    with pytest.raises(error):
        Zorvik.check_even_bet_loss(results)


def test_check_even_bet_loss_matches_the_win_tests_on_every_triple():
    for a in range(37):
        for b in (0, 7, 20, 33):
            results = [a, b, 11]
            wins = {
                "red": lambda n: n in RED, "black": lambda n: n in BLACK,
                "even": lambda n: n % 2 == 0 and n != 0, "odd": lambda n: n % 2 == 1,
                "high": lambda n: 19 <= n <= 36, "low": lambda n: 1 <= n <= 18,
            }
            expected = [o for o in ALL if not any(wins[o](n) for n in results if n != 0)]
            assert Zorvik.check_even_bet_loss(results) == expected


@pytest.mark.parametrize("option, expected", [
    ("red", RED),
    ("black", BLACK),
    ("even", list(range(2, 37, 2))),
    ("odd", list(range(1, 36, 2))),
    ("high", list(range(19, 37))),
    ("low", list(range(1, 19))),
    ("", []), ("Red", []), (None, []), (1, []), ([1], []),
])
def test_get_winning_even(option, expected):
    assert Zorvik.get_winning_even(option) == expected


@pytest.mark.parametrize("fn, arg", [
    (Zorvik.get_winning_even, "red"),
    (Zorvik.check_even_bet_loss, []),
    (Zorvik.get_opposite_columns, [17]),
])
def test_every_call_returns_a_fresh_list(fn, arg):
    first = fn(arg)
    first.append("changed")
    assert fn(arg) == first[:-1]
    assert fn(arg) is not fn(arg)


def test_get_winning_columns_returns_a_fresh_list():
    first = Zorvik.get_winning_columns(1, 2)
    first.clear()
    assert len(Zorvik.get_winning_columns(1, 2)) == 24


@pytest.mark.parametrize("value, column", [
    (0, 0), (37, 0), (-1, 0), ("1", 0), (None, 0), ([1], 0),
    (34, 1), (35, 2), (36, 3), (4.0, 1), (True, 1),
])
def test_get_column(value, column):
    assert Zorvik.get_column(value) == column


def test_get_column_covers_the_wheel():
    assert [Zorvik.get_column(n) for n in range(37)] == [0] + [(n - 1) % 3 + 1 for n in range(1, 37)]


@pytest.mark.parametrize("results, expected", [
    ([17, 3], [1, 3]),
    ([0, 0, 9], [1, 2]),
    ([1], [2, 3]),
    ([4.0], [2, 3]),
    (iter([0, 35]), [1, 3]),
])
def test_get_opposite_columns_from_the_first_nonzero_result(results, expected):
    state = random.getstate()
    assert Zorvik.get_opposite_columns(results) == expected
    assert random.getstate() == state   # no draw


@pytest.mark.parametrize("results", [[], [0], [0, 37, 5], [0, -3], ["x", 1]])
def test_get_opposite_columns_draws_like_random_sample(results):
    for seed in range(40):
        random.seed(seed)
        expected = random.sample([1, 2, 3], 2)
        after = random.getstate()
        random.seed(seed)
        assert Zorvik.get_opposite_columns(results) == expected
        assert random.getstate() == after


def test_get_opposite_columns_uses_the_modules_random_at_call_time(monkeypatch):
    class Scripted:
        def sample(self, population, k):
            return ("drawn", population, k)

    monkeypatch.setattr(Zorvik, "random", Scripted())
    assert Zorvik.get_opposite_columns([]) == ("drawn", [1, 2, 3], 2)


@pytest.mark.parametrize("results", [[[1]], [{}], 5, None])
def test_get_opposite_columns_errors(results):
    with pytest.raises(TypeError):
        Zorvik.get_opposite_columns(results)


@pytest.mark.parametrize("col1, col2, expected", [
    (1, 2, sorted(COLUMNS[1] + COLUMNS[2])),
    (2, 1, sorted(COLUMNS[1] + COLUMNS[2])),
    (3, 3, sorted(COLUMNS[3] * 2)),
    (1, 0, COLUMNS[1]),
    (0, 4, []),
    (1.0, "2", COLUMNS[1]),
    (None, 3, COLUMNS[3]),
])
def test_get_winning_columns(col1, col2, expected):
    assert Zorvik.get_winning_columns(col1, col2) == expected


def test_get_winning_columns_unhashable_column():
    with pytest.raises(TypeError, match="unhashable"):
        Zorvik.get_winning_columns([1], 2)


@pytest.mark.parametrize("option, operation", [
    ("red", "click_on_red"), ("black", "click_on_black"), ("even", "click_on_even"),
    ("odd", "click_on_odd"), ("high", "click_on_second_half"), ("low", "click_on_first_half"),
])
def test_place_bet_on_clicks_one_field(host, option, operation):
    host.script(operation, "host's own answer")
    assert Zorvik.place_bet_on("casino", "table", option) is None
    assert [tuple(c) for c in host.trace] == [(operation, ("casino", "table"))]


@pytest.mark.parametrize("option", ["", "Red", None, 0, "high "])
def test_place_bet_on_ignores_other_options(host, option):
    assert Zorvik.place_bet_on(casino="c", table="t", option=option) is None
    assert host.trace == []


def test_place_bet_on_host_error_reaches_the_caller(host):
    host.script("click_on_red", ConnectionError("table lost"))
    with pytest.raises(ConnectionError, match="table lost"):
        Zorvik.place_bet_on("c", "t", "red")


def test_place_bet_on_looks_the_host_up_at_call_time(monkeypatch):
    class Other:
        def __init__(self):
            self.clicked = []

        def click_on_odd(self, casino, table):
            self.clicked.append((casino, table))

    other = Other()
    monkeypatch.setattr(Zorvik, "Crandel", other)
    Zorvik.place_bet_on(1, 2, "odd")
    assert other.clicked == [(1, 2)]


def test_a_raising_eq_propagates():
    class Bad:
        def __eq__(self, other):
            raise ArithmeticError("no comparing")
        __hash__ = object.__hash__

    for call in (lambda: Zorvik.get_winning_even(Bad()), lambda: Zorvik.get_column(Bad()),
                 lambda: Zorvik.check_even_bet_loss([Bad()])):
        with pytest.raises(ArithmeticError):
            call()


# --- membership as Python's `in` does it, for any element --------------------------------
# The plain-Python rules (python_model.py) hold literal sets, `in`, % and chained ranges.


class Raising(Exception):
    pass


class EqualTo:
    """Equal to `value` and hashing like it, unless told to raise."""

    def __init__(self, value, raise_in=()):
        self.value, self.raise_in = value, raise_in

    def __eq__(self, other):
        if "eq" in self.raise_in:
            raise Raising("eq")
        return self.value == other

    def __hash__(self):
        if "hash" in self.raise_in:
            raise Raising("hash")
        return hash(self.value)

    def __mod__(self, other):
        return self.value % other

    def __le__(self, other):
        return self.value <= other

    def __ge__(self, other):
        return self.value >= other


def _outcome(action):
    try:
        return action()
    except Exception as error:  # the same type and text, or a different answer
        return type(error), str(error)


import decimal  # noqa: E402
import fractions  # noqa: E402

ELEMENTS = [
    pytest.param({1}, id="set"), pytest.param(set(), id="empty set"),
    pytest.param(frozenset({1}), id="frozenset"), pytest.param([1], id="list"),
    pytest.param({1: 2}, id="dict"), pytest.param(decimal.Decimal(5), id="Decimal"),
    pytest.param(decimal.Decimal("18.0"), id="Decimal 18.0"),
    pytest.param(decimal.Decimal("NaN"), id="Decimal NaN"),
    pytest.param(fractions.Fraction(7, 1), id="Fraction"), pytest.param(5.0, id="float"),
    pytest.param(float("nan"), id="nan"), pytest.param(True, id="bool"),
    pytest.param(EqualTo(7), id="equal to 7"),
    pytest.param(EqualTo(7, ("eq",)), id="raising eq"),
    pytest.param(EqualTo(7, ("hash",)), id="raising hash"),
]


@pytest.mark.parametrize("element", ELEMENTS)
def test_membership_is_pythons_in_for_any_element(element):
    """`n in red_numbers` retries a set as a frozenset, raises for what cannot
    be hashed, and compares by value; the column keys likewise."""
    for results in ([element], [18, 19, element], [0, element, 2]):
        assert (_outcome(lambda: Zorvik.check_even_bet_loss(results))
                == _outcome(lambda: model.check_even_bet_loss(results))), results
    assert (_outcome(lambda: Zorvik.get_winning_columns(element, 1))
            == _outcome(lambda: model.get_winning_columns(element, 1)))


def test_a_set_among_the_results_is_simply_not_a_winning_number():
    assert Zorvik.check_even_bet_loss([18, 19, {1}]) == ["black"]
