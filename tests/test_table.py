"""The virtual table on its own: wheel, betting windows, payouts, limits, ledger."""

import random

import pytest

from zorvik_host.chips import to_cents
from zorvik_host.clock import VirtualClock
from zorvik_host.host import OPERATIONS
from zorvik_host.recording import RecordingHost
from zorvik_host.table import TableConfig, TableError, VirtualTable, crandel_module
from zorvik_host.wheel import BLACK, FIELDS, RED, Wheel

C, T, CUR = "Virtual Casino", "Roulette 1", "USD"


class ScriptedWheel:
    """Lands on the given numbers in turn."""

    def __init__(self, *numbers):
        self.numbers = list(numbers)

    def spin(self):
        return self.numbers.pop(0)


def make_table(*numbers, history=(5, 17, 30), bankroll=100, **config):
    """A table whose board shows `history` (newest first) and whose wheel then lands on `numbers`."""
    shown = list(history)
    wheel = ScriptedWheel(*reversed(shown), *numbers)  # the board is filled newest last
    cfg = TableConfig(bankroll=bankroll, history=len(shown), **config)
    table = VirtualTable(cfg, VirtualClock(start=0.0), wheel=wheel)
    assert table.results == shown
    return table


def lay(table, field_name, chip, count=1):
    table.click_at_base_unit(C, T, CUR, chip, 0, 0, "v")
    click = {"column_1": lambda: table.click_on_column(C, T, 1),
             "column_2": lambda: table.click_on_column(C, T, 2),
             "column_3": lambda: table.click_on_column(C, T, 3)}.get(
        field_name, lambda: getattr(table, f"click_on_{field_name}")(C, T))
    for _ in range(count):
        click()


# -- payouts --------------------------------------------------------------------

@pytest.mark.parametrize("field_name, number, returned", [
    ("red", 1, 10), ("red", 2, 0), ("red", 0, 0),
    ("black", 2, 10), ("black", 36, 0),
    ("even", 36, 10), ("even", 0, 0), ("even", 35, 0),
    ("odd", 35, 10), ("odd", 0, 0),
    ("first_half", 18, 10), ("first_half", 19, 0), ("first_half", 0, 0),
    ("second_half", 19, 10), ("second_half", 18, 0),
    ("column_1", 34, 15), ("column_1", 35, 0), ("column_1", 0, 0),
    ("column_2", 35, 15), ("column_3", 36, 15), ("column_3", 0, 0),
])
def test_a_chip_of_5_returns_its_true_payout(field_name, number, returned):
    table = make_table(number)
    table.can_I_bet(C, T)
    lay(table, field_name, 5)
    table.bet_time_closed(C, T)
    assert table.ledger.paid_cents == returned * 100
    assert table.ledger.balance_cents == (100 - 5 + returned) * 100


def test_fields_cover_the_wheel_as_a_single_zero_layout():
    assert RED | BLACK == set(range(1, 37)) and not RED & BLACK
    for a, b in [("red", "black"), ("even", "odd"), ("first_half", "second_half")]:
        assert FIELDS[a].numbers | FIELDS[b].numbers == set(range(1, 37))
    assert set().union(*(FIELDS[f"column_{i}"].numbers for i in (1, 2, 3))) == set(range(1, 37))
    assert not any(f.wins(0) for f in FIELDS.values())


