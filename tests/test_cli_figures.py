"""Every figure means one thing: what `odds` predicts is what `play` shows, sampled
figures say what they leave out, and every JSON answer keeps one schema."""

import json
import math
import re
import statistics

import pytest

from conftest import run_cli
from zorvik_host.exact import solve as unrecorded_solve  # as it is before a test records its calls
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
    spins, bets, seconds = [], [], []
    for seed in range(PLAYS):
        status, out, err = run_cli(capsys, "play", "--seed", str(seed), "--json", "--no-window",
                                   "--quiet", "--data-dir", str(tmp_path))
        assert status == 0, err
        played = json.loads(out)
        spins.append(played["spins"])
        bets.append(played["bets"])
        h, m, s = map(int, played["session_time"].split(":"))
        seconds.append(3600 * h + 60 * m + s)
    assert all(s >= b for s, b in zip(spins, bets))
    own_error = predicted["spins_estimate"]["standard_error"]
    pace = predicted["seconds_per_spin"]
    for values, key, error_of_prediction in ((spins, "expected_spins", own_error),
                                             (bets, "expected_bets", 0.0),
                                             (seconds, "expected_session_seconds", own_error * pace)):
        error = math.hypot(statistics.stdev(values) / math.sqrt(PLAYS), error_of_prediction)
        assert abs(statistics.mean(values) - predicted[key]) <= 4 * error, (key, statistics.mean(values))


# -- small things a new player meets ------------------------------------------------------------

def test_plain_zorvik_prints_its_help(capsys):
    status, out, _ = run_cli(capsys)
    assert status == 0 and out.startswith("usage: zorvik") and "odds" in out and "best-unit" in out


def test_the_smtp_port_has_help(capsys):
    status, out, _ = run_cli(capsys, "play", "--help")
    assert status == 0 and "the SMTP server's port" in out


@pytest.mark.parametrize("command", ["odds", "best-unit", "map"])
def test_the_state_budget_help_gives_the_number(capsys, command):
    from zorvik_host.exact import DEFAULT_MAX_STATES
    status, out, _ = run_cli(capsys, command, "--help")
    assert status == 0 and f"{DEFAULT_MAX_STATES:,}" in " ".join(out.split())


# -- the strategy's own estimate never hides the table limit ------------------------------------

@pytest.mark.parametrize("argv, binds, exact_beside", [
    (["--table-limit", "5", "--sampled"], True, True),
    (["--table-limit", "5", "--max-states", "10"], True, False),  # fallen back: no exact figure
    (["--sampled"], False, False),  # 1000 is out of reach of every stake
])
def test_a_sampled_figure_says_first_that_it_ignores_the_table_limit(capsys, argv, binds, exact_beside):
    status, out, err = run_cli(capsys, "odds", *argv)
    assert status == 0, err
    first = out.splitlines()[0]
    assert first.startswith("The sampled figure ignores the table limit (5)") == binds
    assert ("Exact, with the table limit: 20.83% win (76.91% of sessions end at the table limit)"
            in out) == exact_beside
    status, out, _ = run_cli(capsys, "odds", *argv, "--json")
    document = json.loads(out)
    assert document["method"] == "sampled" and document["ignores_table_limit"] is binds
    if exact_beside:
        assert document["exact_win_probability"] == pytest.approx(0.2083, abs=1e-4)
    else:
        assert document["exact_win_probability"] is None


@pytest.mark.parametrize("argv, status, starred, rows", [
    # The exact figures with the limit are at hand: ranked by them, as exact mode ranks.
    (["--table-limit", "5"], 0, "0.10", {"0.10": "62.70% exact", "5.00": "54.21% exact"}),
    # Only 5's chain is within the budget: the others' figures hold no limit and are not ranked.
    (["--table-limit", "5", "--max-states", "10", "--units", "0.5,5"], 0, "5.00",
     {"5.00": "54.21% exact", "0.50": "no exact figure with the limit: not ranked"}),
    (["--table-limit", "5", "--max-states", "10", "--units", "0.5,1"], 2, None,
     {"0.50": "no exact figure with the limit: not ranked", "1.00": "not ranked"}),
])
def test_best_unit_sampled_never_stars_by_a_figure_that_ignores_the_table_limit(capsys, argv, status,
                                                                                  starred, rows):
    found, out, err = run_cli(capsys, "best-unit", "--sampled", "--seed", "1", *argv)
    assert found == status, err
    assert out.startswith("Sampled figures marked ! ignore the table limit (5.00)")
    shown = {l[2:].split()[0]: l for l in out.splitlines() if l[:1] in "* " and "base unit" not in l}
    assert [u for u, l in shown.items() if l.startswith("*")] == ([starred] if starred else [])
    for unit, text in rows.items():
        assert text in shown[unit] and "! (" in shown[unit]
    if starred is None:
        assert "No unit is starred: each sampled figure ignores the table limit (5.00)" in err
    else:
        assert f"Best base unit: {starred} by win probability (" in out
        assert "win, exact with the table limit; expected profit" in out and "per session, exact)" in out
    found, out, _ = run_cli(capsys, "best-unit", "--sampled", "--seed", "1", *argv, "--json")
    assert found == status
    if starred is None:  # refused: nothing on standard output, as every refusal under --json
        assert out == ""
    else:
        assert json.loads(out)["base_unit"] == float(starred)


