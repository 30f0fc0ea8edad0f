"""Zorvik_Percentage and Zorvik_Optimal_Base_Unit against the pure-Python model."""

import random
from decimal import Decimal
from fractions import Fraction

import pytest

import python_model as model
from python_model import from_seed
from zorvik_host.recording import RecordingHost

PROBABILITY_MESSAGE = "Please wait while calculating the probability ...\n"
OPTIMAL_MESSAGE = "Please wait while calculating the optimal base unit ...\n"


@pytest.mark.parametrize("settings", [
    (1, 100, 10, 50),
    (0.5, 20, 5, 10),
    (0.03, 1, 0.3, 0.5),
    (5, 1000, 200, 500),
    (1e9, 1e11, 1e10, 5e10),
    (1, 2**53 + 7, 10, 50),
    (Fraction(1, 2), 5, 1, 2),
])
def test_percentage_matches_python(zorvik, settings):
    args = (*settings, "someone", True)
    expected = from_seed(4, model.Zorvik_Percentage, *args)
    assert from_seed(4, zorvik.Zorvik_Percentage, *args) == expected
    assert type(expected[0]) is float


@pytest.mark.parametrize("settings, percentage", [
    ((1, 100, 0, 50), 100.0),      # goal zero: every run is won at once
    ((1, 100, 10, 0.5), 0.0),      # max loss below the unit: lost at once
    ((0.001, 100, 10, 50), 0.0),   # a unit that rounds to 0.00
    ((-2, 100, 10, 50), 0.0),      # a negative unit
])
def test_runs_decided_before_the_first_spin(zorvik, settings, percentage):
    random.seed(8)
    before = random.getstate()
    result = zorvik.Zorvik_Percentage(*settings, None, True)
    assert result == percentage and type(result) is float
    assert random.getstate() == before


@pytest.mark.parametrize("already_checked, printed", [
    (True, ""), (1, ""), ("yes", ""),
    (False, PROBABILITY_MESSAGE), (0, PROBABILITY_MESSAGE), (None, PROBABILITY_MESSAGE),
    ("", PROBABILITY_MESSAGE),
])
def test_waiting_message(zorvik, capsys, already_checked, printed):
    zorvik.Zorvik_Percentage(1, 100, 0, 50, "someone", already_checked)
    assert capsys.readouterr().out == printed