def test_ledger_follows_laid_undone_repeated_and_paid_money():
    table = make_table(7, 3, 0)  # 7: red, column 1; 3: red, column 3; 0: nothing
    table.can_I_bet(C, T)
    lay(table, "red", 1, count=3)
    lay(table, "column_1", 5)
    table.click_at_undo(C, T, 0, 0)  # takes the 5 off column 1
    lay(table, "column_1", 0.5, count=2)
    table.bet_time_closed(C, T)  # 7: red pays 6, column 1 pays 3
    assert table.ledger.balance_cents == 10000 - 400 + 600 + 300
    table.can_I_bet(C, T)
    table.click_at_repeat(C, T, 0, "v")  # the same 4 again
    assert table.bets_on("red") == 300 and table.bets_on("column_1") == 100
    table.bet_time_closed(C, T)  # 3: red pays 6
    table.can_I_bet(C, T)
    lay(table, "black", 25)
    table.bet_time_closed(C, T)  # 0
    ledger = table.ledger
    assert (ledger.laid_cents, ledger.undone_cents, ledger.paid_cents) == (900 + 400 + 2500, 500, 1500)
    assert ledger.balance_cents == 10000 - 400 + 900 - 400 + 600 - 2500
    assert ledger.exact
    assert [s.result for s in table.spins] == [7, 3, 0]


def test_the_stake_on_the_layout_is_what_the_ledger_holds_back_until_the_spin():
    table = make_table(7, 0)
    table.can_I_bet(C, T)
    assert table.ledger.laid_for(table.spin_number) == 0
    lay(table, "red", 1, count=3)
    lay(table, "column_1", 5)
    table.click_at_undo(C, T, 0, 0)  # the 5 comes back
    ledger = table.ledger
    assert ledger.laid_for(table.spin_number) == 300
    assert ledger.balance_cents + ledger.laid_for(table.spin_number) == 10000
    table.bet_time_closed(C, T)  # 7: red pays 6; nothing lies on the layout for the next spin
    assert ledger.laid_for(table.spin_number) == 0
    table.can_I_bet(C, T)
    table.click_at_repeat(C, T, 0, "v")
    assert ledger.laid_for(table.spin_number) == 300
    assert ledger.balance_cents + ledger.laid_for(table.spin_number) == 10300


def test_undo_outside_a_window_or_on_an_empty_layout_does_nothing():
    table = make_table(1)
    table.click_at_undo(C, T, 0, 0)
    table.can_I_bet(C, T)
    table.click_at_undo(C, T, 0, 0)
    assert table.ledger.entries == []


# -- betting windows ----------------------------------------------------------------

def test_a_round_opens_closes_spins_and_shows_its_result_on_the_next_opening():
    table = make_table(22, 8, history=(5, 17, 30), betting_seconds=15, spin_seconds=10)
    clock = table.clock
    assert table.result_check(C, T, 1) == 5
    assert table.can_I_bet(C, T, "red") is True and table.betting_open
    clock.sleep(3)
    assert table.bet_time_closed(C, T, "red") is True
    assert clock.time() == 15  # waited out the window
    assert not table.betting_open
    assert table.result_check(C, T, 1) == 5  # the ball is still rolling
    assert table.can_I_bet(C, T) is True
    assert clock.time() == 25
    assert [table.result_check(C, T, i) for i in (1, 2, 3, 4)] == [22, 5, 17, 30]
    assert table.can_I_bet(C, T) is True and clock.time() == 25  # an open window answers at once
    assert table.bet_time_closed(C, T) and table.bet_time_closed(C, T)  # closing twice spins once
    assert [s.result for s in table.spins] == [22, 8]


def test_a_window_closes_by_itself_and_later_chips_are_refused():
    table = make_table(9, betting_seconds=15)
    table.can_I_bet(C, T)
    table.clock.sleep(15)
    lay(table, "red", 1)
    assert table.ledger.laid_cents == 0
    assert [r.reason for r in table.ledger.refusals] == ["betting is closed"]
    assert [s.result for s in table.spins] == [9]


def test_chips_before_the_first_window_are_refused():
    table = make_table()
    lay(table, "black", 1)
    assert table.ledger.laid_cents == 0 and len(table.ledger.refusals) == 1
    assert not table.ledger.exact


def test_the_difference_is_a_new_result_since_the_last_save():
    table = make_table(4, 4)
    table.save_last_results(C, T)
    table.can_I_bet(C, T)
    assert not table.is_there_a_difference(C, T)
    table.bet_time_closed(C, T)
    assert not table.is_there_a_difference(C, T)  # spun, not shown yet
    table.can_I_bet(C, T)
    assert table.is_there_a_difference(C, T)
    table.save_last_results(C, T)
    table.bet_time_closed(C, T)
    table.can_I_bet(C, T)  # the same number again is still a new result
    assert table.is_there_a_difference(C, T)


