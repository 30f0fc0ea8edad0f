"""Hostile input: every function, fed arbitrary Python values and a host that
answers nonsense, gives what the same code written in Python gives on the same
input (python_model.py, called side by side: side_by_side.py), and the module
still works afterwards. The crash-prone cases (callbacks that change
what the native code is working on) run in a child process, so that a crash
is reported as a failure of that child rather than ending this run."""

from __future__ import annotations

import contextlib
import copy
import decimal
import io
import math
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import hypothesis.strategies as st
import pytest
from hypothesis import given

import python_model as model
from hostile_values import (Answering, HostFault, Hostile, NoDifference, NumberLike, OddInt, Prickly, RoundsOnce, either,
                            hostile, wheel_numbers)
from page_model import insert_after_first_match
from reliability_support import (
    SANITIZED, TARGET, call_cleanly, host_scripts, hosted, reliable, require_installer,
)
from side_by_side import Case, assert_alike, unaddressed

TESTS = Path(__file__).parent


def call_form(target, args):
    """The arguments by position, or the first k by position and the rest by
    keyword in any order."""
    if target.single:
        return st.just((args, {}))
    names = list(target.parameters)

    def split(k):
        return st.permutations(names[k:]).map(
            lambda order: (args[:k], {n: args[names.index(n)] for n in order}))

    return st.integers(0, len(names)).flatmap(split)


def drawn_call(target, data):
    """Arguments for `target`, plausible or hostile, and a form to pass them in."""
    args = data.draw(target.arguments(), label="arguments")
    positional, keywords = data.draw(call_form(target, args), label="call")
    return args, positional, keywords


RULES = ["check_even_bet_loss", "get_winning_even", "get_column", "get_opposite_columns",
         "get_winning_columns"]


@pytest.mark.parametrize("name", RULES)
@reliable(150)
@given(data=st.data(), seed=st.integers(0, 2**32))
def test_rule_functions_give_what_python_gives_and_change_no_argument(name, data, seed):
    args, positional, keywords = drawn_call(TARGET[name], data)
    before = repr(args)
    assert_alike(Case(name, positional, keywords, seed=seed))
    with hosted():
        call_cleanly(TARGET[name].function, *positional, **keywords)
    assert repr(args) == before


SCAN = ("Casino", "T", "EUR", 100, 100, [2, 4, 6], True, "red", "v1", False)
STAKE_US = ("Stake_us",) + SCAN[1:]


def scan_with(at, value, base=SCAN):
    """The scan's arguments with the one at position `at` replaced."""
    return base[:at] + (value,) + base[at + 1:]


SESSION = ("Casino", "T", "EUR", 1, 100, 5, 10, None, "to@example.com", "v1", False)


def session_with(at, value):
    return SESSION[:at] + (value,) + SESSION[at + 1:]


class Items:
    """A chip plan whose items() are `items` as given."""

    def __init__(self, items):
        self._items = items

    def __repr__(self):
        return f"Items({self._items!r})"

    def items(self):
        return self._items


class TableOpen:
    """Crandel.can_I_bet: the session's questions (with the option) answered
    by `pattern` in turn, the scan's (without) always yes."""

    def __init__(self, pattern):
        self.pattern, self.asked = pattern, 0

    def __call__(self, casino, table, *option):
        if not option:
            return True
        self.asked += 1
        return self.pattern[(self.asked - 1) % len(self.pattern)]


# Only red qualifies, and red was bet last: the scan lays and takes back a chip.
NOTHING_NEW = scan_with(5, [2, 29, 0])

