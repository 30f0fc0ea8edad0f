"""The pictures: heat maps over goals and max losses, and the distributions of one setting,
drawn so that a player reads them right (blank is not nought, names say what they hold)."""

import json
import math

import pytest

from conftest import run_cli


# -- map ----------------------------------------------------------------------------------------

def _rings(fig):
    return [(line.get_xdata()[0], line.get_ydata()[0]) for line in fig.axes[0].get_lines()]


@pytest.mark.parametrize("grid, ring", [
    (["--goals", "5,3,1", "--max-losses", "1,2,3"], None),  # (10, 50) is not on it
    (["--goals", "20,10,5", "--max-losses", "30,50"], (1, 1)),
])
def test_map_circles_the_setting_only_where_it_is_on_the_grid(capsys, tmp_path, drawn, grid, ring):
    status, out, err = run_cli(capsys, "map", *grid, "--data-dir", str(tmp_path))
    assert status == 0, err
    assert len(drawn) == 2
    for fig in drawn.values():
        assert _rings(fig) == ([] if ring is None else [ring, ring])  # a white ring under a black one
        assert ("is not on this grid" in fig.axes[0].get_title()) == (ring is None)
    assert ("Your setting (goal 10, max loss 50) is not on this grid" in out) == (ring is None)
    status, out, _ = run_cli(capsys, "map", *grid, "--data-dir", str(tmp_path), "--json")
    assert json.loads(out)["setting_on_grid"] is (ring is not None)


def test_map_files_carry_the_grid_so_another_grid_keeps_them(capsys, tmp_path):
    for losses in ("10,20", "10,30"):
        assert run_cli(capsys, "map", "--goals", "5,10", "--max-losses", losses, "--data-dir",
                       str(tmp_path))[0] == 0
    names = sorted(p.name for p in (tmp_path / "plots").iterdir())
    assert len(names) == 4
    assert all("goals5-10x2-losses10-" in name for name in names)


@pytest.mark.parametrize("grid, message", [
    (["--goals", "5,10"], "every point of the grid needs more than 10 states"),
    (["--goals", "5,10", "--max-losses", "0.5,50"],
     "every point of the grid that odds does not refuse needs more than 10 states"),
])
def test_a_map_blank_for_the_state_budget_is_an_error_and_draws_nothing(capsys, tmp_path, grid, message):
    status, out, err = run_cli(capsys, "map", *grid, "--max-states", "10", "--data-dir", str(tmp_path))
    assert status == 2 and message in err
    assert not list(tmp_path.glob("plots/*.png"))


def test_the_profit_map_never_paints_a_loss_as_a_gain(capsys, tmp_path, drawn):
    # Every expected profit is a loss (the house keeps its edge): reds, white at nought.
    status, _, err = run_cli(capsys, "map", "--goals", "5,10", "--max-losses", "20,50",
                             "--data-dir", str(tmp_path))
    assert status == 0, err
    (profit,) = [fig for name, fig in drawn.items() if name.startswith("map-profit-")]
    (win,) = [fig for name, fig in drawn.items() if name.startswith("map-win-")]
    image = profit.axes[0].images[0]
    assert image.cmap.name == "Reds_r" and image.norm.vmax == 0
    image = win.axes[0].images[0]
    assert image.cmap.name == "Blues" and (image.norm.vmin, image.norm.vmax) == (0, 100)


def test_a_scale_with_gains_and_losses_is_centred_on_nought():
    from matplotlib.colors import TwoSlopeNorm
    from zorvik_host.plots import _scale
    cmap, norm = _scale("money", [-3.0, 1.5])
    assert cmap == "RdBu" and isinstance(norm, TwoSlopeNorm) and norm.vcenter == 0
    assert _scale("money", [0.5, 2.0])[0] == "Blues"


@pytest.mark.parametrize("argv", [["map"], ["odds", "--plot"]])
def test_pictures_check_the_data_directory_before_computing(capsys, tmp_path, monkeypatch, argv):
    from zorvik_host import exact
    monkeypatch.setattr(exact, "solve", lambda *a, **k: pytest.fail("computed before the check"))
    (tmp_path / "plots").write_text("in the way")
    status, out, err = run_cli(capsys, *argv, "--data-dir", str(tmp_path))
    assert status == 1 and out == ""
    assert err == f"zorvik: error: the picture directory {tmp_path / 'plots'} is not a directory\n"


def _blank_cells(fig):
    """The cells (row, column) covered by a hatched patch, with their hatch."""
    return {(round(p.get_y() + 0.5), round(p.get_x() + 0.5)): p.get_hatch()
            for p in fig.axes[0].patches if p.get_hatch()}


