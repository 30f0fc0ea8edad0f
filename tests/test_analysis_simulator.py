"""Zorvik_Simulator against the pure-Python model: same answers, same draws."""

import random
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings as hypothesis_settings, strategies as st

import python_model as model
from python_model import from_seed


class Money(float):
    """A float subclass: arithmetic as float, but not a plain float."""


SETTINGS = {
    # plain ints and floats, kept in cents natively
    "ints": (1, 100, 10, 50),
    "ints above the small-int cache": (7, 1000, 100, 300),
    "floats": (0.5, 20, 5, 10),
    "tenths": (0.1, 10, 1.5, 3),
    "mixed": (1, 100.5, 10, 50.25),
    "odd floats": (2.5, 1000.75, 100.1, 300.3),
    "thirds": (0.333, 10, 3, 5),
    # stakes and returns that land on half cents
    "column returns at ties": (0.03, 1, 0.3, 0.5),
    "quarter stakes": (0.25, 5, 2, 3),
    "unit below a half cent tie": (0.015, 0.5, 0.2, 0.3),
    "unit at a half cent": (0.005, 0.2, 0.05, 0.1),
    "unit 0.045": (0.045, 1, 0.5, 0.5),
    # long runs: a third of them pass the point where a single run starts to
    # hold the generator's state
    "long runs": (0.01, 10, 5, 5),
    # bounds met before the first spin, and the mended unit rule
    "goal zero": (1, 100, 0, 50),
    "goal negative": (1, 100, -5, 50),
    "goal rounding to zero": (1, 100, 0.004, 50),
    "max loss below the unit": (1, 100, 10, 0.5),
    "one spin": (1, 100, 10, 1),
    "unit rounding to zero": (0.004, 1, 0.1, 0.5),
    "unit zero": (0, 10, 1, 5),
    "unit negative": (-1, 100, 10, 50),
    "unit rounding to minus zero": (-0.004, 1, 0.1, 0.5),
    "unit negative, goal zero": (-1, 100, 0, 50),
    # large amounts: doubles beyond exact cents, ints near the limit of doubles
    "at the limit of exact cents": (2.0**34, 2.0**35, 2.0**35, 2.0**35),
    "just past it": (2.0**34, 2.0**35 + 0.5, 2.0**35, 2.0**35),
    "large floats": (1e9, 1e11, 1e10, 5e10),
    "large odd floats": (1.5e10, 3.3e12, 4.4e11, 9.9e11),
    "large ints": (2**40, 2**45, 2**43, 2**44),
    "int unit, float balance beyond exact ints": (1, 2.0**54, 10, 50),
    # balances too large for the first stakes to move them: losses raise the
    # stake until one does
    "balance 2**48, cent unit": (0.01, 2**48, 0.1, 5),
    "float balance 2**54, unit 0.5": (0.5, 2.0**54, 10, 50),
    "int beyond the fast range": (1, 2**49 + 1, 10, 50),
    "int above 2**53": (1, 2**53 + 7, 10, 50),
    "huge ints": (2**60 + 1, 2**63 + 3, 2**61, 2**62),
    # other number types
    "fractions": (Fraction(1, 3), Fraction(100), Fraction(21, 2), Fraction(50)),
    "decimals": (Decimal("0.5"), Decimal("20"), Decimal("5.5"), Decimal("10")),
    "decimal unit, int rest": (Decimal("0.25"), 10, 2, 3),
    "bool unit": (True, 100, 10, 50),
    "float subclass": (Money(0.5), Money(20), 5, 10),
    # non-finite settings
    "goal nan": (1, 100, float("nan"), 50),
    "goal inf": (1, 100, float("inf"), 5),
    "balance inf": (1, float("inf"), 10, 50),
    "max loss -inf": (1, 100, 10, float("-inf")),
    "unit nan": (float("nan"), 100, 10, 50),
}


