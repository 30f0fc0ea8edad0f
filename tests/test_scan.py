"""scan_n_numbers: the waiting loop of the even bet, on both table variants."""
import pytest

C, T = "casino", "table"
STAKE = "Stake_us"


def scan(zorvik, casino=C, results=None, scan=False, last_option="", just_start=False):
    results = [] if results is None else results
    return zorvik.scan_n_numbers(casino, T, "USD", 50, 100, results, scan, last_option, "v1", just_start)


def calls(host):
    return [(c.name, c.args) for c in host.trace]


def touch_table(casino=C, chip=0.1):
    """The chip-and-undo of a pass without a bet on an ordinary casino."""
    return [
        ("get_base_units", (casino, T, "USD")),
        ("click_at_base_unit", (casino, T, "USD", chip, 50, 100, "v1")),
        ("click_on_black", (casino, T)),
        ("sleep", (0.1,)),
        ("click_at_undo", (casino, T, 50, 100)),
        ("bet_time_closed", (casino, T)),
    ]


def test_first_pass_on_an_ordinary_casino_fills_the_callers_list_in_place(zorvik, host):
    host.script("result_check", lambda c, t, i: {1: 2, 2: 4, 3: 6}[i])
    mine = []
    option, results = scan(zorvik, results=mine, just_start=True)
    assert (option, results) == ("red", [2, 4, 6])
    assert results is mine
    assert calls(host) == [
        ("save_last_results", (C, T)),
        ("can_I_bet", (C, T)),
        ("is_there_a_difference", (C, T)),
        ("result_check", (C, T, 1)),
        ("result_check", (C, T, 2)),
        ("result_check", (C, T, 3)),
    ]


@pytest.mark.parametrize("difference", [True, False])
def test_first_pass_on_stake_us_reads_one_result_into_a_new_list(zorvik, host, difference):
    host.script("is_there_a_difference", difference)
    host.script("result_check", 7)
    mine = [2, 4]
    option, results = scan(zorvik, casino=STAKE, results=mine, just_start=True)
    assert (option, results) == ("high", [7, 2, 4])
    assert results is not mine and mine == [2, 4]
    assert [c for c in calls(host) if c[0] == "result_check"] == [("result_check", (STAKE, T, 1))]
    saves = 2 if difference else 1
    assert len(host.calls("save_last_results")) == saves


def test_a_ready_list_returns_at_once_without_reading(zorvik, host):
    option, results = scan(zorvik, results=[19, 21, 23, 5], scan=True)
    assert (option, results) == ("black", [19, 21, 23, 5])
    assert host.names() == ["save_last_results", "can_I_bet", "is_there_a_difference"]


@pytest.mark.parametrize("last_option, expected", [("", "red"), ("red", "black"), ("black", "red")])
def test_an_empty_list_offers_every_option_but_the_last(zorvik, host, last_option, expected):
    option, results = scan(zorvik, results=[], scan=True, last_option=last_option)
    assert (option, results) == (expected, [])


def test_the_last_option_is_taken_out(zorvik, host):
    assert scan(zorvik, results=[2, 4, 6], scan=True, last_option="red") == ("odd", [2, 4, 6])


@pytest.mark.parametrize("scan_flag, reads", [(False, True), (0, True), (True, False), (1, False), (None, False)])
def test_the_scan_flag_decides_the_first_read(zorvik, host, scan_flag, reads):
    host.script("result_check", 1)
    option, results = scan(zorvik, results=[2, 4, 6], scan=scan_flag, last_option="red")
    if reads:  # 1, 2, 4 leaves only high
        assert (option, results) == ("high", [1, 2, 4, 6])
    else:
        assert (option, results) == ("odd", [2, 4, 6])
        assert not host.calls("result_check")


@pytest.mark.parametrize("just_start, filled", [(True, True), (1, True), (False, False), (0, False), (None, False)])
def test_just_start_counts_only_when_equal_to_true(zorvik, host, just_start, filled):
    host.script("result_check", 2)
    mine = []
    option, results = scan(zorvik, results=mine, scan=True, just_start=just_start)
    assert results is mine
    assert mine == ([2, 2, 2] if filled else [])


# With 2 and 29 among the newest three, only red qualifies; red was bet last.
ONLY_RED = [2, 29]


def test_an_ordinary_casino_touches_the_table_each_pass_without_a_bet(zorvik, host):
    host.script("result_check", 4, 31, 0, 0)
    host.script("get_base_units", [5, 1, 2])
    host.script("is_there_a_difference", False)  # ignored on an ordinary casino
    option, results = scan(zorvik, results=list(ONLY_RED), last_option="red")
    assert (option, results) == ("even", [0, 0, 31, 4, 2, 29])
    one_pass = [("can_I_bet", (C, T)), ("is_there_a_difference", (C, T)), ("result_check", (C, T, 1))]
    assert calls(host) == [("save_last_results", (C, T))] + (one_pass + touch_table(chip=1)) * 3 + one_pass


def test_stake_us_reads_only_on_a_difference_and_never_clicks(zorvik, host):
    host.script("is_there_a_difference", False, True, False, True)
    host.script("result_check", 4, 0)
    option, results = scan(zorvik, casino=STAKE, results=list(ONLY_RED), last_option="red")
    assert (option, results) == ("odd", [0, 4, 2, 29])
    pass_ = [("can_I_bet", (STAKE, T)), ("is_there_a_difference", (STAKE, T))]
    read = [("save_last_results", (STAKE, T)), ("result_check", (STAKE, T, 1))]
    closed = [("bet_time_closed", (STAKE, T))]
    assert calls(host) == (
        [("save_last_results", (STAKE, T))]
        + pass_ + closed          # no difference: nothing read
        + pass_ + read + closed   # 4: red still the only option
        + pass_ + closed
        + pass_ + read            # 0: red, odd and high qualify
    )


def test_a_host_failure_ends_the_scan_keeping_what_was_appended(zorvik, host):
    failure = RuntimeError("screen lost")
    host.script("result_check", 5, 9, failure)
    mine = []
    with pytest.raises(RuntimeError) as raised:
        scan(zorvik, results=mine, just_start=True)
    assert raised.value is failure
    assert mine == [5, 9]


def test_an_empty_base_unit_collection_fails_with_the_interpreters_error(zorvik, host):
    host.script("get_base_units", [])
    with pytest.raises(ValueError):
        scan(zorvik, results=list(ONLY_RED), scan=True, last_option="red")


def test_the_module_namespace_is_consulted_at_call_time(zorvik, host, monkeypatch):
    monkeypatch.setattr(zorvik, "check_even_bet_loss", lambda results: ["low", "even"])
    assert scan(zorvik, results=[36], scan=True, last_option="low") == ("even", [36])
