"""Zorvik_Strategy, close: the outcome, what is stored and mailed, the live
window, the sender address, and sessions ended by an exception."""
import pytest

from session_support import OPEN, SCAN, SETTINGS, SHUT, March25, play, stored


@pytest.fixture(autouse=True)
def fixed_date(monkeypatch, zorvik):
    monkeypatch.setattr(zorvik, "datetime", March25)


# Each session ends on another rule; the virtual clock runs 1.01 s per pass.
OUTCOMES = [
    # outcome, settings, spins, max_bets answers, spins curve, balances curve, time
    ("Won", dict(goal=1.0), [1], [OPEN], [0, 1], [100.0, 101.0], "0:00:01"),
    ("Lost", dict(max_loss=3.0), [2, 4], [OPEN], [0, 1, 2], [100.0, 99.0, 97.0], "0:00:02"),
    ("Table Limit", dict(), [2], [OPEN, SHUT], [0, 1], [100.0, 99.0], "0:00:01"),
    # The first stake is beyond the loss limit: no pass at all.
    ("Tied", dict(max_loss=0.5), [], [OPEN], [0], [100.0], "0:00:00"),
    ("Table Limit", dict(max_loss=0.3, base_unit=0.333), [], [SHUT], [0], [100.0], "0:00:00"),
]


@pytest.mark.parametrize("outcome, settings, spins, limits, xs, ys, total_time", OUTCOMES)
def test_each_outcome_is_stored_and_mailed(zorvik, host, monkeypatch, outcome, settings, spins,
                                           limits, xs, ys, total_time):
    monkeypatch.setenv("ZORVIK_FROM_ADDR", "desk@vendor.example")
    host.script("result_check", *SCAN, *spins)
    host.script("max_bets", *limits)
    s = {**SETTINGS, **settings}
    zorvik.Zorvik_Strategy(**s)
    final = ys[-1]
    assert stored(host) == [
        ("save_balance", (xs,), {}),
        ("save_balance", (ys,), {}),
        ("save_data", (["25/03/2024", "c", "Zorvik", s["base_unit"], 100.0, s["goal"], final, outcome,
                        total_time],), {}),
        ("send_email", ("c", "t", "me@example.org", outcome, "USD", s["base_unit"], 100.0, final,
                        s["goal"], total_time, "Zorvik"), {"from_addr": "desk@vendor.example"}),
    ]


def test_the_close_reports_unrounded_base_unit_and_rounded_settings(zorvik, host):
    play(zorvik, host, [], 0, base_unit=0.333, initial_balance=100.004, goal=10.005, max_loss=0.3)
    record = host.calls("save_data")[0].args[0]
    assert record[3:7] == [0.333, 100.0, 10.01, 100.0]  # 10.005 is stored just above 10.005
    mail = host.calls("send_email")[0].args
    assert (mail[5], mail[6], mail[8]) == (0.333, 100.0, 10.01)


def test_int_money_is_stored_and_mailed_as_int(zorvik, host):
    play(zorvik, host, [1], base_unit=1, initial_balance=100, goal=1, max_loss=50)
    record = host.calls("save_data")[0].args[0]
    mail = host.calls("send_email")[0].args
    balances = host.calls("save_balance")[1].args[0]
    assert [type(v) for v in (record[3], record[4], record[5], record[6])] == [int] * 4
    assert [type(v) for v in (mail[5], mail[6], mail[7], mail[8])] == [int] * 4
    assert balances == [100, 101] and {type(b) for b in balances} == {int}


def test_the_duration_is_truncated_to_whole_seconds(zorvik, host):
    clock = zorvik.time
    host.script("is_light", lambda c, t: setattr(clock, "now", clock.now + 59.9) or False)
    play(zorvik, host, [], 0, max_loss=0.5)
    assert host.calls("format_time")[0].args == (59,)


