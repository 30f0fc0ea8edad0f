"""Zorvik_Strategy, spin cycle and settlement: what each pass lays, how each
result moves the progression, when the loop stops, and passes that find the
table closed."""
import re

import pytest

from session_support import SCAN, SETTINGS, SHUT, curve, lays, passes, play


# --- settlement: the nine transitions -------------------------------------------------------

# Three losses on red, a rescan (6, 4, 2 -> odd), then an odd win short of 100: E2.
TO_COLUMNS = [2, 4, 6, 17]
TO_COLUMNS_LAYS = [[("red", 1.0)], [("red", 2.0)], [("red", 3.0)], [("odd", 4.0)]]
TO_COLUMNS_CURVE = [100.0, 99.0, 97.0, 94.0]
SIMPLE_1_3 = [(1, 4.0), (3, 4.0)]
DOUBLE_1_3 = [(1, 8.0), (3, 4.0)]

TRANSITIONS = [
    # row, spins after the scan, where every stake went, the balance before each stake
    ("E1 recovery", [1], [[("red", 1.0)], [("high", 1.0)]], [100.0, 101.0]),
    ("E1 at equality", [2, 4, 1], [[("red", 1.0)], [("red", 2.0)], [("red", 3.0)], [("high", 1.0)]],
     [100.0, 99.0, 97.0, 100.0]),
    ("E2 short of recovery", TO_COLUMNS, TO_COLUMNS_LAYS + [SIMPLE_1_3], TO_COLUMNS_CURVE + [98.0]),
    ("E3 loss", [2], [[("red", 1.0)], [("red", 2.0)]], [100.0, 99.0]),
    ("E3 on zero", [0], [[("red", 1.0)], [("red", 2.0)]], [100.0, 99.0]),
    ("S1 on column_1", TO_COLUMNS + [1], TO_COLUMNS_LAYS + [SIMPLE_1_3, DOUBLE_1_3],
     TO_COLUMNS_CURVE + [98.0, 102.0]),
    ("S1 on column_2 swaps", TO_COLUMNS + [3], TO_COLUMNS_LAYS + [SIMPLE_1_3, [(3, 8.0), (1, 4.0)]],
     TO_COLUMNS_CURVE + [98.0, 102.0]),
    ("S2 loss", TO_COLUMNS + [2], TO_COLUMNS_LAYS + [SIMPLE_1_3, [("odd", 5.0)]],
     TO_COLUMNS_CURVE + [98.0, 90.0]),
    ("S2 on zero", TO_COLUMNS + [0], TO_COLUMNS_LAYS + [SIMPLE_1_3, [("odd", 5.0)]],
     TO_COLUMNS_CURVE + [98.0, 90.0]),
    # 1, 1, 17 leave even and high; odd was bet last.
    ("D1 on column_1", TO_COLUMNS + [1, 1], TO_COLUMNS_LAYS + [SIMPLE_1_3, DOUBLE_1_3, [("even", 1.0)]],
     TO_COLUMNS_CURVE + [98.0, 102.0, 114.0]),
    ("D2 on column_2", TO_COLUMNS + [1, 3], TO_COLUMNS_LAYS + [SIMPLE_1_3, DOUBLE_1_3, ["repeat"]],
     TO_COLUMNS_CURVE + [98.0, 102.0, 102.0]),
    ("D2 twice", TO_COLUMNS + [1, 3, 6],
     TO_COLUMNS_LAYS + [SIMPLE_1_3, DOUBLE_1_3, ["repeat"], ["repeat"]],
     TO_COLUMNS_CURVE + [98.0, 102.0, 102.0, 102.0]),
    ("D4 loss", TO_COLUMNS + [1, 2], TO_COLUMNS_LAYS + [SIMPLE_1_3, DOUBLE_1_3, [("odd", 5.0)]],
     TO_COLUMNS_CURVE + [98.0, 102.0, 90.0]),
    ("D4 on zero", TO_COLUMNS + [1, 0], TO_COLUMNS_LAYS + [SIMPLE_1_3, DOUBLE_1_3, [("odd", 5.0)]],
     TO_COLUMNS_CURVE + [98.0, 102.0, 90.0]),
    # Losses four and five keep the option; the sixth asks for a rescan (4, 2, 2 -> red).
    ("sixth loss rescans", TO_COLUMNS + [2, 2, 4],
     TO_COLUMNS_LAYS + [SIMPLE_1_3, [("odd", 5.0)], [("odd", 6.0)], [("red", 7.0)]],
     TO_COLUMNS_CURVE + [98.0, 90.0, 85.0, 79.0]),
]


