"""The live window as the table draws it: the balance curve to a PNG (or its
points to a CSV without matplotlib), each update held in lists of its own."""

import sys

import pytest

from zorvik_host.live_graph import drawing_module


def test_the_window_draws_the_collected_curve_to_a_png_and_says_where(tmp_path):
    said = []
    module = drawing_module(tmp_path / "curves", "session-1", announce=said.append)
    window = module.LiveGraph("Live Stats", "Zorvik", "assets/Crandel_logo.ico", 100)
    spins, balances = [0], [100]
    window.update_graph("Zorvik", spins, balances, 0)
    spins += [1, 2]
    balances += [99, 101.5]
    window.update_graph("Zorvik", spins, balances, 2)
    window.keep_alive()
    spins.append(3)  # the session's own list keeps growing; the window drew what it was given
    window.run()
    path = tmp_path / "curves" / "session-1.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert window.image_path == path and said == [f"Balance curve drawn to {path}"]
    assert (window.bet_numbers, window.balances, window.updates) == ([0, 1, 2], [100, 99, 101.5], 2)
    assert module.windows == [window]


def test_an_update_with_unequal_lists_is_refused(tmp_path):
    window = drawing_module(tmp_path, "s").LiveGraph("Live Stats", "Zorvik", "i", 100)
    with pytest.raises(ValueError, match="one balance per bet number"):
        window.update_graph("Zorvik", [0, 1], [100], 0)


def grow(points, *more):
    points += more  # in place, as the session appends to its lists
    return points


# Each case: successive updates, each made from the lists handed over before
# (None at first); the window must hold what it was given each time.
CURVE_UPDATES = {
    "the session's lists growing": [
        lambda s, b: ([0], [100]), lambda s, b: (grow(s, 1, 2), grow(b, 99, 101.5)),
        lambda s, b: (grow(s, 3), grow(b, 98))],
    "new lists each time": [
        lambda s, b: ([0], [100]), lambda s, b: ([0, 1], [100, 99]), lambda s, b: ([0, 1, 2], [7, 99, 97])],
    "the same lists changed before their last point": [
        lambda s, b: ([0, 1], [100, 99]), lambda s, b: (s, [100, 42]), lambda s, b: (grow(s, 2), [7, 42, 43])],
    "a shorter curve": [
        lambda s, b: ([0, 1, 2], [100, 99, 97]), lambda s, b: ([0], [100]), lambda s, b: (grow(s, 1), grow(b, 9))],
    "other sequences": [
        lambda s, b: ((0, 1), (100, 99)), lambda s, b: (range(3), (100, 99, 97))],
    "an empty curve": [
        lambda s, b: ([], []), lambda s, b: (grow(s, 0), grow(b, 100))],
}


@pytest.mark.parametrize("updates", CURVE_UPDATES.values(), ids=CURVE_UPDATES.keys())
def test_the_window_holds_each_curve_it_is_given_in_lists_of_its_own(tmp_path, updates):
    window = drawing_module(tmp_path, "s").LiveGraph("Live Stats", "Zorvik", "i", 100)
    spins = balances = None
    for update in updates:
        spins, balances = update(spins, balances)
        expected = list(spins), list(balances)
        window.update_graph("Zorvik", spins, balances, 0)
        assert (window.bet_numbers, window.balances) == expected
    if isinstance(spins, list):  # the caller's lists change on; the window's do not
        spins.append(-1)
        balances.clear()
    assert (window.bet_numbers, window.balances) == expected


def test_a_refused_update_leaves_the_curve_as_it_was(tmp_path):
    window = drawing_module(tmp_path, "s").LiveGraph("Live Stats", "Zorvik", "i", 100)
    spins, balances = [0, 1], [100, 99]
    window.update_graph("Zorvik", spins, balances, 2)
    with pytest.raises(ValueError, match="one balance per bet number"):
        window.update_graph("Zorvik", grow(spins, 2, 3), grow(balances, 97), 4)
    assert (window.bet_numbers, window.balances, window.stake, window.updates) == ([0, 1], [100, 99], 2, 1)


def test_without_matplotlib_the_points_are_written_instead(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    monkeypatch.setitem(sys.modules, "matplotlib.backends.backend_agg", None)
    said = []
    window = drawing_module(tmp_path, "s", announce=said.append).LiveGraph("L", "Zorvik", "i", 100)
    window.update_graph("Zorvik", [0, 1], [100, 101], 0)
    window.run()
    assert (tmp_path / "s.csv").read_text() == "bet,balance\n0,100\n1,101\n"
    assert "matplotlib cannot be imported" in said[0]