def test_message_comes_before_the_first_run(zorvik, monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(zorvik, "Zorvik_Simulator", lambda *a: seen.append(capsys.readouterr().out) or "no")
    zorvik.Zorvik_Percentage(1, 100, 10, 50, None, False)
    assert seen[0] == PROBABILITY_MESSAGE and set(seen[1:]) == {""}


def test_a_replaced_simulator_is_called_for_every_run(zorvik, monkeypatch):
    calls = []

    def simulator(*args):
        calls.append(args)
        return "yes" if len(calls) % 4 == 0 else "no"

    monkeypatch.setattr(zorvik, "Zorvik_Simulator", simulator)
    assert zorvik.Zorvik_Percentage(0.5, 20, 5, 10, "u", True) == 25.0
    assert calls == [(0.5, 20, 5, 10)] * 1000


def test_the_simulator_is_looked_up_for_every_run(zorvik, monkeypatch):
    """A replacement that puts the original back: the rest runs natively, same draws."""
    original = zorvik.Zorvik_Simulator
    calls = []

    def wrapper(*args):
        calls.append(args)
        if len(calls) == 10:
            zorvik.Zorvik_Simulator = original
        return original(*args)

    def percentage(namespace):
        monkeypatch.setattr(namespace, "Zorvik_Simulator", wrapper)
        return from_seed(6, namespace.Zorvik_Percentage, 1, 100, 10, 50, None, True)

    expected = from_seed(6, model.Zorvik_Percentage, 1, 100, 10, 50, None, True)
    assert percentage(zorvik) == expected
    assert len(calls) == 10


@pytest.mark.parametrize("answer, percentage", [
    ("yes", 100.0), ("no", 0.0), (None, 0.0), (1, 0.0), ("YES", 0.0),
])
def test_only_answers_equal_to_yes_count(zorvik, monkeypatch, answer, percentage):
    monkeypatch.setattr(zorvik, "Zorvik_Simulator", lambda *a: answer)
    assert zorvik.Zorvik_Percentage(1, 100, 10, 50, None, True) == percentage


def test_an_exception_in_a_run_ends_the_call(zorvik, capsys):
    with pytest.raises(TypeError):
        zorvik.Zorvik_Percentage("one", 100, 10, 50, None, False)
    assert capsys.readouterr().out == PROBABILITY_MESSAGE


def test_a_failing_truth_test_ends_the_call(zorvik):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("undecided")

    with pytest.raises(RuntimeError, match="undecided"):
        zorvik.Zorvik_Percentage(1, 100, 10, 50, None, Undecided())


# ---- Zorvik_Optimal_Base_Unit -------------------------------------------------

@pytest.fixture
def percentages(zorvik, monkeypatch):
    """Replaces Zorvik_Percentage: answers from a table by base unit, calls recorded."""
    calls = []
    table = {}

    def percentage(*args):
        calls.append(args)
        return table[args[0]]

    monkeypatch.setattr(zorvik, "Zorvik_Percentage", percentage)
    percentage.calls = calls
    percentage.table = table
    return percentage


def optimal(zorvik, host, base_units, initial_balance=10, goal=5, max_loss=3):
    host.script("get_base_units", base_units)
    return zorvik.Zorvik_Optimal_Base_Unit("casino", "table", "EUR", initial_balance, goal,
                                           max_loss, "someone")


def test_units_above_a_bound_are_not_tried(zorvik, host, percentages, capsys):
    percentages.table.update({0.1: 40.0, 0.5: 55.5, 1: 52.0})
    assert optimal(zorvik, host, [0.1, 0.5, 1, 5]) == (0.5, 55.5)
    assert percentages.calls == [(u, 10, 5, 3, "someone", True) for u in (0.1, 0.5, 1)]
    assert [tuple(c) for c in host.calls()] == [("get_base_units", ("casino", "table", "EUR"))]
    assert capsys.readouterr().out == OPTIMAL_MESSAGE


@pytest.mark.parametrize("unit, initial_balance, goal, max_loss, tried", [
    (5, 10, 5, 8, True),        # equal to the goal
    (10, 10, 20, 20, True),     # equal to the balance
    (3, 10, 5, 3, True),        # equal to the max loss
    (5.01, 10, 5, 8, False),
    (10.5, 10, 20, 20, False),
    (3.5, 10, 5, 3, False),
])
def test_bounds_are_not_strict(zorvik, host, percentages, unit, initial_balance, goal, max_loss, tried):
    percentages.table[unit] = 1.0
    result = optimal(zorvik, host, [unit], initial_balance, goal, max_loss)
    assert result == (unit, 1.0 if tried else 0.0)
    assert len(percentages.calls) == tried


@pytest.mark.parametrize("units, table, chosen", [
    ([1, 2, 3], {1: 30.0, 2: 50.0, 3: 50.0}, (2, 50.0)),        # ties: the first
    ([0.5, 9, 1], {0.5: 0.0, 1: 0.0}, (0.5, 0.0)),             # all zero: the first
    ([9, 0.5, 1], {0.5: 0.0, 1: 0.0}, (9, 0.0)),               # an untried first unit
    ([7, 8, 9], {}, (7, 0.0)),                                 # none tried
    ((1, 2), {1: 10.0, 2: 20.0}, (2, 20.0)),                   # a tuple of units
])
def test_choice(zorvik, host, percentages, units, table, chosen):
    percentages.table.update(table)
    result = optimal(zorvik, host, units)
    assert result == chosen
    assert result[0] is units[units.index(chosen[0])]


def test_no_units_is_a_value_error_after_the_message(zorvik, host, capsys):
    with pytest.raises(ValueError):
        optimal(zorvik, host, [])
    assert capsys.readouterr().out == OPTIMAL_MESSAGE


def test_matches_python_with_the_real_estimates(zorvik, host, capsys):
    units = [0.1, 0.5, 1, 2, 5, 25]

    def run(namespace):
        namespace_host = RecordingHost().script("get_base_units", units)
        previous = namespace.Crandel
        namespace.Crandel = namespace_host
        try:
            return from_seed(9, namespace.Zorvik_Optimal_Base_Unit, "c", "t", "USD", 20, 2, 10, "u")
        finally:
            namespace.Crandel = previous

    expected = run(model)
    assert run(zorvik) == expected
    assert capsys.readouterr().out == OPTIMAL_MESSAGE * 2


def test_host_and_estimate_errors_pass_through(zorvik, host, percentages):
    host.script("get_base_units", LookupError("no table"))
    with pytest.raises(LookupError, match="no table"):
        zorvik.Zorvik_Optimal_Base_Unit("c", "t", "EUR", 10, 5, 3, None)
    percentages.table.clear()  # a lookup of a missing unit raises KeyError
    with pytest.raises(KeyError):
        optimal(zorvik, host, [1])


def test_decimal_units_are_compared_as_python_does(zorvik, host, percentages):
    percentages.table.update({Decimal("0.5"): 12.5})
    assert optimal(zorvik, host, [Decimal("0.5"), Decimal("4")]) == (Decimal("0.5"), 12.5)