@pytest.mark.parametrize("row, spins, expected_lays, expected_curve", TRANSITIONS,
                         ids=[row[0] for row in TRANSITIONS])
def test_settlement_transitions(zorvik, host, row, spins, expected_lays, expected_curve):
    play(zorvik, host, spins)
    assert lays(host) == expected_lays
    assert curve(host)[1][:-1] == expected_curve


def test_d3_a_result_in_neither_column_changes_nothing(zorvik, host, monkeypatch):
    # Reachable only when get_winning_columns covers more than the two columns.
    monkeypatch.setattr(zorvik, "get_winning_columns", lambda col1, col2: list(range(37)))
    play(zorvik, host, TO_COLUMNS + [1, 2])
    assert lays(host) == TO_COLUMNS_LAYS + [SIMPLE_1_3, DOUBLE_1_3, DOUBLE_1_3]
    assert curve(host)[1][:-1] == TO_COLUMNS_CURVE + [98.0, 102.0, 90.0]


def test_the_worked_example(zorvik, host):
    # 3, then 1, then 3: S1 on column 3 (swap), D2 on column 1, D1 on column 3.
    play(zorvik, host, [2, 4, 6, 17, 3, 1, 3])
    assert lays(host) == TO_COLUMNS_LAYS + [
        SIMPLE_1_3, [(3, 8.0), (1, 4.0)], ["repeat"], [("black", 1.0)]]
    spins, balances = curve(host)
    assert balances[:-1] == [100.0, 99.0, 97.0, 94.0, 98.0, 102.0, 102.0, 114.0]
    assert spins[:-1] == list(range(8))


def test_loss_stakes_come_from_the_unrounded_base_unit(zorvik, host):
    play(zorvik, host, [2, 4], base_unit=0.3)
    assert lays(host) == [[("red", 0.3)], [("red", 0.6)], [("red", 0.9)]]


def test_int_money_stays_int_through_the_even_bet(zorvik, host):
    play(zorvik, host, [1, 2], base_unit=1, initial_balance=100)
    balances = curve(host)[1]
    assert balances == [100, 101, 100, 98] and {type(b) for b in balances} == {int}


def test_a_new_result_goes_in_front(zorvik, host, monkeypatch):
    seen = []
    monkeypatch.setattr(zorvik, "get_opposite_columns", lambda results: seen.append(list(results)) or [1, 3])
    play(zorvik, host, TO_COLUMNS)
    assert seen == [[17, 6, 4, 2, 2, 4, 6]]


# --- laying the stake -----------------------------------------------------------------------

def test_the_first_pass_scans_then_lays_the_even_bet_chip_by_chip(zorvik, host):
    host.script("find_best_combination", {5: 1, 1: 2})
    play(zorvik, host, [2], passes=1, base_unit=7)
    c, t = "c", "t"
    assert passes(host)[0] == [
        ("max_bets", (c, t)),
        ("can_I_bet", (c, t, "")),
        ("save_last_results", (c, t)),
        ("can_I_bet", (c, t)),
        ("is_there_a_difference", (c, t)),
        ("result_check", (c, t, 1)), ("result_check", (c, t, 2)), ("result_check", (c, t, 3)),
        ("find_best_combination", (c, t, "USD", 7, "v")),
        ("click_at_base_unit", (c, t, "USD", 5, 100.0, 100.0, "v")),
        ("click_on_red", (c, t)), ("sleep", (0.01,)),
        ("click_at_base_unit", (c, t, "USD", 1, 100.0, 100.0, "v")),
        ("click_on_red", (c, t)), ("sleep", (0.01,)),
        ("click_on_red", (c, t)), ("sleep", (0.01,)),
        ("sleep", (1,)),
        ("bet_time_closed", (c, t, "red")),
        ("can_I_bet", (c, t, "red")),
        ("result_check", (c, t, 1)),
    ]