# Hand-picked hostile inputs, one or two per way of failing, on every entry
# point: each must give exactly what the Python code gives, host calls included.
HOSTILE_CASES = {
    "results not sliceable": Case("check_even_bet_loss", (5,)),
    "results a dict": Case("check_even_bet_loss", ({0: 1, 1: 2},)),
    "results a string": Case("check_even_bet_loss", ("abc",)),
    "a result unhashable": Case("check_even_bet_loss", ([[1], 2],)),
    "a result a string": Case("check_even_bet_loss", (["7"],)),
    "a result equal to anything": Case("check_even_bet_loss", ([Answering(1)],)),
    "a result whose hash raises": Case("check_even_bet_loss", ([Prickly("hash")],)),
    "an option equal to anything": Case("get_winning_even", (Answering(1),)),
    "an option whose equality has no truth value": Case("get_winning_even",
                                                        (Answering(Prickly("bool")),)),
    "a column number as text": Case("get_column", ("4",)),
    "a column number equal to anything": Case("get_column", (Answering([1]),)),
    "opposite columns of no iterable": Case("get_opposite_columns", (7,)),
    "opposite columns after an unhashable result": Case("get_opposite_columns", ([0, [1]],)),
    "opposite columns of a result with no column": Case("get_opposite_columns", ([0, 37, 5],)),
    "a column unhashable": Case("get_winning_columns", ([], 1)),
    "a column whose hash raises": Case("get_winning_columns", (1, OddInt(2))),
    "a bet on an option whose equality raises": Case("place_bet_on", ("C", "T", Prickly("eq"))),
    "a bet whose click raises": Case("place_bet_on", ("C", "T", "low"),
                                     scripts={"click_on_first_half": [HostFault("x")]}),
    "a scan on a casino whose equality raises": Case("scan_n_numbers",
                                                     scan_with(0, Prickly("eq"))),
    "a scan with just_start whose equality raises": Case("scan_n_numbers",
                                                         scan_with(9, OddInt(1))),
    "a scan with scan whose equality raises": Case("scan_n_numbers", scan_with(6, OddInt(0))),
    "a Stake_us scan with a difference of no truth value": Case(
        "scan_n_numbers", STAKE_US, scripts={"is_there_a_difference": [Prickly("bool")]}),
    "a first scan into a tuple": Case("scan_n_numbers", scan_with(9, True, scan_with(5, ()))),
    "a later scan into a tuple": Case("scan_n_numbers", scan_with(6, False, scan_with(5, ()))),
    "a scan with no base units": Case("scan_n_numbers", NOTHING_NEW,
                                      scripts={"get_base_units": [[]]}),
    "a scan with base units beyond order": Case("scan_n_numbers", NOTHING_NEW,
                                                scripts={"get_base_units": [["1", 2]]}),
    "a scan with base units of no order": Case("scan_n_numbers", NOTHING_NEW,
                                               scripts={"get_base_units": [[Answering([])] * 2]}),
    "a scan whose results read are strings": Case(
        "scan_n_numbers", scan_with(6, False), scripts={"result_check": ["9"]}),
    "a scan whose options are a mapping": Case(
        "scan_n_numbers", SCAN, stand_ins={"check_even_bet_loss": [{0: "odd", 1: "high"}]}),
    "a scan whose options map the last option": Case(
        "scan_n_numbers", SCAN, stand_ins={"check_even_bet_loss": [{"red": 0}]}),
    "a simulation with a unit as text": Case("Zorvik_Simulator", ("1", 100, 10, 10)),
    "a simulation with a complex balance": Case("Zorvik_Simulator", (1, 1j, 10, 10)),
    "a simulation with a signalling NaN": Case("Zorvik_Simulator",
                                               (1, 100, decimal.Decimal("sNaN"), 10)),
    "a simulation drawing text": Case("Zorvik_Simulator", (1, 100, 10, 10), draws=["5"]),
    "a simulation drawing numbers equal to anything": Case(
        "Zorvik_Simulator", (1, 100, 10, 10), draws=[Answering(1), 19], draw_budget=50),
    "a simulation whose draw raises": Case("Zorvik_Simulator", (1, 100, 10, 10),
                                           draws=[Hostile("draw")]),
    "an estimate whose flag has no truth value": Case(
        "Zorvik_Percentage", (1, 100, 0, 10, None, Prickly("bool"))),
    "an estimate over a simulator that raises": Case(
        "Zorvik_Percentage", (1, 100, 0, 10, None, False),
        stand_ins={"Zorvik_Simulator": ["yes", Hostile("run")]}),
    "a session on a balance that compares false every way": Case(
        "Zorvik_Strategy", session_with(4, math.nan)),
    "a session whose table limit compares false every way": Case(
        "Zorvik_Strategy", session_with(6, 0.5), scripts={"max_bets": [[math.nan] * 6]}),
    "a session on a unit that rounds to nothing": Case("Zorvik_Strategy", session_with(3, 0.004)),
    # Python works out an expression's operands left to right, and a comparison's
    # left side before its right: with two operands that both raise, the first raises.
    "a session whose loss limit and stake both raise": Case(
        "Zorvik_Strategy", session_with(3, RoundsOnce())[:4] + (NoDifference(),) + SESSION[5:]),
    "a session whose half stake cannot be rounded, before the limit is asked": Case(
        "Zorvik_Strategy", session_with(3, NumberLike())[:4] + (NumberLike(),) + SESSION[5:]),
    "a session whose chip plan is no mapping": Case(
        "Zorvik_Strategy", SESSION, scripts={"find_best_combination": [[(1, 1)]]}),
    "a session whose plan item cannot be iterated": Case(
        "Zorvik_Strategy", SESSION, scripts={"find_best_combination": [Items([5])]}),
    "a session whose plan item is one value": Case(
        "Zorvik_Strategy", SESSION, scripts={"find_best_combination": [Items([(1,)])]}),
    "a session whose plan item is three values": Case(
        "Zorvik_Strategy", SESSION, scripts={"find_best_combination": [Items([iter((1, 1, 1))])]}),
    "a session whose chip count is no integer": Case(
        "Zorvik_Strategy", SESSION, scripts={"find_best_combination": [{1: 1.0}]}),
    "a session whose scan answers one value": Case(
        "Zorvik_Strategy", SESSION, stand_ins={"scan_n_numbers": [("red",)]}),
    "a session whose scan answers no pair": Case(
        "Zorvik_Strategy", SESSION, stand_ins={"scan_n_numbers": [None]}),
    "a session whose opposite columns are three": Case(
        "Zorvik_Strategy", SESSION, scripts={"result_check": [2, 4, 6, 2, 4, 6, 1]},
        stand_ins={"get_opposite_columns": [[1, 2, 3]]}),
    "a session on a table closed now and then": Case(
        "Zorvik_Strategy", session_with(10, True),
        scripts={"can_I_bet": [TableOpen([False, True, True, True, False, True, True, False])],
                 "result_check": [2, 4, 6, 1, 17, 0, 5, 36, 13]}),
    "a session with its window that waits out the light": Case(
        "Zorvik_Strategy", session_with(10, True), scripts={"is_light": [True, 1, 0]}),
    "a search over no base units": Case("Zorvik_Optimal_Base_Unit",
                                        ("C", "T", "EUR", 100, 1, 1, "u"),
                                        scripts={"get_base_units": [[]]}),
    "a search over base units that cannot be indexed": Case(
        "Zorvik_Optimal_Base_Unit", ("C", "T", "EUR", 100, 1, 1, "u"),
        scripts={"get_base_units": [{5, 7}]}),
    "a search over base units beyond order": Case(
        "Zorvik_Optimal_Base_Unit", ("C", "T", "EUR", 100, 1, 1, "u"),
        scripts={"get_base_units": [[1j]]}),
    "a search over percentages beyond order": Case(
        "Zorvik_Optimal_Base_Unit", ("C", "T", "EUR", 100, 10, 10, "u"),
        scripts={"get_base_units": [[1, 2]]}, stand_ins={"Zorvik_Percentage": [50.0, "x"]}),
}