def _legend(fig):
    return [t.get_text() for t in fig.axes[0].get_legend().get_texts()]


def test_map_leaves_blank_and_hatched_what_odds_refuses_and_what_is_over_the_budget(capsys, tmp_path,
                                                                                    drawn):
    # Max loss 20 is below the base unit, 200 above the money at the table; goal 30 with max
    # loss 100 needs more than 5 states.
    argv = ["--base-unit", "25", "--chips", "1,25", "--goals", "5,30", "--max-losses", "20,100,200",
            "--max-states", "5"]
    status, out, err = run_cli(capsys, "map", *argv, "--data-dir", str(tmp_path), "--json")
    assert status == 0, err
    document = json.loads(out)
    refusals = {}
    for loss in (20, 200):
        refused, _, odds_err = run_cli(capsys, "odds", "--base-unit", "25", "--chips", "1,25",
                                       "--max-loss", str(loss))
        assert refused == 2
        refusals[loss] = odds_err.split("error: ", 1)[1].splitlines()[0]
        assert f"2 grid point(s) are left blank, as odds refuses them: {refusals[loss]}" in err
    grid = document["win_probability_grid"]
    assert [row is None for row in grid[0]] == [True, True] and [v is None for v in grid[2]] == [True, True]
    assert grid[1][0] is not None and grid[1][1] is None  # over the budget
    assert "1 grid point(s) needed more than 5 states and are left blank." in err
    for fig in drawn.values():
        hatches = _blank_cells(fig)
        assert set(hatches) == {(0, 0), (0, 1), (2, 0), (2, 1), (1, 1)}
        assert hatches[(0, 0)] == hatches[(2, 1)] != hatches[(1, 1)]  # one hatch for each reason
        assert {"blank: a setting odds refuses", "blank: more than 5 states"} <= set(_legend(fig))


@pytest.mark.parametrize("argv, goal, max_loss", [
    (["--balance", "200", "--goal", "10", "--max-loss", "15"], 10, 15),  # 15 is no step of 20..200
    (["--balance", "100", "--goal", "7", "--max-loss", "33", "--base-unit", "5"], 7, 33),
])
def test_the_default_grid_holds_the_given_goal_and_max_loss(capsys, tmp_path, drawn, argv, goal, max_loss):
    status, out, err = run_cli(capsys, "map", *argv, "--max-states", "20000", "--data-dir", str(tmp_path),
                               "--json")
    assert status == 0, err
    document = json.loads(out)
    assert goal in document["goals"] and max_loss in document["max_losses"]
    assert document["setting_on_grid"] is True
    for axis in (document["goals"], document["max_losses"]):
        assert axis == sorted(set(axis)) and len(axis) in (10, 11)
    ring = (document["goals"].index(goal), document["max_losses"].index(max_loss))
    assert all(_rings(fig) == [ring, ring] for fig in drawn.values())


def test_the_colour_bar_shows_plain_numbers_under_the_title(capsys, tmp_path, drawn):
    huge = ["--balance", "100000000", "--goal", "20000000", "--max-loss", "50000000", "--base-unit",
            "1000000", "--chips", "1000000", "--table-limit", "100000000"]
    status, _, err = run_cli(capsys, "map", *huge, "--data-dir", str(tmp_path))
    assert status == 0, err
    for fig in drawn.values():
        fig.canvas.draw()
        bar = fig.axes[1]
        assert bar.yaxis.get_offset_text().get_text() == ""
        labels = [t.get_text() for t in bar.get_yticklabels()]
        assert labels and not any("e" in t for t in labels)
        ticks = [t.get_text() for t in fig.axes[0].get_xticklabels()]
        assert ticks[0] == "4,000,000"


def _label_sizes(fig):
    """The size of the cells' labels, and whether each lies inside its cell."""
    ax = fig.axes[0]
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    sizes, inside = set(), []
    for text in ax.texts:
        j, i = text.get_position()
        cell = ax.transData.transform([(j - 0.5, i - 0.5), (j + 0.5, i + 0.5)])
        box = text.get_window_extent(renderer)
        inside.append(cell[0][0] <= box.x0 and box.x1 <= cell[1][0]
                      and cell[0][1] <= box.y0 and box.y1 <= cell[1][1])
        sizes.add(text.get_fontsize())
    return sizes, inside


