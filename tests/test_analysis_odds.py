"""What the commands' figures are worked out from: the exact odds beside the table limit,
the cost of the strategy's sampled estimate, and the spins measured on played sessions."""

import random
import re

import pytest
from hypothesis import given, settings, strategies as st

from zorvik_host import exact
from zorvik_host.binding import zorvik_on
from zorvik_host.clock import VirtualClock
from zorvik_host.rehearsal import PlaySettings
from zorvik_host.table import TableConfig, VirtualTable, crandel_module
from zorvik_host.analysis import (SAMPLING_SECONDS_LIMIT, SamplingTooSlow, check_sampling_cost,
                                  limit_can_bind, sampling_seconds)
from zorvik_host.table_spins import (FEWEST_SESSIONS, MAX_SESSIONS, MAX_SPINS_TO_PLAY, PlayedSession,
                                     regression_estimate, sessions_for, settled_bets)


# The figures `odds` and `best-unit` print for the default balance, goal and max loss.
@pytest.mark.parametrize("unit, table_limit, states, win, loss, at_limit, profit", [
    (1, 1000, 266, 0.713795, 0.286205, 0.0, -2.3566),
    (5, 1000, 14, 0.803875, 0.196125, 0.0, -1.1115),
    (1, 5, 167, 0.20828, 0.022669, 0.769051, -0.9166),
    (5, 5, 7, 0.542143, 0.0, 0.457857, -0.4756),
])
def test_the_exact_odds_the_commands_print(unit, table_limit, states, win, loss, at_limit, profit):
    found = exact.solve(unit, 100, 10, 50, table_limit, distribution=False)
    assert found.states == states
    assert (found.win_probability, found.loss_probability, found.table_limit_probability) == \
        pytest.approx((win, loss, at_limit), abs=1e-6)
    assert found.expected_profit == pytest.approx(profit, abs=1e-4)

@pytest.mark.parametrize("unit, max_loss, estimates", [(0.1, 1e9, 1), (1, 5e6, 1), (0.5, 1e5, 100)])
def test_the_settings_a_refusal_names_answer_within_a_minute(unit, max_loss, estimates):
    with pytest.raises(SamplingTooSlow) as refused:
        check_sampling_cost(unit, max_loss, estimates)
    loss, smallest = map(float, re.search(r"max loss up to (\S+) .* at least (\S+) for", str(refused.value))
                         .groups())
    assert sampling_seconds(unit, loss, estimates) <= SAMPLING_SECONDS_LIMIT
    assert sampling_seconds(smallest, max_loss, estimates) <= SAMPLING_SECONDS_LIMIT
    assert sampling_seconds(unit, loss * 1.1, estimates) > SAMPLING_SECONDS_LIMIT * 0.9  # not far below


@pytest.mark.parametrize("expected_bets", [0.0, 1.0, 17.4, 432.0, 5_000.0, 1e6])
def test_the_sessions_played_for_the_spins_stay_within_a_few_seconds(expected_bets):
    count = sessions_for(expected_bets)
    assert FEWEST_SESSIONS <= count <= MAX_SESSIONS
    assert count == FEWEST_SESSIONS or count * expected_bets <= MAX_SPINS_TO_PLAY


@pytest.mark.parametrize("bets, waits, expected_bets, want", [
    ([10, 20, 30], lambda b: 3 + b // 2, 25.0, 25 + 3 + 12.5),  # waits follow the bets exactly
    ([12, 12, 12], lambda b: 4, 12.0, 16.0),  # no spread in the bets: the plain mean
])
def test_the_regression_estimate_corrects_for_the_sample_s_bets(bets, waits, expected_bets, want):
    played = [PlayedSession(spins=b + waits(b), bets=b) for b in bets]
    found = regression_estimate(played, expected_bets)
    assert found.expected_spins == pytest.approx(want)
    assert found.standard_error == pytest.approx(0, abs=1e-9)
    assert found.scan_waits == pytest.approx(want - expected_bets)


@settings(max_examples=80, deadline=None)
@given(unit=st.sampled_from([0.5, 1, 2, 5]), goal=st.integers(1, 60), max_loss=st.integers(1, 60),
       limit=st.sampled_from([0.5, 1, 2.5, 4, 7.5, 10, 20, 35]))
def test_the_table_limit_binds_only_where_the_bound_says_it_can(unit, goal, max_loss, limit):
    if unit > max_loss or round(unit / 2, 2) > limit:
        return  # refused before anything is worked out
    found = exact.solve(unit, 100, goal, max_loss, limit, distribution=False)
    if found.table_limit_probability > 0:
        assert limit_can_bind(goal, max_loss, limit)


def _played_on(table, settings, seed):
    random.seed(seed)
    with zorvik_on(crandel_module(table), None, table.clock) as zorvik:
        zorvik.Zorvik_Strategy(*settings.arguments())
    return table


# Won; lost, with chips refused for want of money at the table; ended by a column limit of 5.
@pytest.mark.parametrize("settings, seed, limits", [
    (PlaySettings(live_stats=False), 3, None),
    (PlaySettings(base_unit=0.5, initial_balance=200, goal=40, max_loss=150, live_stats=False), 11, None),
    (PlaySettings(base_unit=5, goal=100, max_loss=100, live_stats=False), 5, (100, 200, 300, 400, 600, 5, 10)),
])
def test_a_measuring_table_plays_the_session_alike_and_keeps_only_its_counts(settings, seed, limits):
    config = TableConfig(seed=seed, limits=limits)
    full, measuring = (_played_on(VirtualTable(config, VirtualClock(start=0.0), measuring=m), settings, seed)
                       for m in (False, True))
    assert measuring.spins == full.spins and measuring.results == full.results
    assert measuring.balance_lists == full.balance_lists and measuring.record == full.record
    counts = ("laid_cents", "undone_cents", "paid_cents", "refusals", "shortfalls")
    assert [getattr(measuring.ledger, c) for c in counts] == [getattr(full.ledger, c) for c in counts]
    assert full.ledger.entries and full.message is not None and full.delivery is not None
    assert measuring.ledger.entries == [] and measuring.message is None and measuring.delivery is None
    assert settled_bets(measuring) == settled_bets(full) > 0
