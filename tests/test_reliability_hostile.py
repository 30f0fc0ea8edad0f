"""Hostile input: every function, fed arbitrary Python values and a host that
answers nonsense, returns or raises an ordinary Python exception, and the
module still works afterwards. The crash-prone cases (callbacks that change
what the native code is working on) run in a child process, so that a crash
is reported as a failure of that child rather than ending this run."""

from __future__ import annotations

import contextlib
import io
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import hypothesis.strategies as st
import pytest
from hypothesis import given

import Zorvik
from page_model import insert_after_first_match
from reliability_support import (
    SANITIZED, TARGET, BoundedRandom, assert_usable, call_cleanly, either, hosted, hostile,
    nonsense_host, reliable, require_installer, wheel_numbers,
)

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


def run_hostile(target, data, *, host=None, rng=None):
    args = data.draw(target.arguments(), label="arguments")
    positional, keywords = data.draw(call_form(target, args), label="call")
    with hosted(host, rng=rng) as used_host:
        outcome = call_cleanly(target.function, *positional, host=used_host, **keywords)
    assert_usable()
    return args, outcome


RULES = ["check_even_bet_loss", "get_winning_even", "get_column", "get_opposite_columns",
         "get_winning_columns"]


@pytest.mark.parametrize("name", RULES)
@reliable(150)
@given(data=st.data())
def test_rule_functions_return_or_raise_and_change_no_argument(name, data):
    target = TARGET[name]
    args = data.draw(target.arguments(), label="arguments")
    before = repr(args)
    positional, keywords = data.draw(call_form(target, args), label="call")
    with hosted():
        outcome = call_cleanly(target.function, *positional, **keywords)
    assert repr(args) == before
    if not outcome.raised:
        assert outcome.value in (0, 1, 2, 3) if name == "get_column" else \
            isinstance(outcome.value, list)
    assert_usable()


@reliable(60)
@given(data=st.data(), host=nonsense_host(TARGET["place_bet_on"].host_ops))
def test_bet_placement_with_a_nonsense_host(data, host):
    _, outcome = run_hostile(TARGET["place_bet_on"], data, host=host)
    assert outcome.raised or outcome.value is None


@reliable(80)
@given(data=st.data(), host=nonsense_host(TARGET["scan_n_numbers"].host_ops))
def test_table_scan_with_a_nonsense_host(data, host):
    _, outcome = run_hostile(TARGET["scan_n_numbers"], data, host=host)
    if not outcome.raised:
        assert isinstance(outcome.value, tuple) and len(outcome.value) == 2


@reliable(60)
@given(data=st.data(), host=nonsense_host(TARGET["Zorvik_Strategy"].host_ops))
def test_live_session_with_a_nonsense_host(data, host):
    _, outcome = run_hostile(TARGET["Zorvik_Strategy"], data, host=host)
    assert outcome.raised or outcome.value is None


draws = st.lists(st.one_of(wheel_numbers, wheel_numbers, hostile), max_size=3)


@reliable(80)
@given(data=st.data(), seed=st.integers(0, 2**32), answers=draws)
def test_simulator_with_any_numbers_and_draws(data, seed, answers):
    rng = BoundedRandom(seed=seed, budget=2000, answers=answers)
    _, outcome = run_hostile(TARGET["Zorvik_Simulator"], data, rng=rng)
    if not outcome.raised:
        assert outcome.value in ("yes", "no")


@reliable(40)
@given(data=st.data(), seed=st.integers(0, 2**32), answers=draws)
def test_win_probability_with_any_numbers_and_draws(data, seed, answers):
    rng = BoundedRandom(seed=seed, budget=3000, answers=answers)
    _, outcome = run_hostile(TARGET["Zorvik_Percentage"], data, rng=rng)
    if not outcome.raised:
        assert isinstance(outcome.value, float) and 0.0 <= outcome.value <= 100.0


def stand_in(answers):
    """A module function stand-in that answers `answers` in turn, cycling."""
    state = {"i": 0}

    def function(*args):
        answer = answers[state["i"] % len(answers)]
        state["i"] += 1
        if isinstance(answer, BaseException):
            raise answer
        return answer

    return function


