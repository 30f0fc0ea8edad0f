"""`zorvik plan`: the frontier of a grid of settings solved exactly, each of its points
as `odds` gives it, the cells it could not solve as `best-unit` says them, and its picture."""

import contextlib
import io
import json

import pytest

from conftest import run_cli
from zorvik_host.plan import SOLVED, PlanCell, beats, frontier

BUDGET = "10000"
GRID = ["--units", "0.5,1,2,5", "--goals", "3,5,10", "--max-losses", "4,20,50,150"]


@pytest.fixture(scope="module")
def answer():
    """One plan of a grid with solved cells, refused ones and some over the budget."""
    from zorvik_host.cli import main
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = main(["plan", *GRID, "--max-states", BUDGET, "--json"])
    assert status == 0
    return json.loads(out.getvalue())


def _figures(cell):
    return cell["win_probability"], cell["expected_profit"]


def test_the_frontier_is_every_solved_cell_that_no_other_beats(answer):
    solved = [c for c in answer["cells"] if c["status"] == "solved"]
    unbeaten = [c for c in solved
                if not any(o["win_probability"] >= c["win_probability"]
                           and o["expected_profit"] >= c["expected_profit"] and _figures(o) != _figures(c)
                           for o in solved)]
    points = answer["frontier"]
    key = lambda c: (c["base_unit"], c["goal"], c["max_loss"])  # noqa: E731
    assert sorted(map(key, points)) == sorted(map(key, unbeaten)) and len(points) >= 3
    wins = [p["win_probability"] for p in points]
    assert wins == sorted(wins, reverse=True)  # best win probability first
    assert len(solved) > len(points)


@pytest.mark.parametrize("figures, expected", [
    ([(0.9, -3.0), (0.8, -1.0), (0.7, -2.0)], [0, 1]),  # the third is beaten on both by the second
    ([(0.8, -1.0), (0.8, -2.0)], [0]),  # equal win probability: the higher profit beats
    ([(0.8, -1.0), (0.8, -1.0), (0.5, -0.5)], [0, 1, 2]),  # the same figures beat neither
    ([(0.5, -0.5), (0.9, -0.5)], [1]),  # equal profit: the higher win probability beats
])
def test_the_frontier_keeps_ties_that_no_other_beats(figures, expected):
    cells = [PlanCell(1, 10, k + 1, SOLVED, odds=_Odds(*f)) for k, f in enumerate(figures)]
    cells.append(PlanCell(1, 10, 99, "refused", "above the max loss"))
    found = frontier(cells)
    assert sorted(c.max_loss - 1 for c in found) == expected
    assert all(not beats(o.figures, c.figures) for c in found for o in cells if o.status == SOLVED)


class _Odds:
    def __init__(self, win, profit):
        self.win_probability, self.expected_profit = win, profit


def test_each_frontier_point_is_what_odds_gives_for_its_setting(capsys, answer):
    for point in answer["frontier"][:4]:
        status, out, err = run_cli(capsys, "odds", "--base-unit", str(point["base_unit"]),
                                   "--goal", str(point["goal"]), "--max-loss", str(point["max_loss"]),
                                   "--max-states", BUDGET, "--json")
        assert status == 0, err
        odds = json.loads(out)
        for key in ("settings", "plot"):
            odds.pop(key)
        assert {k: point[k] for k in odds} == odds


def test_cells_not_solved_say_why_as_best_unit_does(capsys, answer):
    cells = {(c["base_unit"], c["goal"], c["max_loss"]): c for c in answer["cells"]}
    assert len(cells) == 4 * 3 * 4 and answer["refused"] > 0 and answer["over_budget"] > 0
    for goal in (3, 5, 10):
        for loss in (4, 20, 50):  # 150 is above the money at the table, which best-unit refuses at once
            status, out, err = run_cli(capsys, "best-unit", "--units", "0.5,1,2,5", "--goal", str(goal),
                                       "--max-loss", str(loss), "--max-states", BUDGET, "--json")
            assert status in (0, 2), err
            for unit in json.loads(out)["units"]:
                cell = cells[(unit["base_unit"], goal, loss)]
                if not unit["tried"]:
                    assert (cell["status"], cell["reason"]) == ("refused", unit["reason"])
                elif unit["fallback"]:  # too many states for the exact odds: sampled instead
                    assert cell["status"] == "over_budget"
                else:
                    assert cell["status"] == "solved"
                    assert _figures(cell) == (unit["win_probability"], unit["expected_profit"])
    assert {c["reason"] for c in cells.values() if c["max_loss"] == 150} == {
        "max loss above the money at the table (100)"}


