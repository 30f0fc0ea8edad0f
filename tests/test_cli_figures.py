"""Every figure means one thing: what `odds` predicts is what `play` shows, sampled
figures say what they leave out, and every JSON answer keeps one schema."""

import json
import math
import statistics

import pytest

from test_cli import run_cli
from zorvik_host.live_graph import LiveGraph


# -- odds predicts play -----------------------------------------------------------------------

PLAYS = 120


def _without_matplotlib(self, path):
    raise ImportError("no matplotlib")


def test_odds_predicts_the_spins_and_bets_that_play_shows(capsys, tmp_path, monkeypatch):
    # The curve is written as its points, not drawn: the pictures are not what is tested here.
    monkeypatch.setattr(LiveGraph, "_draw", _without_matplotlib)
    status, out, err = run_cli(capsys, "odds", "--json")
    assert status == 0, err
    predicted = json.loads(out)
    spins, bets = [], []
    for seed in range(PLAYS):
        status, out, err = run_cli(capsys, "play", "--seed", str(seed), "--json", "--no-window",
                                   "--quiet", "--data-dir", str(tmp_path))
        assert status == 0, err
        played = json.loads(out)
        spins.append(played["spins"])
        bets.append(played["bets"])
    assert all(s >= b for s, b in zip(spins, bets))
    for values, key, own_error in ((spins, "expected_spins", predicted["spins_estimate"]["standard_error"]),
                                   (bets, "expected_bets", 0.0)):
        error = math.hypot(statistics.stdev(values) / math.sqrt(PLAYS), own_error)
        assert abs(statistics.mean(values) - predicted[key]) <= 4 * error, (key, statistics.mean(values))
    assert predicted["expected_session_seconds"] == pytest.approx(
        predicted["expected_spins"] * predicted["seconds_per_spin"])


# -- small things a new player meets ------------------------------------------------------------

def test_plain_zorvik_prints_its_help(capsys):
    status, out, _ = run_cli(capsys)
    assert status == 0 and out.startswith("usage: zorvik") and "odds" in out and "best-unit" in out


@pytest.mark.parametrize("argv", [
    ["odds", "--go", "5"],  # --goal
    ["play", "--base", "2"],  # --base-unit
    ["best-unit", "--unit", "1,5"],  # --units
    ["map", "--goal", "10", "--max-l", "50"],  # --max-loss, --max-losses
    ["history", "--lim=3"],
    ["--vers"],
])
def test_options_are_taken_only_as_spelt_in_full(capsys, argv):
    status, _, err = run_cli(capsys, *argv)
    assert status == 2 and "unrecognized arguments" in err


@pytest.mark.parametrize("command", ["odds", "best-unit", "map"])
def test_the_state_budget_help_gives_the_number(capsys, command):
    from zorvik_host.exact import DEFAULT_MAX_STATES
    status, out, _ = run_cli(capsys, command, "--help")
    assert status == 0 and f"{DEFAULT_MAX_STATES:,}" in " ".join(out.split())