def test_simple_columns_lay_the_same_plan_on_both_columns(zorvik, host):
    host.script("find_best_combination", lambda c, t, cur, amount, v: {2: 1, 1: 2} if amount == 4.0 else {amount: 1})
    play(zorvik, host, TO_COLUMNS)
    simple_pass = passes(host)[4]
    column_part = [call for call in simple_pass if call[0] in ("find_best_combination", "click_at_base_unit", "click_on_column", "sleep")]
    per_column = lambda col: [
        ("click_at_base_unit", ("c", "t", "USD", 2, 98.0, 100.0, "v")),
        ("click_on_column", ("c", "t", col)), ("sleep", (0.01,)),
        ("click_at_base_unit", ("c", "t", "USD", 1, 98.0, 100.0, "v")),
        ("click_on_column", ("c", "t", col)), ("sleep", (0.01,)),
        ("click_on_column", ("c", "t", col)), ("sleep", (0.01,)),
    ]
    assert column_part == (
        [("find_best_combination", ("c", "t", "USD", 4.0, "v"))] + per_column(1) + per_column(3) + [("sleep", (1,))]
    )


def test_double_columns_ask_two_plans_and_the_repeat_asks_none(zorvik, host):
    play(zorvik, host, TO_COLUMNS + [1, 3])
    double_pass, repeat_pass = passes(host)[5:7]
    plans = [args[3] for name, args in double_pass if name == "find_best_combination"]
    assert plans == [8.0, 4.0]
    asked = [call for call in repeat_pass if call[0] not in ("max_bets",)]
    assert asked == [
        ("can_I_bet", ("c", "t", "odd")),
        ("click_at_repeat", ("c", "t", 100.0, "v")),
        ("sleep", (0.05,)),
        ("sleep", (1,)),
        ("bet_time_closed", ("c", "t", "odd")),
        ("can_I_bet", ("c", "t", "odd")),
        ("result_check", ("c", "t", 1)),
    ]