@pytest.mark.parametrize("case", HOSTILE_CASES.values(), ids=HOSTILE_CASES.keys())
def test_hand_picked_hostile_cases_give_what_python_gives(case):
    assert_alike(case)


@pytest.mark.parametrize("name", ["place_bet_on", "scan_n_numbers"])
@reliable(80)
@given(data=st.data())
def test_host_facing_rules_with_a_nonsense_host_give_what_python_gives(name, data):
    """Every host call, its arguments and order, every pause, the value
    returned or the exception, and the caller's list afterwards."""
    target = TARGET[name]
    _, positional, keywords = drawn_call(target, data)
    scripts = data.draw(host_scripts(target.host_ops), label="host")
    assert_alike(Case(name, positional, keywords, scripts=scripts))


@reliable(60)
@given(data=st.data(), scripts=host_scripts(TARGET["Zorvik_Strategy"].host_ops))
def test_live_session_with_a_nonsense_host_gives_what_python_gives(data, scripts):
    """Every host call and window call with its arguments, every pause, the
    stored record and the mail, or the exception that ended the session."""
    _, positional, keywords = drawn_call(TARGET["Zorvik_Strategy"], data)
    assert_alike(Case("Zorvik_Strategy", positional, keywords, scripts=scripts))


draws = st.lists(st.one_of(wheel_numbers, wheel_numbers, hostile), max_size=3)


@pytest.mark.parametrize("name, draw_budget", [("Zorvik_Simulator", 2000),
                                               ("Zorvik_Percentage", 3000)])
@reliable(60)
@given(data=st.data(), seed=st.integers(0, 2**32), answers=draws)
def test_analysis_with_any_numbers_and_draws_gives_what_python_gives(name, draw_budget, data,
                                                                    seed, answers):
    """Hostile numbers, and a `random` whose draws may be anything: the same
    answer or exception, the same draws taken, the same lines printed."""
    _, positional, keywords = drawn_call(TARGET[name], data)
    assert_alike(Case(name, positional, keywords, seed=seed, draws=answers,
                      draw_budget=draw_budget))


# Answers whose comparison with "yes" is no bool are counted by their truth value.
simulator_answers = st.lists(st.one_of(st.sampled_from(["yes", "no"]), hostile,
                                       st.builds(Answering, st.sampled_from([2, 0, [1]]))),
                             min_size=1, max_size=4)


@reliable(60)
@given(data=st.data(), answers=simulator_answers)
def test_win_probability_over_a_simulator_answering_nonsense(data, answers):
    _, positional, keywords = drawn_call(TARGET["Zorvik_Percentage"], data)
    assert_alike(Case("Zorvik_Percentage", positional, keywords,
                      stand_ins={"Zorvik_Simulator": answers}))


