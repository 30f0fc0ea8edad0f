"""Zorvik_Strategy, start: money settings, the light wait, the live window, the base-unit check."""
import math

import pytest

from session_support import SETTINGS

# A session whose loop never runs (the loss limit is below the first stake):
# the start is all there is to see before the close.
QUICK = {**SETTINGS, "goal": 10.0, "max_loss": 0.5}


def start(zorvik, **overrides):
    zorvik.Zorvik_Strategy(**{**QUICK, **overrides})


def before_the_loop(host):
    """The calls of the start: everything before the close's first save."""
    names = host.names()
    end = names.index("format_time")
    return [(c.name, c.args) for c in host.trace[:end]]


def test_the_light_wait_mutes_once_and_speaks_twice(zorvik, host):
    host.script("is_light", True, True, True, False)
    start(zorvik)
    assert before_the_loop(host) == [
        ("is_light", ("c", "t")),
        ("mute", ("c", "t")),
        ("speak_message", ()),
        ("sleep", (7,)),
        ("speak_message", ()),
        ("is_light", ("c", "t")),
        ("is_light", ("c", "t")),
        ("is_light", ("c", "t")),
        ("max_bets", ("c", "t")),  # the close asks the table limit again
    ]


def test_no_light_means_no_mute_and_no_message(zorvik, host):
    start(zorvik)
    assert before_the_loop(host) == [("is_light", ("c", "t")), ("max_bets", ("c", "t"))]


def test_the_window_opens_on_fresh_lists(zorvik, host):
    start(zorvik, liveStats=1, initial_balance=100.005)
    window = [(c.name, c.args) for c in host.trace[:4]]
    assert window == [
        ("is_light", ("c", "t")),
        ("LiveGraph", ("Live Stats", "Zorvik", "assets/Crandel_logo.ico", 100.0)),
        ("update_graph", ("Zorvik", [0], [100.0], 0)),
        ("keep_alive", ()),
    ]
    first_update, last_update = [raw for raw, c in zip(host.raw, host.trace) if c.name == "update_graph"]
    # The session's own curve lists are other objects, and were still empty then.
    assert first_update[1] is not last_update[1] and first_update[2] is not last_update[2]


@pytest.mark.parametrize("given, worked_with", [(100.005, 100.0), (100, 100), (99.999, 100.0)])
def test_money_settings_are_rounded_to_cents_and_keep_their_type(zorvik, host, given, worked_with):
    start(zorvik, initial_balance=given)
    (balances,) = host.calls("save_balance")[1].args
    assert balances == [worked_with] and type(balances[0]) is type(worked_with)


@pytest.mark.parametrize("base_unit", [0, 0.0, 0.004, -0.01, -5, math.nan, -math.inf])
@pytest.mark.parametrize("live", [False, True])
def test_a_base_unit_that_rounds_to_nothing_is_refused_before_any_host_call(zorvik, host, base_unit, live):
    with pytest.raises(ValueError, match="base_unit") as raised:
        start(zorvik, base_unit=base_unit, liveStats=live)
    assert repr(base_unit) in str(raised.value)
    assert host.trace == []


def test_the_check_is_on_the_rounded_stake(zorvik, host):
    start(zorvik, base_unit=0.005, max_loss=0.01)  # round(0.005, 2) is 0.01: one stake
    amounts = [c.args[3] for c in host.calls("find_best_combination")]
    assert amounts == [0.01]


@pytest.mark.parametrize("field", ["initial_balance", "max_loss", "goal", "base_unit"])
def test_a_money_setting_that_is_not_a_number_fails_before_any_host_call(zorvik, host, field):
    with pytest.raises(TypeError):
        start(zorvik, **{field: "100"})
    assert host.trace == []


def test_number_takes_no_part(zorvik, host):
    start(zorvik, number=None, max_loss=3)
    with_none = host.names()
    host.trace.clear()
    start(zorvik, number=object(), max_loss=3)
    assert host.names() == with_none
