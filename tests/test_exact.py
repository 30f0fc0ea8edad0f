"""The exact odds engine (zorvik_host.exact) against independent answers.

The calculation in fractions (exact_fractions.py) on tiny settings, large sampled estimates,
the house-edge identity, and the settings at the edges.
"""

import json
import math
import os
import subprocess
from pathlib import Path
import random
from decimal import Decimal
from fractions import Fraction

import pytest

from compiled_probe import cxx_compiler
from exact_fractions import exact_by_fractions

import Zorvik
import python_model
from reliability_support import SANITIZED
from zorvik_host.exact import DEFAULT_MAX_STATES, ExactOdds, StateBudgetExceeded, solve
from zorvik_host.exact_budget import MemoryLimit

TINY_SETTINGS = [
    (1, 10, 3, 5),
    (0.5, 5, 1, 3),
    (2, 20, 5, 8),
    (0.3, 3, 1, 2),           # 3 * 0.3 is 0.8999999999999999: stakes rounded
    (0.03, 1, 0.2, 0.3),      # column stakes of a few cents
    (1, 10, 3, 6, 1.5),       # a table limit that ends some runs
]


@pytest.mark.parametrize("settings", TINY_SETTINGS)
def test_matches_the_calculation_in_fractions(settings):
    truth = exact_by_fractions(*settings)
    assert 3 <= truth["playing_states"] <= 60
    odds = solve(*settings)
    assert odds.win_probability == pytest.approx(float(truth["endings"]["won"]), abs=1e-12)
    assert odds.loss_probability == pytest.approx(float(truth["endings"]["lost"]), abs=1e-12)
    assert odds.table_limit_probability == pytest.approx(float(truth["endings"]["table limit"]), abs=1e-12)
    finals = dict(odds.final_balances)
    assert set(finals) == {b for b, p in truth["finals"].items() if p > 0}
    for balance, p in truth["finals"].items():
        assert finals[balance] == pytest.approx(float(p), abs=1e-12)
    start = round(settings[1], 2)
    profit = sum(p * (Fraction(b) - Fraction(start)) for b, p in truth["finals"].items())
    variance = sum(p * (Fraction(b) - Fraction(start) - profit) ** 2 for b, p in truth["finals"].items())
    assert odds.expected_profit == pytest.approx(float(profit), abs=1e-12)
    assert odds.profit_std == pytest.approx(math.sqrt(variance), abs=1e-9)
    assert odds.expected_bets == pytest.approx(float(truth["expected_bets"]), abs=1e-11)
    assert odds.expected_wagered == pytest.approx(float(truth["wagered"]), abs=1e-11)
    spins = dict(odds.bets_distribution)
    for n, p in enumerate(truth["bets"]):
        assert spins.get(n, 0.0) == pytest.approx(float(p), abs=1e-12)


def test_percentiles_read_off_the_distribution():
    odds = solve(1, 10, 3, 5)
    cumulative, found = 0.0, {}
    for n, p in odds.bets_distribution:
        cumulative += p
        for level in (50, 90, 99):
            if level not in found and cumulative >= level / 100:
                found[level] = n
    assert odds.bets_percentiles == found
    assert sum(p for _, p in odds.bets_distribution) == pytest.approx(1.0, abs=1e-10)
    assert [n for n, _ in odds.bets_distribution] == sorted(n for n, _ in odds.bets_distribution)


# --- Against the simulator's own runs ----------------------------------------

RUNS = 10**5 if SANITIZED else 10**6