def several_runs(simulator, settings, runs=4):
    return [simulator(*settings) for _ in range(runs)]


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_same_answers_and_generator_state_as_python(zorvik, settings):
    for seed in range(5):
        expected = from_seed(seed, several_runs, model.Zorvik_Simulator, settings)
        assert from_seed(seed, several_runs, zorvik.Zorvik_Simulator, settings) == expected


@pytest.mark.parametrize("settings, answer", [
    ((1, 100, 0, 50), "yes"),
    ((1, 100, -0.001, 50), "yes"),
    ((1, 100, 10, 0.99), "no"),
    ((0.004, 100, 10, 50), "no"),
    ((-5, 100, 10, 50), "no"),
    ((0, 100, 0, 50), "yes"),
])
def test_runs_that_end_before_the_first_spin_draw_nothing(zorvik, settings, answer):
    random.seed(7)
    before = random.getstate()
    assert zorvik.Zorvik_Simulator(*settings) == answer
    assert random.getstate() == before


@pytest.mark.parametrize("index", [0, 1, 311, 623, 624])
@pytest.mark.parametrize("settings", [SETTINGS["long runs"], (0.01, 20, 10, 10)], ids=["long", "longer"])
def test_held_state_handed_back_from_anywhere_in_a_block(zorvik, settings, index):
    """The generator is handed back by drawing on or by a new state, whichever
    is cheaper; runs that start at any point of a block end in Python's state."""
    def runs_from(simulator):
        random.seed(3)
        version, words, gauss = random.getstate()
        random.setstate((version, words[:-1] + (index,), gauss))
        return several_runs(simulator, settings, 12), random.getstate()

    assert runs_from(zorvik.Zorvik_Simulator) == runs_from(model.Zorvik_Simulator)


class EndOfScript(Exception):
    pass


class ScriptedDraws:
    """Stands in for `random`: randint answers from a script, calls recorded."""

    def __init__(self, *numbers):
        self.numbers = list(numbers)
        self.calls = []

    def randint(self, a, b):
        self.calls.append((a, b))
        if not self.numbers:
            raise EndOfScript
        return self.numbers.pop(0)


def recording(function, calls):
    def recorded(*args):
        calls.append((function.__name__, args))
        return function(*args)
    return recorded


def test_worked_run(zorvik, monkeypatch):
    # Stakes 1, 2, 3, 4 on "low"; 10 wins short of 100, so 8 on the columns;
    # 11 (column 2) makes column 2 the heavy one at 12; 14 credits 24: 114.
    draws = ScriptedDraws(25, 30, 0, 10, 11, 14)
    calls = []
    monkeypatch.setattr(zorvik, "random", draws)
    monkeypatch.setattr(zorvik, "get_column", recording(zorvik.get_column, calls))
    monkeypatch.setattr(zorvik, "get_winning_columns", recording(zorvik.get_winning_columns, calls))
    assert zorvik.Zorvik_Simulator(1, 100, 10, 50) == "yes"
    assert draws.calls == [(0, 36)] * 6
    assert calls == [("get_winning_columns", (1, 2)), ("get_column", (11,)), ("get_column", (14,))]


@pytest.mark.parametrize("max_loss, numbers, answer", [
    (2, (25,), "no"),      # 99 after a loss: below 98 + 2, the run stops
    (2, (10,), "yes"),     # 101 after a win: the goal, met exactly, ends it
    (3, (25, 5), "yes"),   # 99 is exactly 97 + 2: one more stake is allowed
])
def test_bounds_are_tested_before_every_stake(zorvik, monkeypatch, max_loss, numbers, answer):
    draws = ScriptedDraws(*numbers)
    monkeypatch.setattr(zorvik, "random", draws)
    assert zorvik.Zorvik_Simulator(1, 100, 1, max_loss) == answer
    assert draws.numbers == [] and len(draws.calls) == len(numbers)


