"""Deep re-entry: a host callback (or a stand-in for one of the module's own
functions) that calls the module again, level after level, ends in
RecursionError at the interpreter's limit, never in a crash, also on a thread
with a 1 MiB stack (a common default for threads, and for some hosts' main
thread). The callbacks are C callables (functools.partial of the module's
functions), which put the least of Python's own bookkeeping between two levels
and so the most native frames on the stack; one case goes through a Python
function. Each case runs in a child process with a time-out.

The sanitizer build's frames are about three times larger (redzones around
every local whose address is taken), so it cannot go as deep on 1 MiB: there
the threads get 4 MiB."""

from __future__ import annotations

import subprocess
import sys

import pytest

from reliability_support import SANITIZED
from signatures import PARAMETERS

STACK = (4 if SANITIZED else 1) << 20

CHILD = """
import functools, io, sys, threading, types
from zorvik_host.recording import RecordingHost, install_modules, recording_live_graph
install_modules()
import Zorvik

name, operation, given, form = {case!r}
VALUES = dict(casino="C", table="T", currency="EUR", base_unit=1, initial_balance=100, goal=2,
              max_loss=3, number=None, to_addr="to", version="v", liveStats=False,
              balance=100, results=[1, 2, 3], scan=True, last_option="", just_start=False,
              option="red", username="u", already_checked=True)
params = {params!r}
{setup}
function = getattr(Zorvik, name)
if form == "leading":   # the callback's own arguments fill the last parameters
    again = functools.partial(function, *[VALUES[p] for p in params[:len(params) - given]])
elif form == "keywords":
    again = functools.partial(function, **{{p: VALUES[p] for p in params[given:]}})
else:                   # a Python function in between
    def again(*args):
        return function(*[VALUES[p] for p in params])

levels = io.StringIO()  # one mark per level entered, made by C callables only
host = RecordingHost()
host.save_last_results = functools.partial(print, file=levels)
Zorvik.time = types.SimpleNamespace(time=functools.partial(levels.write, "\\n"), sleep=abs)
Zorvik.Live_Graph = recording_live_graph(host)
if operation.startswith("Zorvik."):
    setattr(Zorvik, operation[len("Zorvik."):], again)
else:
    setattr(host, operation, again)
Zorvik.Crandel = host

outcome = []
def run():
    try:
        function(*[VALUES[p] for p in params])
    except RecursionError as error:
        outcome.append(f"RecursionError: {{error}}")
    except BaseException as error:
        outcome.append(f"{{type(error).__name__}}: {{error}}")
threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome[0] if outcome else "nothing raised")
print(levels.getvalue().count("\\n"))
"""

# (function, where it is called again, how many arguments that call passes,
#  how the callback fills the rest)
CASES = [
    ("Zorvik_Strategy", "is_light", 2, "leading"),                  # the light wait
    ("Zorvik_Strategy", "can_I_bet", 3, "leading"),                 # the spin cycle
    ("Zorvik_Strategy", "result_check", 3, "leading"),              # reading a result
    ("Zorvik_Strategy", "click_on_red", 2, "leading"),              # through place_bet_on
    ("Zorvik_Strategy", "Zorvik.get_winning_even", 1, "leading"),   # a module function
    ("Zorvik_Strategy", "save_balance", 1, "leading"),              # the close
    ("Zorvik_Strategy", "Zorvik.get_opposite_columns", 1, "leading"),  # the settlement
    ("Zorvik_Strategy", "is_light", 2, "python"),
    ("scan_n_numbers", "can_I_bet", 2, "leading"),
    ("scan_n_numbers", "Zorvik.check_even_bet_loss", 1, "leading"),
    ("place_bet_on", "click_on_red", 2, "keywords"),
    ("Zorvik_Optimal_Base_Unit", "get_base_units", 3, "leading"),
    ("Zorvik_Percentage", "Zorvik.Zorvik_Simulator", 4, "leading"),
]
MARKING_LEVELS = ("Zorvik_Strategy", "scan_n_numbers")  # they call time.time or save_last_results

# The settlement asks for columns after an even-money win short of recovery:
# three losses on "low", then a win, in every session.
SETUP = {
    "Zorvik.get_opposite_columns": """
import itertools
spins = itertools.cycle([20, 20, 20, 5])
VALUES.update(goal=50, max_loss=50)
RecordingHost.result_check = lambda self, *args: next(spins)
Zorvik.scan_n_numbers = lambda *args: ("low", [1])
""",
}


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]} from {c[1]}, {c[3]}" for c in CASES])
def test_deep_reentry_ends_in_recursion_error(case):
    code = CHILD.format(case=case, params=PARAMETERS[case[0]], stack=STACK,
                        setup=SETUP.get(case[1], ""))
    try:
        child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                               timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the re-entry did not end")
    assert child.returncode == 0, f"the child died ({child.returncode}):\n{child.stderr[-3000:]}"
    outcome, levels = child.stdout.splitlines()[-2:]  # after any waiting messages
    assert outcome.startswith("RecursionError: maximum recursion depth exceeded"), outcome
    if case[0] in MARKING_LEVELS:
        assert int(levels) >= 150, f"only {levels} levels: the re-entry path was not taken"