simulator_answers = st.lists(st.one_of(st.sampled_from(["yes", "no"]), hostile), min_size=1,
                             max_size=4)


@reliable(60)
@given(data=st.data(), answers=simulator_answers)
def test_win_probability_over_a_simulator_answering_nonsense(data, answers):
    args = data.draw(TARGET["Zorvik_Percentage"].arguments(), label="arguments")
    with hosted():
        Zorvik.Zorvik_Simulator = stand_in(answers)
        outcome = call_cleanly(Zorvik.Zorvik_Percentage, *args)
    if not outcome.raised:
        assert isinstance(outcome.value, float)
    assert_usable()


percentage_answers = st.lists(st.one_of(st.floats(0, 100), hostile), min_size=1, max_size=4)


@reliable(60)
@given(data=st.data(), host=nonsense_host(("get_base_units",)),
       answers=percentage_answers, stand_in_percentage=st.booleans(),
       seed=st.integers(0, 2**32))
def test_optimal_base_unit_with_nonsense_base_units(data, host, answers, stand_in_percentage,
                                                     seed):
    args = data.draw(TARGET["Zorvik_Optimal_Base_Unit"].arguments(), label="arguments")
    with hosted(host, rng=BoundedRandom(seed=seed, budget=3000)):
        if stand_in_percentage:
            Zorvik.Zorvik_Percentage = stand_in(answers)
        outcome = call_cleanly(Zorvik.Zorvik_Optimal_Base_Unit, *args, host=host)
    if not outcome.raised:
        assert isinstance(outcome.value, tuple) and len(outcome.value) == 2
    assert_usable()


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



@reliable(80)
@given(lines=page_lines, newline=st.sampled_from(["\n", "\r\n"]),
       path_kind=st.sampled_from(PATH_KINDS), code=either(line_texts),
       target=either(line_texts), second_name=st.booleans())
def test_installer_function_with_any_page_and_arguments(lines, newline, path_kind, code, target,
                                                        second_name):
    """add_code_after_line always returns None, prints one of its three kinds
    of line, and leaves the page either as it was or fully rewritten; also a
    page with a second hard link, which is rewritten in place."""
    module = require_installer()
    with tempfile.TemporaryDirectory() as directory:
        page = Path(directory) / "index.html"
        original = newline.join(lines).encode()
        page.write_bytes(original)
        names = ["index.html"]
        if second_name:
            os.link(page, Path(directory) / "linked.html")
            names.append("linked.html")
        named = {"page": str(page), "path object": page, "bytes path": bytes(page),
                 "missing": str(page) + ".missing", "directory": directory}
        file_path = named[path_kind] if isinstance(path_kind, str) else path_kind
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            outcome = call_cleanly(module.add_code_after_line, file_path, code, target)
        after = page.read_bytes()
        assert sorted(p.name for p in Path(directory).iterdir()) == names
        if second_name:
            assert (Path(directory) / "linked.html").read_bytes() == after
    assert not outcome.raised and outcome.value is None
    text = printed.getvalue()
    assert text == "" or text.startswith(("An error occurred: ", "Target line '")), text
    if after != original:
        assert path_kind in ("page", "path object", "bytes path") and text == ""
        expected = insert_after_first_match(original.decode(), code, target)
        assert expected is not None and after == expected.encode(), "the page was corrupted"


def test_crash_prone_cases_in_a_child_process():
    """tests/hostile_child_cases.py in a child pytest: a crash (or a sanitizer
    abort) there fails this test with the child's report, and a hang is cut
    off by the time-out instead of stalling the run."""
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
               "-o", "faulthandler_timeout=120", str(TESTS / "hostile_child_cases.py")]
    try:
        child = subprocess.run(command, capture_output=True, text=True, cwd=TESTS.parent,
                               timeout=1800 if SANITIZED else 600)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child hung:\n{expired.stdout}\n{expired.stderr}")
    report = f"exit status {child.returncode}\n{child.stdout[-8000:]}\n{child.stderr[-8000:]}"
    assert child.returncode == 0, report
    assert " passed" in child.stdout or " skipped" in child.stdout, report