@pytest.mark.parametrize("numbers, columns_entered", [
    ((25, 30, 5), False),    # 99, 97, then 94 + 6 = 100: back at 100 is a recovery
    ((25, 30, 0, 10), True),  # 90 + 8 = 98, short of 100: on to the columns
])
def test_a_win_back_to_the_last_balance_recovers(zorvik, monkeypatch, numbers, columns_entered):
    calls = []
    monkeypatch.setattr(zorvik, "random", ScriptedDraws(*numbers))
    monkeypatch.setattr(zorvik, "get_winning_columns", recording(zorvik.get_winning_columns, calls))
    with pytest.raises(EndOfScript):
        zorvik.Zorvik_Simulator(1, 100, 10, 50)
    assert (calls == [("get_winning_columns", (1, 2))]) == columns_entered


def test_replaced_randint_of_the_random_module_is_honoured(zorvik, monkeypatch):
    draws = ScriptedDraws(25, 30, 0, 10, 11, 14)
    monkeypatch.setattr(random, "randint", draws.randint)
    assert zorvik.Zorvik_Simulator(1, 100, 10, 50) == "yes"
    assert len(draws.calls) == 6


@pytest.mark.parametrize("replace", ["random instance", "subclass generator", "column functions"])
def test_replacements_are_called_as_python_calls_them(zorvik, monkeypatch, replace):
    """With something replaced, every call it gets matches the model's."""
    settings = (0.5, 20, 5, 10)

    def play(namespace, simulator):
        calls = []
        if replace == "random instance":
            monkeypatch.setattr(namespace, "random", random.Random(11))
        elif replace == "subclass generator":
            class Loaded(random.Random):
                def randint(self, a, b):
                    calls.append((a, b))
                    return super().randint(a, b)
            monkeypatch.setattr(namespace, "random", Loaded(12))
        else:
            monkeypatch.setattr(namespace, "get_column", recording(zorvik.get_column, calls))
            monkeypatch.setattr(namespace, "get_winning_columns",
                                recording(zorvik.get_winning_columns, calls))
        result = from_seed(3, several_runs, simulator, settings, 6)
        monkeypatch.undo()
        return result, calls

    assert play(zorvik, zorvik.Zorvik_Simulator) == play(model, model.Zorvik_Simulator)


def test_odd_column_answers_follow_python_semantics(zorvik, monkeypatch):
    """Whatever the column functions return is used as Python would use it."""
    def play(namespace, simulator):
        monkeypatch.setattr(namespace, "get_winning_columns", lambda c1, c2: range(1, 30))
        monkeypatch.setattr(namespace, "get_column", lambda r: 2.0 if r % 2 else "3")
        result = from_seed(5, several_runs, simulator, (1, 100, 10, 50), 8)
        monkeypatch.undo()
        return result

    assert play(zorvik, zorvik.Zorvik_Simulator) == play(model, model.Zorvik_Simulator)


@pytest.mark.parametrize("settings", [
    ("1", 100, 10, 50),
    (1, None, 10, 50),
    (1, 100, [10], 50),
    (1, 100, 10, "50"),
    (Decimal("0.5"), 20.0, 5, 10),   # Decimal + float fails at the first bound test
])
def test_unsuitable_settings_raise_pythons_error_and_draw_nothing(zorvik, settings):
    with pytest.raises(Exception) as expected:
        from_seed(1, model.Zorvik_Simulator, *settings)
    random.seed(1)
    before = random.getstate()
    with pytest.raises(type(expected.value)) as raised:
        zorvik.Zorvik_Simulator(*settings)
    assert str(raised.value) == str(expected.value)
    assert random.getstate() == before