@pytest.mark.parametrize("settings", [(1, 100, 10, 50), (5, 1000, 200, 500)])
def test_win_probability_within_four_standard_errors_of_a_million_runs(settings):
    random.seed(20261223)
    wins = sum(round(Zorvik.Zorvik_Percentage(*settings, "tester", True) * 10) for _ in range(RUNS // 1000))
    p = solve(*settings, distribution=False).win_probability
    assert abs(wins / RUNS - p) <= 4 * math.sqrt(p * (1 - p) / RUNS)


class CountingRandom:
    """Stands in for `random` in the Python model: counts the draws."""

    def __init__(self, seed):
        self.draws = 0
        self._rng = random.Random(seed)

    def randint(self, a, b):
        self.draws += 1
        return self._rng.randint(a, b)


def test_expected_bets_within_four_standard_errors_of_the_sampled_mean(monkeypatch):
    settings = (1, 100, 10, 50)
    runs = 4000 if SANITIZED else 20000
    counter = CountingRandom(7)
    monkeypatch.setattr(python_model, "random", counter)
    lengths = []
    for _ in range(runs):
        before = counter.draws
        python_model.Zorvik_Simulator(*settings)
        lengths.append(counter.draws - before)
    mean = sum(lengths) / runs
    sd = math.sqrt(sum((x - mean) ** 2 for x in lengths) / (runs - 1))
    odds = solve(*settings)
    assert abs(mean - odds.expected_bets) <= 4 * sd / math.sqrt(runs)
    # The spread of the distribution is the sampled one too.
    exact_sd = math.sqrt(sum(p * (n - odds.expected_bets) ** 2 for n, p in odds.bets_distribution))
    assert exact_sd == pytest.approx(sd, rel=0.05)


# --- The house edge ----------------------------------------------------------

@pytest.mark.parametrize("settings", [
    (1, 100, 10, 50), (0.3, 20, 5, 10), (2.5, 100, 30, 40), (0.07, 10, 2, 5),
    (10, 1000, 100, 400), (1, 100.5, 10.25, 50.3), (1, 100, 10, 50, 3),
    (0.5, 100, 10, 50),   # blocks of hundreds of reset rows: the preconditioned solve
])
def test_every_unit_wagered_loses_one_thirty_seventh(settings):
    # Every bet of the progression pays exactly its fair odds less the zero,
    # so the expected loss is the expected stake over 37.
    odds = solve(*settings, distribution=False)
    assert odds.loss_per_wager == pytest.approx(1 / 37, rel=1e-9)
    assert odds.win_probability + odds.loss_probability + odds.table_limit_probability == pytest.approx(1, abs=1e-12)


# --- Every loop ends; every probability is one -------------------------------

@pytest.mark.parametrize("settings", [
    (2.675, 50, 100, 10),   # a block entered with subnormal mass: the push once never ended
    (0.675, 20, 30, 3),
    (3.335, 40, 80, 12),
])
def test_the_bets_distribution_ends_on_fractions_of_a_cent(settings):
    odds = solve(*settings)
    spins = odds.bets_distribution
    assert sum(p for _, p in spins) == pytest.approx(1, abs=1e-9)
    assert sum(n * p for n, p in spins) == pytest.approx(odds.expected_bets, rel=1e-9)
    assert len(spins) < 10_000


def test_a_bets_distribution_past_its_work_bound_is_a_clear_error(monkeypatch):
    import zorvik_host.exact as exact
    monkeypatch.setattr(exact, "DISTRIBUTION_WORK_LIMIT", 1000.0)
    with pytest.raises(RuntimeError, match="distribution of the number of bets needs more than 1e"):
        solve(1, 100, 10, 50)
    assert solve(1, 100, 10, 50, distribution=False).win_probability > 0


GRID_WITH_LIMITS = [(unit, balance, goal, max_loss, limit)
                    for unit in (0.2, 0.3, 1, 2.5) for balance in (20, 200) for goal in (10, 100)
                    for max_loss in (10, 200) for limit in (0.5, 1.5, 4, 30)]


def test_every_probability_lies_in_0_1_and_the_endings_add_up_to_1():
    # 0.2 at (200, 100, 200) with a limit of 0.5 once gave 1.000000000000001.
    solved = 0
    for settings in GRID_WITH_LIMITS:
        try:
            odds = solve(*settings, distribution=False, max_states=100_000 if SANITIZED else 300_000)
        except StateBudgetExceeded:
            continue
        solved += 1
        endings = (odds.win_probability, odds.loss_probability, odds.table_limit_probability)
        assert all(0 <= p <= 1 for p in endings), settings
        assert all(0 < p <= 1 for _, p in odds.final_balances), settings
        assert abs(sum(endings) - 1) <= 1e-12, settings
    assert solved > len(GRID_WITH_LIMITS) // 2
    assert solve(0.2, 200, 100, 200, 0.5, distribution=False).table_limit_probability <= 1


# --- Edges -------------------------------------------------------------------

@pytest.mark.parametrize("settings, ending", [
    ((1, 100, 0, 50), "win"),                 # goal reached before the first spin
    ((1, 100, -5, 50), "win"),
    ((0.004, 100, 0, 50), "win"),             # a goal of zero wins even with a unit of 0.00
    ((60, 100, 10, 50), "loss"),              # the first stake exceeds what may be lost
    ((0.004, 100, 10, 50), "loss"),           # a unit that rounds to 0.00 never moves the balance
    ((-1, 100, 10, 50), "loss"),
    ((1, 100, 10, 50, 0.4), "table_limit"),   # round(1 / 2, 2) = 0.5 is over the limit
])
def test_runs_that_end_before_the_first_spin(settings, ending):
    odds = solve(*settings)
    assert getattr(odds, f"{ending}_probability") == 1.0
    assert odds.expected_bets == 0
    assert odds.bets_distribution == ((0, 1.0),)
    assert odds.bets_percentiles == {50: 0, 90: 0, 99: 0}
    assert odds.final_balances == ((100.0, 1.0),)
    assert odds.expected_profit == 0 and odds.profit_std == 0
    assert odds.expected_wagered == 0 and math.isnan(odds.loss_per_wager)
    assert odds.states == 1


def test_a_table_limit_ends_the_run_where_the_stake_outgrows_it():
    # Stakes 1, 2, 3 ...: half the stake passes 1.5 at the fourth loss in a row
    # (even-money stake 4), or on the columns at double the stake.
    limited = solve(1, 100, 10, 50, 1.5)
    free = solve(1, 100, 10, 50)
    assert 0 < limited.table_limit_probability < 1
    assert free.table_limit_probability == 0 and free.table_limit is None
    assert limited.expected_bets < free.expected_bets
    assert solve(1, 100, 10, 50, 1e9).win_probability == free.win_probability


def test_a_state_budget_exceeded_is_a_clear_error():
    with pytest.raises(StateBudgetExceeded, match="max_states") as caught:
        solve(1, 100, 10, 50, max_states=100)
    assert caught.value.budget == 100 and caught.value.states_seen == 101
    assert isinstance(caught.value, RuntimeError)
    assert solve(1, 100, 10, 50, max_states=solve(1, 100, 10, 50).states).states <= DEFAULT_MAX_STATES


@pytest.mark.parametrize("max_states", [DEFAULT_MAX_STATES, 100_000_000])
def test_a_chain_far_over_the_budget_is_refused_before_it_is_built(max_states):
    with pytest.raises(StateBudgetExceeded, match="before building") as caught:
        solve(0.1, 1e9, 1e9, 1e9, max_states=max_states)
    assert caught.value.found == "before_building" and caught.value.states_seen > max_states
    # A bound, never more than the states there are.
    states = solve(0.1, 100, 10, 50, distribution=False).states
    with pytest.raises(StateBudgetExceeded) as counted:
        solve(0.1, 100, 10, 50, max_states=states - 1, distribution=False)
    assert counted.value.found == "counting"


@pytest.mark.parametrize("settings", [
    (1, 100, 10, 50), (0.5, 20, 5, 10, 3), (2.675, 50, 100, 10), (0.07, 10, 2, 5), (5, 1000, 200, 500),
    (1, 100, 0.5, 50),   # the goal within one win
])
def test_the_bound_before_building_never_refuses_a_chain_within_the_budget(settings):
    states = solve(*settings, distribution=False).states
    assert solve(*settings, distribution=False, max_states=states).states == states


def test_a_chain_over_the_memory_budget_is_refused(monkeypatch):
    import zorvik_host.exact as exact
    monkeypatch.setattr(exact, "memory_limit", lambda part=1.0, workers=0: MemoryLimit(400_000.0, "a small limit"))
    with pytest.raises(StateBudgetExceeded, match="more memory than") as caught:
        solve(0.1, 100, 10, 50, distribution=False)
    assert caught.value.found == "memory"
    assert exact.solve(1, 100, 10, 50).states < 1000  # a small chain fits


def test_progress_counts_the_states_done():
    seen = []
    odds = solve(0.1, 100, 10, 50, distribution=False, progress=seen.append)
    assert seen and seen == sorted(seen) and seen[-1] <= odds.states
    assert odds == solve(0.1, 100, 10, 50, distribution=False)

    class Enough(Exception):
        pass

    def stop(done):
        raise Enough
    with pytest.raises(Enough):
        solve(0.1, 100, 10, 50, progress=stop)
    with pytest.raises(TypeError, match="progress must be callable"):
        solve(1, 100, 10, 50, progress=3)


# The bound worked out before building: never above the states, and what refuses a chain
# over the budget at once.
@pytest.mark.parametrize("settings", [(1, 100, 10, 50), (0.1, 100, 10, 50), (1, 100, 100, 50),
                                      (1, 500, 50, 200, 20), (60, 100, 10, 50), (1, 100, 0, 50)])
def test_the_bound_before_building_is_at_most_the_states(settings):
    from zorvik_host.exact import states_at_least
    least = states_at_least(*settings)
    assert 1 <= least <= solve(*settings, distribution=False).states
    assert states_at_least(*settings, enough=1) >= min(least, 2)  # "more than enough", whatever the rest
    if least > 1:
        with pytest.raises(StateBudgetExceeded) as caught:
            solve(*settings, max_states=least - 1)
        assert caught.value.found == "before_building"


@pytest.mark.parametrize("kwargs, error", [
    ({"base_unit": "1"}, TypeError), ({"goal": math.inf}, ValueError), ({"enough": 0}, ValueError),
    ({"enough": 2.0}, TypeError), ({"max_loss": 2.0 ** 40}, ValueError),
])
def test_the_bound_before_building_refuses_what_solve_refuses(kwargs, error):
    from zorvik_host.exact import states_at_least
    settings = {"base_unit": 1, "balance": 100, "goal": 10, "max_loss": 50, **kwargs}
    with pytest.raises(error):
        states_at_least(**settings)


@pytest.mark.parametrize("kwargs, error, words", [
    ({"base_unit": math.nan}, ValueError, "base_unit must be a finite number"),
    ({"goal": math.inf}, ValueError, "goal must be a finite number"),
    ({"balance": 2.0**36}, ValueError, "balance .* beyond"),
    ({"max_loss": "50"}, TypeError, "max_loss must be an int or a float, not str"),
    ({"balance": True}, TypeError, "balance must be an int or a float, not bool"),
    ({"base_unit": Decimal("2.675")}, TypeError, r"base_unit must be an int or a float, not Decimal .*float\(base_unit\)"),
    ({"goal": Fraction(10)}, TypeError, "goal must be an int or a float, not Fraction"),
    ({"table_limit": math.nan}, ValueError, "table_limit must be a finite number"),
    ({"max_states": 0}, ValueError, "max_states must be from 1"),
    ({"max_states": 2**40}, ValueError, "max_states must be from 1"),
    ({"max_states": 10.0}, TypeError, "max_states must be an int"),
    ({"threads": 0}, ValueError, "threads must be from 1 to 64"),
    ({"threads": 65}, ValueError, "threads must be from 1 to 64"),
    ({"threads": 2.0}, TypeError, "threads must be an int or None, not float"),
    ({"threads": True}, TypeError, "threads must be an int or None, not bool"),
])
def test_settings_the_engine_cannot_take(kwargs, error, words):
    settings = {"base_unit": 1, "balance": 100, "goal": 10, "max_loss": 50} | kwargs
    with pytest.raises(error, match=words):
        solve(**settings)


def test_int_settings_give_the_float_answer_and_a_json_ready_dict():
    odds = solve(1, 100, 10, 50)
    assert odds == solve(1.0, 100.0, 10.0, 50.0)
    assert isinstance(odds, ExactOdds)
    d = json.loads(json.dumps(odds.as_dict()))
    assert d["win_probability"] == odds.win_probability
    assert d["bets_percentiles"] == {"50": 17, "90": 26, "99": 35}
    assert d["states"] == odds.states
    assert json.loads(json.dumps(solve(1, 100, 0, 50).as_dict()))["loss_per_wager"] is None


def test_the_engines_answer_is_what_its_stub_says():
    """The stub's ChainOutcome names every key of the native answer, with its type."""
    import ast
    import zorvik_host
    from zorvik_host import _exact
    stub = ast.parse((Path(zorvik_host.__file__).parent / "_exact.pyi").read_text())
    outcome = next(c for c in stub.body if isinstance(c, ast.ClassDef) and c.name == "ChainOutcome")
    said = {f.target.id: ast.unparse(f.annotation) for f in outcome.body if isinstance(f, ast.AnnAssign)}
    raw = _exact.solve(1, 100, 10, 50, 5, 1000, 1e-13, 1e-12, 2e11, 1e9, None, 1)
    assert set(raw) == set(said)
    kinds = {"int": int, "float": float, "tuple[float, float, float]": tuple,
             "list[tuple[float, float]]": list, "list[float]": list}
    assert all(isinstance(raw[key], kinds[kind]) for key, kind in said.items()), said
    assert len(raw["endings"]) == 3 and all(len(pair) == 2 for pair in raw["finals"])


def test_leaving_out_the_bets_distribution_keeps_the_rest():
    full, lean = solve(0.5, 20, 5, 10), solve(0.5, 20, 5, 10, distribution=False)
    assert lean.bets_distribution == () and lean.bets_percentiles == {}
    assert lean.win_probability == full.win_probability
    assert lean.expected_bets == full.expected_bets


def test_the_engine_leaks_nothing_on_answers_and_errors():
    from test_reliability_leaks import assert_no_growth
    from zorvik_host import _exact

    unit, limit = 0.5, 3.0

    def body():
        solve(unit, 20, 5, 10, limit)
        with pytest.raises(StateBudgetExceeded):
            solve(unit, 20, 5, 10, max_states=10)
        with pytest.raises(TypeError):
            _exact.solve(unit, 20, 5, 10, None, 10, "tolerance", 0.0, 1.0, 1e9, None, 0)

    assert_no_growth(body, [unit, limit], iterations=400)


# --- The pure parts, through small compiled probes ----------------------------
#
# The chain but for its module file compiles with the standard library alone
# (GMRES, exact/gmres.cpp, has its own probe: tests/test_gmres.py).

ROOT = Path(os.environ.get("ZORVIK_SOURCE_DIR") or Path(__file__).resolve().parent.parent)
EXACT_HEADERS = sorted((ROOT / "strategy" / "exact").glob("*.hpp"))


@pytest.fixture(scope="module")
def compiler():
    return cxx_compiler()


@pytest.mark.parametrize("header", EXACT_HEADERS, ids=lambda p: p.name)
def test_each_header_of_the_chain_compiles_without_python(compiler, header):
    subprocess.run([compiler, "-std=c++20", "-fsyntax-only", f"-I{ROOT / 'strategy'}", "-x", "c++", "-"],
                   input=f'#include "exact/{header.name}"\n', text=True, check=True)
