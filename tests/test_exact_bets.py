"""The distribution of the number of bets and the bound on its error.

The push leaves out what still plays in a block once it is below a share of
what entered it; what it leaves out is reported as the bound. Each figure is
checked against a reference that leaves out far less: the same push with a
tolerance a thousand times tighter, or the distribution in fractions on the
smallest chains.
"""

import json
from fractions import Fraction

import pytest

from conftest import run_cli
from exact_fractions import exact_by_fractions
from zorvik_host import _exact
from zorvik_host.exact import _SETTLE_TOLERANCE, _DISTRIBUTION_LEFT_BEHIND, DISTRIBUTION_WORK_LIMIT, solve

# Rounding in sums of a few thousand probabilities.
SLACK = 1e-13


def pushed(settings, tolerance):
    """(probability by number of bets, the bound reported) with this push tolerance."""
    base_unit, balance, goal, max_loss, *limit = settings
    raw = _exact.solve(base_unit, balance, goal, max_loss, limit[0] if limit else None, 2**31 - 2,
                       _SETTLE_TOLERANCE, tolerance, DISTRIBUTION_WORK_LIMIT, 2.0**34, None, 0)
    return raw["bets"], raw["still_playing"]


@pytest.mark.parametrize("settings", [
    (1, 100, 10, 50),
    (0.5, 100, 10, 50),        # 34,765 states, blocks of a few thousand
    (5, 1000, 200, 500),
    (1, 100, 10, 50, 5),       # a table limit that ends runs
])
@pytest.mark.parametrize("tolerance", [1e-5, _DISTRIBUTION_LEFT_BEHIND])
def test_the_distribution_is_within_its_bound_of_a_far_tighter_push(settings, tolerance):
    bets, bound = pushed(settings, tolerance)
    reference, reference_bound = pushed(settings, tolerance * 1e-3)
    assert 0 <= reference_bound <= bound / 100 + SLACK
    assert len(bets) <= len(reference)
    padded = bets + [0.0] * (len(reference) - len(bets))
    # No number of bets gets more than its due...
    assert max(p - r for p, r in zip(padded, reference)) <= reference_bound + SLACK
    # ...and what is missing is the bound: all of it, and no more.
    distance = sum(abs(r - p) for p, r in zip(padded, reference))
    assert distance <= bound + reference_bound + SLACK
    assert sum(reference) - sum(bets) >= bound - reference_bound - SLACK
    if tolerance == _DISTRIBUTION_LEFT_BEHIND:
        assert bound <= 1e-10


@pytest.mark.parametrize("settings", [(1, 10, 3, 5), (2, 20, 5, 8), (1, 10, 3, 6, 1.5)])
@pytest.mark.parametrize("tolerance", [1e-3, 1e-8])
def test_the_bound_covers_what_the_push_misses_of_the_distribution_in_fractions(settings, tolerance):
    truth = exact_by_fractions(*settings)["bets"]
    bets, bound = pushed(settings, tolerance)
    padded = bets + [0.0] * max(0, len(truth) - len(bets))
    assert all(p <= float(t) + SLACK for p, t in zip(padded, truth))
    missing = sum(Fraction(t) - Fraction(p) for p, t in zip(padded, truth))
    assert float(missing) <= bound + SLACK
    assert bound > 0


def test_the_bound_comes_with_the_distribution_and_goes_without_it():
    full = solve(0.5, 100, 10, 50)
    assert full.bets_distribution_error is not None and 0 <= full.bets_distribution_error <= 1e-10
    assert sum(p for _, p in full.bets_distribution) >= 1 - full.bets_distribution_error - 1e-12
    assert solve(0.5, 100, 10, 50, distribution=False).bets_distribution_error is None
    assert solve(1, 100, 0, 50).bets_distribution_error == 0.0  # won before the first spin: nothing to push
    assert solve(1, 10, 3, 5).as_dict()["bets_distribution_error"] == solve(1, 10, 3, 5).bets_distribution_error


@pytest.mark.parametrize("argv, reported", [
    (["odds"], True),
    (["odds", "--sampled", "--estimates", "2"], False),
])
def test_odds_json_reports_the_bound_of_the_distribution(capsys, argv, reported):
    status, out, err = run_cli(capsys, *argv, "--json")
    assert status == 0, err
    document = json.loads(out)
    bound = document["bets_distribution_error"]
    if reported:
        assert document["bets_percentiles"] is not None
        assert isinstance(bound, float) and 0 <= bound <= 1e-10
    else:
        assert bound is None