# -- best-unit says what it optimises ----------------------------------------------------------

@pytest.mark.parametrize("by, starred, other", [
    ("win", "0.10", "By expected profit it would be 5.00 (54.21% win, exact; expected profit -0.48 per session, exact)"),
    ("profit", "5.00", "By win probability it would be 0.10 (62.70% win, exact; expected profit -11.69 per session, exact)"),
])
def test_best_unit_names_its_criterion_the_table_limit_and_the_other_choice(capsys, by, starred, other):
    status, out, err = run_cli(capsys, "best-unit", "--table-limit", "5", "--by", by)
    assert status == 0, err
    rows = {l[2:].split()[0]: l for l in out.splitlines() if l[:1] in "* " and "base unit" not in l}
    assert rows[starred].startswith("*")
    assert "-11.69" in rows["0.10"] and "62.70%" in rows["0.10"]  # each unit's profit beside it
    name = {"win": "win probability", "profit": "expected profit"}[by]
    assert f"Best base unit: {starred} by {name}" in out and "table limit 5.00 in USD" in out
    assert other in out
    status, out, _ = run_cli(capsys, "best-unit", "--table-limit", "5", "--by", by, "--json")
    document = json.loads(out)
    assert document["by"] == by and document["base_unit"] == float(starred)


@pytest.mark.parametrize("command", ["odds", "play"])
def test_odds_and_play_say_when_the_search_would_skip_the_unit(capsys, tmp_path, command):
    argv = [command, "--base-unit", "25", "--goal", "10", "--balance", "100", "--max-loss", "50"]
    if command == "play":
        argv += ["--seed", "1", "--no-window", "--quiet", "--data-dir", str(tmp_path)]
    status, out, err = run_cli(capsys, *argv)
    assert status == 0, err
    assert "the base unit 25 is above the goal 10; the strategy's search skips units above the goal" in out


# -- the sampled fall-back's cost -------------------------------------------------------------

HUGE = ["--balance", "1e9", "--goal", "1e9", "--max-loss", "1e9", "--base-unit", "0.1"]


@pytest.fixture
def sampling_marked(monkeypatch):
    """Zorvik_Percentage prints a mark when it is called, so the output shows what came first."""
    import Zorvik
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage", lambda *args: print("SAMPLING") or 50.0)


@pytest.mark.parametrize("argv", [
    ["odds", "--max-states", "10", *HUGE],
    ["odds", "--sampled", "--max-states", "10", *HUGE],
    ["odds", "--estimates", "5000", "--max-loss", "10000", "--base-unit", "1", "--balance", "10000"],
])
def test_a_sampled_estimate_that_would_take_over_a_minute_is_refused_with_what_would_answer(
        capsys, sampling_marked, argv):
    status, out, err = run_cli(capsys, *argv)
    assert status == 2 and "SAMPLING" not in out
    assert "the strategy's sampled estimate would take about" in err
    # The amounts it names print as money does, whatever their size.
    assert re.search(r"Within a minute it answers for a max loss up to \d+\.\d\d at this base unit,"
                     r" or a base unit of at least \d+\.\d\d for this max loss", err), err
    assert ("fewer --estimates" in err) == ("--estimates" in argv)


def test_the_sampled_instead_note_comes_before_the_sampling(capsys, monkeypatch):
    import Zorvik
    before = []
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage",
                        lambda *args: before.append(capsys.readouterr().out) or 50.0)
    status, _, err = run_cli(capsys, "odds", "--max-states", "10")
    assert status == 0, err
    assert "these figures are sampled instead" in before[0]


def test_best_unit_lists_a_unit_too_slow_to_sample_with_the_reason(capsys, sampling_marked):
    status, out, _ = run_cli(capsys, "best-unit", "--sampled", "--balance", "1e6", "--max-loss", "1e6",
                             "--goal", "1e6", "--units", "0.1,1000")
    assert status == 0
    assert "0.10    not tried (the sampled estimate would take about 2 minutes)" in out
    assert "Best base unit: 1000.00" in out


# -- one JSON schema ------------------------------------------------------------------------------