def test_the_text_answer_gives_the_frontier_the_counts_and_the_players_setting(capsys, answer):
    status, out, err = run_cli(capsys, "plan", *GRID, "--max-states", BUDGET)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0].startswith(f"Frontier for balance 100.00, table limit 1000.00 (USD): {len(answer['frontier'])}")
    assert lines[1].split() == ["base", "unit", "goal", "max", "loss", "win", "profit/session", "profit/hour",
                                "bets", "session", "time"]
    first = answer["frontier"][0]
    assert lines[2].split()[:4] == [f"{first['base_unit']:.2f}", f"{first['goal']:.2f}", f"{first['max_loss']:.2f}",
                                    f"{100 * first['win_probability']:.2f}%"]
    assert (f"Cells: 48 in all; {answer['solved']} solved, {answer['refused']} refused,"
            f" {answer['over_budget']} beyond the budget of 10,000 states") in out
    assert "refused   12: max loss above the money at the table (100)" in out
    # The default setting (1, 10, 50) is on the grid; it is either marked or beaten.
    assert ("Your setting (base unit 1.00, goal 10.00, max loss 50.00): " in out)
    assert ("on the frontier (marked *)" in out) == answer["given_on_frontier"]


@pytest.mark.parametrize("argv, message", [
    (["--max-loss", "500"], "--max-loss 500.00 is more than the money at the table"),
    (["--units", "1,1"], "names a value twice"),
    (["--goals", "-5"], "-5 must be above 0"),
    (["--chips", "5,25", "--balance", "4", "--max-loss", "4"], "none of the table's chips (5.00, 25.00)"),
])
def test_a_plan_that_cannot_be_made_is_refused_in_one_line(capsys, argv, message):
    status, out, err = run_cli(capsys, "plan", *argv)
    assert status == 2 and message in err and "Traceback" not in err


def test_a_grid_with_nothing_solved_still_answers_and_exits_2(capsys):
    status, out, err = run_cli(capsys, "plan", "--units", "0.5,200", "--goals", "5", "--max-losses", "50",
                               "--max-states", "10", "--json")
    assert status == 2 and "No setting of the grid could be solved" in err
    document = json.loads(out)
    assert document["frontier"] == [] and (document["refused"], document["over_budget"]) == (1, 1)
    status, out, err = run_cli(capsys, "plan", "--units", "0.5,200", "--goals", "5", "--max-losses", "50",
                               "--max-states", "10")
    assert status == 2 and out.splitlines() == [
        "Cells: 2 in all; 0 solved, 1 refused, 1 beyond the budget of 10 states",
        "  refused    1: above the balance 100.00",
        "No setting of the grid could be solved: give other --units, --goals or --max-losses, or a larger"
        " --max-states."]


def test_a_setting_off_the_grid_is_solved_beside_it(capsys):
    status, out, err = run_cli(capsys, "plan", "--units", "1,2", "--goals", "5", "--max-losses", "20,40",
                               "--json")
    assert status == 0, err
    document = json.loads(out)
    assert not document["given_on_grid"] and not document["given_on_frontier"]
    assert len(document["cells"]) == 4 and document["given"]["status"] == "solved"
    assert (document["given"]["base_unit"], document["given"]["goal"], document["given"]["max_loss"]) == (1, 10, 50)


@pytest.fixture
def drawn(monkeypatch):
    from zorvik_host import plan_plot
    figures = {}
    real = plan_plot.save_png

    def keep(fig, path):
        figures[path] = fig
        return real(fig, path)
    monkeypatch.setattr(plan_plot, "save_png", keep)
    return figures


def test_the_picture_shows_every_solved_cell_the_frontier_and_the_players_setting(capsys, tmp_path, drawn):
    status, out, err = run_cli(capsys, "plan", *GRID, "--max-states", BUDGET, "--plot", "--data-dir",
                               str(tmp_path), "--json")
    assert status == 0, err
    document = json.loads(out)
    ((path, fig),) = drawn.items()
    assert document["plot"] == str(path) and path.parent == tmp_path / "plots"
    assert path.name.startswith("plan-100-1000-units0.5-5x4-goals3-10x3-losses4-150x4-")
    import matplotlib.image
    picture = matplotlib.image.imread(str(path))  # opened as a PNG
    assert picture.shape[0] > 400 and picture.shape[1] > 600
    ax = fig.axes[0]
    points = sum(len(c.get_offsets()) for c in ax.collections)
    assert points == document["solved"] and len(ax.collections) == len(
        {c["base_unit"] for c in document["cells"] if c["status"] == "solved"})
    line, star = [l for l in ax.get_lines() if l.get_label().startswith(("frontier", "your setting"))]
    assert sorted(line.get_xdata()) == sorted(100 * p["win_probability"] for p in document["frontier"])
    given = document["given"]
    assert (star.get_xdata()[0], star.get_ydata()[0]) == (100 * given["win_probability"],
                                                          given["expected_profit"])


def test_the_readme_example_of_plan_is_what_the_command_prints(capsys):
    import re
    from test_cli_rules import README
    command = "zorvik plan --units 0.5,1,2 --goals 5,10,20 --max-losses 20,50,100"
    block = re.search(r"```\n\$ " + re.escape(command) + r"\n(.*?)```", README.read_text(), re.DOTALL).group(1)
    status, out, _ = run_cli(capsys, *command.split()[1:])
    assert status == 0 and out == block