@pytest.mark.parametrize("item, error", [
    ((5, 1, 2), "too many values to unpack (expected 2)"),
    ((5,), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    (iter([5, 1, 2]), "too many values to unpack (expected 2)"),
    (iter([5]), "need more than 1 value to unpack"),
])
def test_a_plan_item_that_is_not_a_pair_fails(zorvik, host, item, error):
    class Plan:
        def items(self):
            return [item]
    host.script("find_best_combination", Plan())
    with pytest.raises(ValueError, match=re.escape(error)):
        play(zorvik, host, [2])
    assert not host.calls("save_data")


def test_a_count_that_is_not_an_integer_fails_after_selecting_the_chip(zorvik, host):
    host.script("find_best_combination", {1: 1.0})
    with pytest.raises(TypeError):
        play(zorvik, host, [2])
    assert host.names()[-1] == "click_at_base_unit"


# --- stop conditions ------------------------------------------------------------------------

@pytest.mark.parametrize("settings, spins, limit, played", [
    # Stops when the balance equals initial_balance + goal exactly (101 after a win).
    (dict(goal=1.0), [1], 1000, 1),
    (dict(goal=1.01), [1], 1000, 2),
    # Plays on when the balance equals the loss limit plus the stake exactly: 99 >= 97 + 2.
    (dict(max_loss=3.0), [2, 4], 1000, 2),
    (dict(max_loss=2.99), [2, 4], 1000, 1),
    # Half of 7.5 is 3.75, held against element 5 of max_bets.
    (dict(base_unit=7.5), [1], 3.7, 0),
    (dict(base_unit=7.5), [1], 3.75, 2),
])
def test_stop_conditions_at_their_boundaries(zorvik, host, settings, spins, limit, played):
    host.script("result_check", *SCAN, *spins)
    host.script("max_bets", *[[0, 0, 0, 0, 0, limit]] * (len(spins) + 1), SHUT)
    zorvik.Zorvik_Strategy(**{**SETTINGS, **settings})
    assert len(lays(host)) == played


# --- passes that find the table closed ------------------------------------------------------

def table_open(*at_start):
    """can_I_bet: pass by pass, `at_start[i]` when a pass begins and True after
    the spin; the scan's own calls (two arguments) always True."""
    answers = iter([a for opened in at_start for a in (opened, True)])
    return lambda *args: next(answers, True) if len(args) == 3 else True


def test_a_closed_pass_after_the_first_scan_lays_and_settles_nothing(zorvik, host):
    # Pass 2 finds the table closed; its spin, 1 (red), would be a phantom win.
    host.script("can_I_bet", table_open(True, False, True, True, True))
    play(zorvik, host, [2, 1, 4, 6], passes=5)
    closed_pass = passes(host)[1]
    assert closed_pass == [
        ("max_bets", ("c", "t")),
        ("can_I_bet", ("c", "t", "red")),
        ("sleep", (1,)),
        ("bet_time_closed", ("c", "t", "red")),
        ("can_I_bet", ("c", "t", "red")),
        ("result_check", ("c", "t", 1)),
    ]
    # No stake taken, no credit, no curve point, no spin counted ...
    spins, balances = curve(host)
    assert balances[:-1] == [100.0, 99.0, 97.0, 94.0]
    assert spins[:-1] == [0, 1, 2, 3]
    # ... but 1 is in the history: the rescan sees 6, 4, 1 and offers high, not odd.
    assert lays(host) == [[("red", 1.0)], [("red", 2.0)], [("red", 3.0)], [("high", 4.0)]]


def test_a_closed_first_pass_defers_the_first_scan(zorvik, host, monkeypatch):
    scans = []
    original = zorvik.scan_n_numbers

    def spy(*args):
        scans.append(args[5:])
        return original(*args)

    monkeypatch.setattr(zorvik, "scan_n_numbers", spy)
    host.script("can_I_bet", table_open(False, True, True))
    play(zorvik, host, [2, 4], passes=3, liveStats=True)
    assert passes(host)[0] == [
        ("max_bets", ("c", "t")),
        ("can_I_bet", ("c", "t", "")),
        ("sleep", (1,)),
        ("bet_time_closed", ("c", "t", "")),
        ("can_I_bet", ("c", "t", "")),
    ]
    results, scan, last_option, version, just_start = scans[0]
    assert (scan, last_option, just_start) == (False, "", 1)
    assert type(scan) is bool and type(just_start) is int
    assert lays(host) == [[("red", 1.0)], [("red", 2.0)]]
    # The window is first updated in the pass after the first scan.
    updates = [c.args for c in host.calls("update_graph")]
    assert updates[1:-1] == [("Zorvik", [0, 1], [100.0, 99.0], 2.0)]


def test_a_spin_that_does_not_close_is_not_read(zorvik, host):
    host.script("bet_time_closed", False, True)
    play(zorvik, host, [2], passes=2)
    first = [name for name, args in passes(host)[0]]
    assert first[-2:] == ["sleep", "bet_time_closed"]  # can_I_bet asked once after the stake
    spins, balances = curve(host)
    # The stake laid stays off, and the spin is not counted.
    assert (spins, balances) == ([0, 0, 1], [100.0, 99.0, 98.0])


def test_rule_functions_are_the_modules_at_call_time(zorvik, host, monkeypatch):
    clicks = []
    monkeypatch.setattr(zorvik, "place_bet_on", lambda casino, table, option: clicks.append(option))
    monkeypatch.setattr(zorvik, "get_winning_even", lambda option: [2])  # 2 now wins the even bet
    play(zorvik, host, [2])
    assert clicks == ["red", "odd"]  # after the win, 2, 2, 4 leave odd (red was bet last)
    assert curve(host)[1][:2] == [100.0, 101.0]