@pytest.mark.parametrize("index", [0, 4, -1, 1.5, "1", None])
def test_result_check_outside_the_board_is_an_error(index):
    table = make_table()
    with pytest.raises(TableError):
        table.result_check(C, T, index)


# -- limits, chips, the table's identity -------------------------------------------

def test_max_bets_has_the_column_limit_at_index_5_and_the_table_enforces_it():
    table = make_table(1, limits=(100, 200, 300, 400, 600, 10, 20))
    assert table.max_bets(C, T)[5] == 10
    table.can_I_bet(C, T)
    lay(table, "column_1", 5, count=3)
    lay(table, "red", 5, count=5)
    assert table.bets_on("column_1") == 1000 and table.bets_on("red") == 2000
    assert [r.reason for r in table.ledger.refusals] == ["over the table limit of 10.00",
                                                         "over the table limit of 20.00"]


def test_a_chip_beyond_the_money_at_the_table_is_refused():
    table = make_table(1, bankroll=6)
    table.can_I_bet(C, T)
    lay(table, "red", 5, count=2)
    assert table.ledger.laid_cents == 500
    assert table.ledger.refusals[0].reason == "not enough money at the table"



@pytest.mark.parametrize("seed", range(6))
def test_limits_hold_against_the_chips_on_the_layout_through_undo_repeat_and_spins(seed):
    """Random clicks, checked against a plain list of the chips lying on the layout:
    what each field holds, which chip the limit refuses, and the money it all moves."""
    rng = random.Random(seed)
    limits = (100, 200, 300, 400, 600, 3, 6)  # columns 3, even money 6: reached often
    numbers = [rng.randrange(37) for _ in range(40)]
    table = make_table(*numbers, bankroll=1_000_000, chips=(0.01, 0.5, 1, 2), limits=limits)
    fields = ["red", "odd", "second_half", "column_1", "column_3"]
    layout, last, refused = [], [], 0
    laid = undone = paid = 0
    table.can_I_bet(C, T)
    for _ in range(600):
        action = rng.random()
        if action < 0.03:
            table.bet_time_closed(C, T)
            number = numbers.pop(0)
            paid += sum(c * (FIELDS[f].odds + 1) for f, c in layout if FIELDS[f].wins(number))
            layout, last = [], layout
            table.can_I_bet(C, T)
            continue
        if action < 0.13:
            table.click_at_undo(C, T, 0, 0)
            if layout:
                undone += layout.pop()[1]
            continue
        if action < 0.16:
            table.click_at_repeat(C, T, 0, "v")
            laying = list(last)
        else:
            field_name, chip = rng.choice(fields), rng.choice((0.01, 0.5, 1, 2))
            lay(table, field_name, chip)
            laying = [(field_name, to_cents(chip))]
        for field_name, cents in laying:
            limit = 100 * limits[FIELDS[field_name].limit_index]
            if sum(c for f, c in layout if f == field_name) + cents > limit:
                refused += 1
            else:
                layout.append((field_name, cents))
                laid += cents
        for field_name in fields:
            assert table.bets_on(field_name) == sum(c for f, c in layout if f == field_name)
    ledger = table.ledger
    assert len(ledger.refusals) == refused > 0
    assert (ledger.laid_cents, ledger.undone_cents, ledger.paid_cents) == (laid, undone, paid) and paid > 0