def test_an_exception_in_a_replacement_ends_the_run(zorvik, monkeypatch):
    def broken(result):
        raise LookupError("no column today")

    monkeypatch.setattr(zorvik, "get_column", broken)
    # 0, 0, 0 lose 1 + 2 + 3; 1 wins 8 short of 100; 11 wins in the columns
    monkeypatch.setattr(zorvik, "random", ScriptedDraws(0, 0, 0, 1, 11))
    with pytest.raises(LookupError, match="no column today"):
        zorvik.Zorvik_Simulator(1, 100, 10, 50)


def test_arguments_bind_by_keyword(zorvik):
    by_position = from_seed(2, zorvik.Zorvik_Simulator, 0.5, 20, 5, 10)
    by_keyword = from_seed(2, lambda: zorvik.Zorvik_Simulator(max_loss=10, goal=5, base_unit=0.5,
                                                              initial_balance=20))
    assert by_keyword == by_position


def test_a_signal_handler_can_interrupt_a_long_run(zorvik):
    import signal
    if not hasattr(signal, "setitimer"):
        pytest.skip("needs setitimer")

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(Stop):
            # A unit of one cent against a range of millions: hours of spins.
            zorvik.Zorvik_Percentage(0.01, 10**6, 10**6, 10**6, None, True)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert 0 <= random.getstate()[1][-1] <= 624
    random.random()  # the generator is usable


def test_model_and_module_agree_after_many_seeds(zorvik):
    """A broad sweep of one common setting, 200 runs in a row."""
    settings = (1, 100, 10, 50)
    expected = from_seed(99, several_runs, model.Zorvik_Simulator, settings, 200)
    assert from_seed(99, several_runs, zorvik.Zorvik_Simulator, settings, 200) == expected


@pytest.mark.parametrize("where", ["class _randbelow", "class randrange", "base getrandbits",
                                   "instance getrandbits"])
def test_draw_path_replaced_below_randint_is_followed(zorvik, monkeypatch, where):
    """randint(0, 36) goes through randrange, _randbelow and getrandbits."""
    original_below = random.Random._randbelow

    def play(simulator):
        if where == "class _randbelow":
            monkeypatch.setattr(random.Random, "_randbelow", lambda self, n: (original_below(self, n) + 5) % n)
        elif where == "class randrange":
            monkeypatch.setattr(random.Random, "randrange", lambda self, a, b: a + original_below(self, b - a) // 2)
        elif where == "base getrandbits":
            getrandbits = random.Random.getrandbits
            monkeypatch.setattr(random.Random.__mro__[1], "getrandbits", lambda self, k: getrandbits(self, k) ^ 1)
        else:
            getrandbits = random._inst.getrandbits
            monkeypatch.setattr(random._inst, "getrandbits", lambda k: getrandbits(k) >> 1, raising=False)
        result = from_seed(13, several_runs, simulator, (1, 100, 10, 50), 6)
        monkeypatch.undo()
        return result

    assert play(zorvik.Zorvik_Simulator) == play(model.Zorvik_Simulator)
    # once put back, native draws again give Python's answers
    assert from_seed(1, several_runs, zorvik.Zorvik_Simulator, (1, 100, 10, 50)) == \
        from_seed(1, several_runs, model.Zorvik_Simulator, (1, 100, 10, 50))


cents = st.integers(1, 10**6).map(lambda c: c / 100)
amount = st.one_of(cents, st.floats(0.001, 1e4), st.integers(1, 10**4))


@hypothesis_settings(max_examples=300, deadline=None,
                     suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(unit=amount, balance=amount, goal_units=st.floats(-1, 30), loss_units=st.floats(0, 40),
       seed=st.integers(0, 2**32 - 1))
def test_random_settings_match_python(zorvik, unit, balance, goal_units, loss_units, seed):
    """Arbitrary amounts, with goal and max loss a few units wide so runs stay short."""
    settings = (unit, balance, goal_units * unit, loss_units * unit)
    expected = from_seed(seed, several_runs, model.Zorvik_Simulator, settings, 3)
    assert from_seed(seed, several_runs, zorvik.Zorvik_Simulator, settings, 3) == expected
