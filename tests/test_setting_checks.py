"""The checks of a setting, each made once: the base unit's list (read by the search as a
reason beside the unit, and by a session as a refusal), the table limit's and the setting
limit's tests as the engines make them, and the one value the engines are handed."""

import math
import pickle
from decimal import Decimal

import pytest

from python_model import SETTING_LIMIT
from zorvik_host import _exact, exact
from zorvik_host.admission import Chips, SettingRefused, check_unit, why_unit_not_tried
from zorvik_host.exact import RunSettings

CHIPS = Chips.of([0.1, 0.5, 1, 5, 25, 100], "USD")
MONEY = {"balance": 100, "max_loss": 50, "chips": CHIPS}


@pytest.mark.parametrize("unit, table_limit, reason, refusal", [
    (200, None, "above the balance 100.00", "--base-unit 200.00 is above the balance 100.00"),
    (60, None, "above the max loss 50.00", "--base-unit 60.00 is above the max loss 50.00: not one bet"),
    (30, 10, "half of it is above the table limit 10.00",
     "--base-unit 30.00 is too large for the table limit 10.00: half of the first stake"),
    (0.05, None, "below the smallest USD chip (0.10)", "--base-unit 0.05 cannot be laid with chips: below"),
    (0.15, None, "not a sum of the USD chips", "--base-unit 0.15 cannot be laid with chips: not a sum"),
    (200, 10, "above the balance", "is above the balance"),  # the checks' order, for both
])
def test_the_search_and_a_session_refuse_a_unit_for_the_same_reason(unit, table_limit, reason, refusal):
    assert why_unit_not_tried(unit, goal=100, table_limit=table_limit, **MONEY).startswith(reason)
    with pytest.raises(SettingRefused, match=refusal):
        check_unit(unit, table_limit=table_limit, **MONEY)


def test_only_the_search_skips_a_unit_above_the_goal():
    assert why_unit_not_tried(25, goal=10, **MONEY) == (
        "above the goal 10.00: the strategy's search skips units above the goal")
    check_unit(25, **MONEY)  # a session plays it
    assert why_unit_not_tried(25, goal=25, **MONEY) is None


@pytest.mark.parametrize("unit, table_limit", [
    (20, 10), (20.01, 10), (20.02, 10), (0.04, 0.02), (0.05, 0.02), (0.05, 0.03), (0.03, 0.01),
    (0.21, 0.1), (0.07, 0.03),
])
def test_a_unit_is_refused_at_the_table_limit_exactly_where_the_engine_stops_before_a_bet(unit, table_limit):
    """The limit's test is the engines' own: half the stake rounded as Python rounds it,
    10.005 (20.01 / 2) to 10.01 and 0.025 to 0.03, but 0.015 to 0.01 and 0.105 to 0.1."""
    try:
        check_unit(unit, balance=100, max_loss=50, chips=Chips.of([0.01], "USD"), table_limit=table_limit)
        refused = False
    except SettingRefused:
        refused = True
    odds = exact.solve(unit, 100, 10, 50, table_limit, distribution=False)
    stops_at_once = odds.table_limit_probability == 1 and odds.expected_bets == 0
    assert refused == stops_at_once == (round(unit / 2, 2) > table_limit)


def test_the_setting_limit_is_the_engines_own():
    assert exact.SETTING_LIMIT == _exact.SETTING_LIMIT == SETTING_LIMIT
    RunSettings(1, SETTING_LIMIT, 10, 50)
    for beyond in (math.nextafter(SETTING_LIMIT, math.inf), -2 * SETTING_LIMIT):
        with pytest.raises(ValueError, match="balance .* beyond what the exact odds can take"):
            RunSettings(1, beyond, 10, 50)
        with pytest.raises(ValueError, match="beyond the range of exact cents"):
            _exact.states_at_least(1, beyond, 10, 50, None, 10)


@pytest.mark.parametrize("change, error, words", [
    ({"goal": math.nan}, ValueError, "goal must be a finite number"),
    ({"base_unit": Decimal("0.5")}, TypeError, "base_unit must be an int or a float, not Decimal"),
    ({"table_limit": "5"}, TypeError, "table_limit must be an int or a float, not str"),
])
def test_a_run_settings_is_checked_when_made_and_when_copied_with_a_change(change, error, words):
    made = RunSettings(1, 100, 10, 50, 5)
    with pytest.raises(error, match=words):
        RunSettings(**(made._asdict() | change))
    with pytest.raises(error, match=words):
        made._replace(**change)


def test_a_run_settings_is_what_the_engines_are_handed_as_it_is():
    settings = RunSettings(1, 100, 10, 50, 5)
    assert (settings.base_unit, type(settings.base_unit)) == (1, int)  # the session's amount, as given
    assert pickle.loads(pickle.dumps(settings)) == settings  # a sweep's cell, sent to another process
    assert exact.solve(settings, distribution=False) == exact.solve(1.0, 100.0, 10.0, 50.0, 5.0, distribution=False)
    assert exact.states_at_least(settings) == exact.states_at_least(*settings)
    with pytest.raises(TypeError, match="a RunSettings is given alone"):
        exact.solve(settings, 100, 10, 50)
    with pytest.raises(TypeError, match="give a RunSettings, or base_unit, balance, goal and max_loss: goal,"
                                        " max_loss missing"):
        exact.states_at_least(1, 100)