def _validator(command: str):
    from importlib.resources import files
    import jsonschema
    schema = json.loads((files("zorvik_host") / "json_schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator({"$ref": f"#/$defs/{command}", "$defs": schema["$defs"]})


@pytest.mark.parametrize("argv", [
    ["play", "--seed", "3"],
    ["play", "--seed", "4", "--bankroll", "200", "--max-loss", "150", "--table-limit", "20"],
    ["odds"],
    ["odds", "--sampled", "--estimates", "2"],
    ["odds", "--table-limit", "5", "--sampled"],
    ["odds", "--max-states", "10"],
    ["odds", "--plot"],
    ["best-unit"],
    ["best-unit", "--sampled", "--table-limit", "5", "--units", "1,5,200"],
    ["map", "--goals", "5,10", "--max-losses", "20,50,150"],
    ["plan", "--units", "0.5,1,200", "--goals", "5,10", "--max-losses", "20,50,150", "--max-states", "10000"],
    ["plan", "--units", "200", "--goals", "5"],  # nothing solved: exit 2, still one document
    ["history"],
    ["history", "show", "1"],
])
def test_every_answer_keeps_the_one_schema(capsys, tmp_path, argv):
    # (odds and plan keep nothing but their pictures: they take --data-dir with --plot alone)
    data = ["--data-dir", str(tmp_path)] if argv[0] in ("play", "map", "history") or "--plot" in argv else []
    if argv[0] == "history":
        run_cli(capsys, "play", "--seed", "5", "--no-window", "--quiet", *data)
    extra = ["--no-window", "--quiet"] if argv[0] == "play" else []
    status, out, err = run_cli(capsys, *argv, *extra, *data, "--json")
    assert status in (0, 2), err
    document = json.loads(out)
    command = "history show" if argv[:2] == ["history", "show"] else argv[0]
    errors = sorted(str(e.message) + " at " + "/".join(map(str, e.absolute_path))
                    for e in _validator(command).iter_errors(document))
    assert errors == []


@pytest.mark.parametrize("document, wrong", [
    ({"ledger_balance": "110.00"}, "a string for money"),
    ({"seed": "3"}, "a string for a seed"),
    ({"mail": None, "mail_to": 3}, "a number for a recipient"),
])
def test_the_schema_refuses_the_old_shapes(capsys, tmp_path, document, wrong):
    status, out, _ = run_cli(capsys, "play", "--seed", "3", "--no-window", "--quiet", "--json",
                             "--data-dir", str(tmp_path))
    played = {**json.loads(out), **document}
    assert list(_validator("play").iter_errors(played)), wrong


def test_sampled_estimates_are_fractions_like_the_win_probability(capsys):
    status, out, _ = run_cli(capsys, "odds", "--sampled", "--json")
    document = json.loads(out)
    assert document["estimates"] == [document["win_probability"]]
    assert document["bets_percentiles"] is None and document["expected_spins"] is None


def test_a_field_has_one_type_in_every_command():
    from importlib.resources import files
    defs = json.loads((files("zorvik_host") / "json_schema.json").read_text())["$defs"]

    def not_null(schema):
        options = [s for s in schema.get("anyOf", [schema]) if s != {"type": "null"}]
        return options[0] if len(options) == 1 else schema

    seen: dict = {}
    for name, definition in defs.items():
        for field, schema in definition.get("properties", {}).items():
            seen.setdefault(field, {})[name] = not_null(schema)
    differing = {field: by for field, by in seen.items()
                 if len({json.dumps(s, sort_keys=True) for s in by.values()}) > 1}
    assert differing == {}


# -- long work says what it does before it does it ---------------------------------------------

def test_a_slow_distribution_of_the_bets_is_announced_before_it_is_worked_out(capsys, monkeypatch):
    from zorvik_host import analysis, exact
    monkeypatch.setattr(analysis, "DISTRIBUTION_SECONDS_PER_STATE_AND_BET", 1e-2)  # as if huge
    said, shown = [], []
    real = exact.solve

    def solve(*args, distribution, progress=None, **kwargs):
        if distribution:
            said.append(capsys.readouterr().out)
            shown.append(progress)
        return real(*args, distribution=distribution, progress=progress, **kwargs)
    monkeypatch.setattr(exact, "solve", solve)
    status, _, err = run_cli(capsys, "odds", "--bets")
    assert status == 0, err
    assert said and said[0].startswith("Working out the distribution of the bets over 266 states: about")
    assert callable(shown[0])  # a progress line follows the states done
    shown[0](133)  # told halfway, as the engine tells it


@pytest.mark.parametrize("unit", ["estimate", "session", "cell"])
def test_progress_counts_what_it_counts(unit):
    import io
    from zorvik_host.progress import ProgressBar
    stream = io.StringIO()
    bar = ProgressBar(3, "working", stream=stream, enabled=True, unit=unit)
    bar.update(2)
    bar.close()
    assert f"{unit}" in stream.getvalue() and " run" not in stream.getvalue()


def test_best_unit_by_profit_says_when_no_unit_has_an_exact_profit(capsys):
    status, out, err = run_cli(capsys, "best-unit", "--by", "profit", "--max-states", "10", "--units", "1,5")
    assert status == 2 and "*" not in out
    assert "No unit has an exact expected profit to rank by" in err


@pytest.fixture
def chains_built(monkeypatch):
    """The (goal, max loss) of every chain the exact engine is asked for, in order."""
    from zorvik_host import exact
    real, built = exact.solve, []

    def solve(settings, **kwargs):
        built.append((settings.goal, settings.max_loss))
        return real(settings, **kwargs)
    monkeypatch.setattr(exact, "solve", solve)
    return built


def test_map_builds_no_chain_that_a_smaller_one_over_the_budget_rules_out(capsys, tmp_path, chains_built):
    from zorvik_host import exact
    status, out, err = run_cli(capsys, "map", "--goals", "20,5,10", "--max-losses", "100,20,50",
                               "--max-states", "300", "--jobs", "1", "--data-dir", str(tmp_path), "--json")
    assert status == 0, err
    grid = json.loads(out)["win_probability_grid"]  # rows: max losses 100, 20, 50; columns: goals 20, 5, 10
    over = {(g, m) for g in (20, 5, 10) for m in (100, 20, 50) if (g, m) not in chains_built}
    assert over == {(20, 50), (10, 100), (20, 100)}  # each above (20, 20) or (5, 100), both over
    for g, m in {(g, m) for g in (20, 5, 10) for m in (100, 20, 50)}:
        try:
            unrecorded_solve(1, 100, g, m, 1000, max_states=300, distribution=False)
            fits = True
        except exact.StateBudgetExceeded:
            fits = False
        assert (grid[(100, 20, 50).index(m)][(20, 5, 10).index(g)] is not None) == fits


@pytest.mark.parametrize("goals, blank", [
    ("5,10,50", False),  # goal 50 is ruled out by the bound on every max loss; the rest is drawn
    ("50", True),        # every cell is: refused before anything is solved, the setting's own odds too
])
def test_map_solves_no_cell_that_the_bound_before_building_rules_out(capsys, tmp_path, chains_built, goals, blank):
    status, out, err = run_cli(capsys, "map", "--goals", goals, "--max-losses", "20,50,100", "--max-states", "200",
                               "--jobs", "1", "--data-dir", str(tmp_path), "--json")
    assert all(goal != 50 for goal, _ in chains_built)
    if blank:
        assert (status, out, chains_built) == (2, "", [])
        assert "every point of the grid needs more than 200 states" in err
    else:
        assert status == 0, err
        assert [row[-1] for row in json.loads(out)["win_probability_grid"]] == [None] * 3


# A distribution of the bets that would take longer than the engine allows: the
# odds without it and a note, whether the estimate rules it out before any push
# or the engine stops the push on the way.
@pytest.mark.parametrize("rules_out", ["estimate", "engine"])
@pytest.mark.parametrize("asked", [["--bets"], ["--plot"]])
def test_a_distribution_out_of_reach_is_left_out_with_a_note(capsys, tmp_path, monkeypatch, drawn,
                                                             rules_out, asked):
    from zorvik_host import analysis, exact
    monkeypatch.setattr(exact, "DISTRIBUTION_WORK_LIMIT", 100.0)
    pushed = []
    real = exact.solve

    def solve(*args, distribution, **kwargs):
        pushed.append(distribution)
        return real(*args, distribution=distribution, **kwargs)
    monkeypatch.setattr(exact, "solve", solve)
    if rules_out == "engine":
        monkeypatch.setattr(analysis, "DISTRIBUTION_UPDATES_PER_STATE_AND_BET", 0)
    data = ["--data-dir", str(tmp_path)] if asked == ["--plot"] else []  # where --plot draws
    status, out, err = run_cli(capsys, "odds", *asked, *data)
    assert status == 0, err
    assert pushed == ([False] if rules_out == "estimate" else [False, True])
    assert out.count("Note: the distribution of the bets over 266 states would take more than 100") == 1
    assert "goal reached" in out and "90% of sessions" not in out and "add --bets" not in out
    assert "Traceback" not in err
    if asked == ["--plot"]:
        assert len(drawn) == 1
    status, out, err = run_cli(capsys, "odds", *asked, *data, "--json")
    assert status == 0 and json.loads(out)["bets_percentiles"] is None