@pytest.mark.parametrize("call", [
    lambda t: t.click_at_base_unit(C, T, CUR, 2, 0, 0, "v"),  # no such chip
    lambda t: t.click_at_base_unit(C, T, CUR, "1", 0, 0, "v"),
    lambda t: t.get_base_units(C, T, "EUR"),
    lambda t: t.can_I_bet("Other Casino", T),
    lambda t: t.max_bets(C, "Roulette 2"),
    lambda t: t.click_on_column(C, T, 4),
    lambda t: t.click_on_column(C, T, True),
    lambda t: t.save_data(["only", "three", "items"]),
], ids=["chip", "chip-text", "currency", "casino", "table", "column", "column-bool", "record"])
def test_requests_the_table_cannot_carry_out_are_errors(call):
    with pytest.raises(TableError):
        call(make_table())


def test_a_chip_value_is_matched_to_the_cent_and_the_smallest_chip_starts_selected():
    table = make_table(1)
    table.can_I_bet(C, T)
    table.click_on_red(C, T)
    table.click_at_base_unit(C, T, CUR, 0.5000000001, 0, 0, "v")
    table.click_on_red(C, T)
    assert table.bets_on("red") == 10 + 50


@pytest.mark.parametrize("config, message", [
    (dict(currency="XYZ"), "no chips for currency"),
    (dict(light=(True,)), "light script must end"),
    (dict(chips=(1, 1.0)), "distinct"),
    (dict(chips=(0.001,)), "at least one cent"),
    (dict(chips=("a",)), "amounts of money"),
    (dict(limits=(1, 2, 3)), "limits need 7"),
    (dict(history=2), "at least three"),
])
def test_configurations_that_cannot_make_a_table(config, message):
    with pytest.raises(TableError, match=message):
        TableConfig(**config)


# -- the wheel ---------------------------------------------------------------------

def test_the_wheel_has_its_own_generator():
    random.seed(123)
    state = random.getstate()
    wheel, twin = Wheel(seed=5), Wheel(seed=5)
    spins = [wheel.spin() for _ in range(500)]
    assert random.getstate() == state  # the strategy's shared generator is untouched
    assert spins == [twin.spin() for _ in range(500)]
    random.seed(5)
    assert spins[:20] != [random.randrange(37) for _ in range(20)]  # not the shared stream
    assert set(spins) == set(range(37))


def test_the_same_seed_gives_the_same_table():
    a = VirtualTable(TableConfig(seed=42), VirtualClock(start=0.0))
    b = VirtualTable(TableConfig(seed=42), VirtualClock(start=0.0))
    assert a.results == b.results
    assert a.results != VirtualTable(TableConfig(seed=43), VirtualClock(start=0.0)).results


# -- the other host operations -----------------------------------------------------

def test_light_script_mute_and_spoken_message():
    heard = []
    table = VirtualTable(TableConfig(light=(True, True, False)), VirtualClock(), say=heard.append)
    assert [bool(table.is_light(C, T)) for _ in range(5)] == [True, True, False, False, False]
    table.mute(C, T)
    table.speak_message()
    assert table.muted and heard == table.spoken == [table.config.speech]


@pytest.mark.parametrize("seconds, shown", [
    (0, "0:00:00"), (59, "0:00:59"), (61, "0:01:01"), (3600, "1:00:00"), (36_000 + 61, "10:01:01"),
])
def test_format_time(seconds, shown):
    # The host's one format, whichever stand-in answers.
    assert make_table().format_time(seconds) == RecordingHost().format_time(seconds) == shown


@pytest.mark.parametrize("seconds", [-1, 1.5, "60", None])
def test_format_time_wants_whole_nonnegative_seconds(seconds):
    with pytest.raises(TableError):
        make_table().format_time(seconds)


def test_the_crandel_module_offers_every_host_operation():
    table = make_table()
    module = crandel_module(table)
    assert module.__name__ == "Crandel"
    for name in OPERATIONS:
        assert getattr(module, name).__self__ is table


@pytest.mark.parametrize("stand_in", ["virtual table", "recording fake"])
def test_each_stand_in_offers_the_host_operations_and_no_other(stand_in):
    crandel = crandel_module(make_table()) if stand_in == "virtual table" else RecordingHost()
    for name in OPERATIONS:
        assert callable(getattr(crandel, name))
    with pytest.raises(AttributeError):
        crandel.click_on_zero
