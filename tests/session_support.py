"""What the live session's tests share: the settings of a long session, the
table limits, the first scan's results, a scripted session, and views of the
recorded trace (passes, what each pass laid, the stored balance curve)."""
import datetime

SETTINGS = dict(casino="c", table="t", currency="USD", base_unit=1.0, initial_balance=100.0,
                goal=1000.0, max_loss=1000.0, number=None, to_addr="me@example.org", version="v",
                liveStats=False)
OPEN = [0, 0, 0, 0, 0, 1000]  # max_bets: index 5 is the limit for half the stake
SHUT = [0, 0, 0, 0, 0, 0]
# The first scan reads 2, 4, 6 (all black, even, low): red is the first option.
SCAN = [2, 4, 6]
FIELDS = {"click_on_red": "red", "click_on_black": "black", "click_on_even": "even",
          "click_on_odd": "odd", "click_on_second_half": "high", "click_on_first_half": "low"}
STORES = ("save_balance", "save_data", "send_email")


def play(zorvik, host, spins, passes=None, **overrides):
    """A session that reads SCAN then `spins`, and stops after `passes` passes
    (one more than the spins by default) on the table limit."""
    passes = len(spins) + 1 if passes is None else passes
    host.script("result_check", *SCAN, *spins)
    host.script("max_bets", *[OPEN] * passes, SHUT)
    zorvik.Zorvik_Strategy(**{**SETTINGS, **overrides})


def passes(host):
    """The trace cut into passes of the spin cycle (each starts at its stop test)."""
    cut = []
    for call in host.trace:
        if call.name == "max_bets":
            cut.append([])
        if cut:
            cut[-1].append((call.name, call.args))
    return cut


def lays(host):
    """Per pass, where the stake went: (field or column, chip value) per chip, or "repeat"."""
    laid = []
    for one_pass in passes(host):
        chips, chip = [], None
        for name, args in one_pass:
            if name == "click_at_base_unit":
                chip = args[3]
            elif name in FIELDS:
                chips.append((FIELDS[name], chip))
            elif name == "click_on_column":
                chips.append((args[2], chip))
            elif name == "click_at_repeat":
                chips.append("repeat")
        laid.append(chips)
    return [chips for chips in laid if chips]


def curve(host):
    """The balance curve the close stored: (spins, balances)."""
    spins, balances = (c.args[0] for c in host.calls("save_balance"))
    return spins, balances


def stored(host):
    """What the close stored and mailed, in order."""
    return [(c.name, c.args, c.kwargs) for c in host.trace if c.name in STORES]


class March25:
    """Stands in for the datetime class: today is 25 March 2024."""

    @staticmethod
    def now():
        return datetime.datetime(2024, 3, 25, 21, 30)