percentage_answers = st.lists(st.one_of(st.floats(0, 100), hostile), min_size=1, max_size=4)


@reliable(60)
@given(data=st.data(), scripts=host_scripts(("get_base_units",)), answers=percentage_answers,
       stand_in_percentage=st.booleans(), seed=st.integers(0, 2**32))
def test_optimal_base_unit_with_nonsense_base_units(data, scripts, answers, stand_in_percentage,
                                                     seed):
    _, positional, keywords = drawn_call(TARGET["Zorvik_Optimal_Base_Unit"], data)
    assert_alike(Case("Zorvik_Optimal_Base_Unit", positional, keywords, scripts=scripts,
                      seed=seed, draws=[],
                      stand_ins={"Zorvik_Percentage": answers} if stand_in_percentage else {}))


ANCHOR = '<option value="Quessel">Quessel</option> '
page_lines = st.lists(st.one_of(st.sampled_from([" " * 48 + ANCHOR, ANCHOR, "<html>", "",
                                                 '<option value="Quessel">Quessel</option>']),
                                st.text(max_size=12)), max_size=6)
line_texts = st.one_of(st.sampled_from([ANCHOR, "Quessel", "", "\n", "\r\n", "\ud800", "é\n",
                                        "\n" + " " * 48 + '<option value="Zorvik">Zorvik</option>\n']),
                       st.text(max_size=8))
# Where the page is looked for. Never an int: open() takes an int (or anything
# with __index__) as a file descriptor of this process.
PATH_KINDS = ("page", "path object", "bytes path", "missing", "directory", None, 3.5, ["x"], b"")



def edit_page(function, page, original, *args):
    """`function(*args)` on `page` holding `original`: (outcome, printed, page after)."""
    page.write_bytes(original)  # in place: a second name stays linked
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        outcome = call_cleanly(function, *copy.deepcopy(args))
    return outcome, printed.getvalue(), page.read_bytes()


@reliable(80)
@given(lines=page_lines, newline=st.sampled_from(["\n", "\r\n"]),
       path_kind=st.sampled_from(PATH_KINDS), code=either(line_texts),
       target=either(line_texts), second_name=st.booleans())
def test_installer_function_with_any_page_and_arguments(lines, newline, path_kind, code, target,
                                                        second_name):
    """add_code_after_line prints exactly what the Python function prints on
    the same page and arguments, returns None, and leaves the page as that
    function leaves it, or as it was where that one fails midway (it empties
    the page before it writes); also a page with a second hard link, which is
    rewritten in place."""
    module = require_installer()
    with tempfile.TemporaryDirectory() as directory:
        page = Path(directory) / "index.html"
        original = newline.join(lines).encode()
        names = ["index.html"]
        page.write_bytes(original)
        if second_name:
            os.link(page, Path(directory) / "linked.html")
            names.append("linked.html")
        named = {"page": str(page), "path object": page, "bytes path": bytes(page),
                 "missing": str(page) + ".missing", "directory": directory}
        file_path = named[path_kind] if isinstance(path_kind, str) else path_kind
        outcome, text, after = edit_page(module.add_code_after_line, page, original,
                                         file_path, code, target)
        assert sorted(p.name for p in Path(directory).iterdir()) == names
        if second_name:
            assert (Path(directory) / "linked.html").read_bytes() == after
        python = edit_page(model.add_code_after_line, page, original, file_path, code, target)
    assert not outcome.raised and outcome.value is None
    assert (unaddressed(text), outcome.value) == (unaddressed(python[1]), python[0].value)
    assert after == (python[2] if text == "" else original), "the page was corrupted"
    if after != original:
        expected = insert_after_first_match(original.decode(), code, target)
        assert expected is not None and after == expected.encode()


def test_crash_prone_cases_in_a_child_process():
    """tests/hostile_child_*_cases.py in a child pytest: a crash (or a sanitizer
    abort) there fails this test with the child's report, and a hang is cut
    off by the time-out instead of stalling the run."""
    cases = sorted(TESTS.glob("hostile_child_*_cases.py"))
    assert cases, "no hostile child cases found"
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
               "-o", "faulthandler_timeout=120", *map(str, cases)]
    try:
        child = subprocess.run(command, capture_output=True, text=True, cwd=TESTS.parent,
                               timeout=1800 if SANITIZED else 600)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child hung:\n{expired.stdout}\n{expired.stderr}")
    report = f"exit status {child.returncode}\n{child.stdout[-8000:]}\n{child.stderr[-8000:]}"
    assert child.returncode == 0, report
    assert " passed" in child.stdout or " skipped" in child.stdout, report