def test_cell_labels_grow_with_the_cells_and_stay_inside_them(capsys, tmp_path, drawn):
    many_goals, many_losses = ",".join(map(str, range(1, 21))), ",".join(map(str, range(3, 61, 3)))
    for goals, losses in (("5,10", "20,50"), (many_goals, many_losses)):
        status, _, err = run_cli(capsys, "map", "--goals", goals, "--max-losses", losses,
                                 "--data-dir", str(tmp_path))
        assert status == 0, err
    by_grid = {}
    for name, fig in drawn.items():
        sizes, inside = _label_sizes(fig)
        assert len(sizes) == 1 and all(inside), name
        by_grid.setdefault((name.split("-")[1], "goals5-10x2-" in name), set()).update(sizes)
    for kind in ("win", "profit"):
        (small,), (large,) = by_grid[(kind, True)], by_grid[(kind, False)]
        assert small > 1.5 * large, by_grid


@pytest.mark.parametrize("argv", [["map", "--goals", "5,10", "--max-losses", "20,50"], ["odds", "--plot"]])
def test_picture_names_carry_the_currency(capsys, tmp_path, argv):
    for currency in ("EUR", "USD"):
        status, _, err = run_cli(capsys, *argv, "--currency", currency, "--data-dir", str(tmp_path))
        assert status == 0, err
    names = [p.name for p in (tmp_path / "plots").iterdir()]
    for currency in ("EUR", "USD"):
        assert len([n for n in names if f"-{currency}" in n]) == len(names) // 2 >= 1


def test_the_bets_axis_ends_at_the_99_9th_percentile_and_bears_no_spins(capsys, tmp_path, drawn):
    status, out, err = run_cli(capsys, "odds", "--plot", "--data-dir", str(tmp_path), "--json")
    assert status == 0, err
    document = json.loads(out)
    (fig,) = drawn.values()
    bets = fig.axes[1]
    from zorvik_host.exact import solve
    found = solve(1, 100, 10, 50, 1000, distribution=True)
    total, end = 0.0, None
    for n, p in found.bets_distribution:
        total += p
        if total >= 0.999:
            end = n
            break
    assert bets.get_xlim() == (pytest.approx(found.bets_distribution[0][0] - 0.5), pytest.approx(end + 0.5))
    assert end < max(n for n, _ in found.bets_distribution) / 2  # the thin tail is cut
    assert f"99.9th percentile, {end}" in bets.get_xlabel()
    lines = [line.get_label() for line in bets.get_lines()]
    assert not any("spins" in label for label in lines)
    assert f"{document['expected_spins']:.1f} spins" in bets.get_title()


# -- names the fonts cannot draw ------------------------------------------------------------------

@pytest.mark.parametrize("table, drawn_as", [
    ("Tisch 🎰", "Tisch \N{REPLACEMENT CHARACTER}"),
    ("Ti👨‍👩‍👧sch", "Ti\N{REPLACEMENT CHARACTER}sch"),  # one emoji of several characters: one mark
    ("Tisch $5 to $500$", "Tisch $5 to $500$"),  # dollars, not a formula
    ("Tisch Grün", "Tisch Grün"),
])
def test_a_name_is_drawn_without_a_warning_and_kept_whole_outside_the_picture(capsys, tmp_path,
                                                                             monkeypatch, table, drawn_as):
    import warnings
    from zorvik_host import live_graph
    figures = []
    real = live_graph.save_png
    monkeypatch.setattr(live_graph, "save_png", lambda fig, path: figures.append(fig) or real(fig, path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        status, out, err = run_cli(capsys, "play", "--table", table, "--seed", "1", "--no-window",
                                   "--data-dir", str(tmp_path), "--json")
    assert status == 0, err
    assert [str(w.message) for w in caught] == [] and "Warning" not in err
    (fig,) = figures
    title = fig.axes[0].get_title()
    assert f"/ {drawn_as} (USD)" in title
    assert json.loads(out)["table"] == table  # the name itself is kept, in the store too
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path), "--json")
    assert json.loads(out)["sessions"][0]["table"] == table


def test_history_lines_up_its_columns_by_what_a_terminal_shows(capsys, tmp_path):
    from zorvik_host.cli.history import display_width
    names = ["Tisch 🎰", "東京", "Ti👨‍👩‍👧", "plain"]
    for name in names:
        status, _, err = run_cli(capsys, "play", "--table", name, "--seed", "1", "--no-window", "--quiet",
                                 "--data-dir", str(tmp_path))
        assert status == 0, err
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path))
    lines = out.splitlines()[:len(names) + 1]
    outcome_at = {display_width(line[:line.index(word)]) for line, word in zip(lines, ["outcome"] + ["Won"] * 4)}
    assert len(outcome_at) == 1
    assert [display_width(n) for n in names] == [8, 4, 4, 5]