def window_calls(host):
    return [(c.name, c.args) for c in host.trace if c.name in ("LiveGraph", "update_graph", "keep_alive", "run")]


def test_the_window_follows_the_session_and_runs_last(zorvik, host):
    play(zorvik, host, [2, 4], liveStats=True)
    assert window_calls(host) == [
        ("LiveGraph", ("Live Stats", "Zorvik", "assets/Crandel_logo.ico", 100.0)),
        ("update_graph", ("Zorvik", [0], [100.0], 0)), ("keep_alive", ()),
        ("update_graph", ("Zorvik", [0, 1], [100.0, 99.0], 2.0)), ("keep_alive", ()),
        ("update_graph", ("Zorvik", [0, 1, 2], [100.0, 99.0, 97.0], 3.0)), ("keep_alive", ()),
        ("update_graph", ("Zorvik", [0, 1, 2, 3], [100.0, 99.0, 97.0, 94.0], 0)), ("keep_alive", ()),
        ("run", ()),
    ]
    assert host.names()[-1] == "run"
    # Every later update hands over the session's own two lists, which are the ones stored.
    updates = [raw for raw, c in zip(host.raw, host.trace) if c.name == "update_graph"][1:]
    saved = [raw[0] for raw, c in zip(host.raw, host.trace) if c.name == "save_balance"]
    assert all(u[1] is saved[0] and u[2] is saved[1] for u in updates)


def test_without_live_stats_no_window_is_made(zorvik, host):
    play(zorvik, host, [2, 4], liveStats=0)
    assert window_calls(host) == []
    assert host.names()[-1] == "send_email"


@pytest.mark.parametrize("environment, expected", [
    ("reports@casino.example", "reports@casino.example"),
    ("", None),
    (None, None),
])
def test_the_sender_address_comes_from_the_environment_or_the_build(zorvik, host, monkeypatch,
                                                                     environment, expected):
    if environment is None:
        monkeypatch.delenv("ZORVIK_FROM_ADDR", raising=False)
    else:
        monkeypatch.setenv("ZORVIK_FROM_ADDR", environment)
    play(zorvik, host, [], 0, max_loss=0.5)
    sender = host.calls("send_email")[0].kwargs["from_addr"]
    if expected is None:  # the address built in
        assert isinstance(sender, str) and "@" in sender
    else:
        assert sender == expected


# --- sessions ended by an exception ---------------------------------------------------------

@pytest.mark.parametrize("operation, answers_before", [
    ("is_light", ()),
    ("max_bets", (OPEN, OPEN)),                 # third pass
    ("can_I_bet", (True,) * 3),                 # after the first stake
    ("is_there_a_difference", ()),              # in the first scan
    ("find_best_combination", ()),
    ("click_at_base_unit", ()),
    ("click_on_red", ()),
    ("result_check", (*SCAN, 2)),               # the second spin's result
    ("format_time", ()),                        # in the close, before anything is stored
])
def test_a_host_failure_reaches_the_caller_unchanged_with_nothing_stored(zorvik, host, operation,
                                                                         answers_before):
    failure = ConnectionError("the casino page went away")
    host.script("result_check", *SCAN, 2)
    host.script("max_bets", *[OPEN] * 3, SHUT)
    host.script(operation, *answers_before, failure)
    with pytest.raises(ConnectionError) as raised:
        zorvik.Zorvik_Strategy(**SETTINGS)
    assert raised.value is failure
    assert host.names()[-1] == operation
    assert stored(host) == []


@pytest.mark.parametrize("operation, absent", [("save_data", "send_email"), ("send_email", "run")])
def test_a_failing_store_stops_the_close_there(zorvik, host, operation, absent):
    failure = OSError("disk full")
    host.script(operation, failure)
    with pytest.raises(OSError) as raised:
        play(zorvik, host, [], 0, max_loss=0.5, liveStats=True)
    assert raised.value is failure
    assert host.names()[-1] == operation
    assert absent not in host.names()
