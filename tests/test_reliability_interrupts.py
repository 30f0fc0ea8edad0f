"""Native loops stop for signals as Python loops do: a handler that raises
(or Ctrl-C) ends them even when everything they call is a C function, where
the interpreter itself never gets a chance to run the handler. Each case runs
in a child with a time-out, so a loop that cannot be stopped fails one test
instead of hanging the run."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import INTERRUPTIBLE

if not hasattr(signal, "setitimer"):
    pytest.skip("needs signal.setitimer", allow_module_level=True)

# Host operations built from C callables only: `slice` answers truthy for any
# two or three arguments, `shortest` the shortest of its arguments, and
# `quiet` (print into a StringIO) None for any. print itself looks at signals,
# so it only answers operations made once.
PRELUDE = """
import functools, io, itertools, operator, signal, sys, time, types
from zorvik_host.recording import install_modules
install_modules()
import Zorvik

quiet = functools.partial(print, sep="", end="", file=io.StringIO())
shortest = functools.partial(min, key=len)
Zorvik.time = types.SimpleNamespace(time=time.time, sleep=abs)

class Stopped(Exception):
    pass

def stop(signum, frame):
    raise Stopped("by the handler")

signal.signal(signal.SIGALRM, stop)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    {call}
except Stopped as stopped:
    print("stopped:", stopped)
else:
    print("the loop ended on its own")
"""

# Each loop, kept going for ever by answers that never let it end.
CASES = {
    # "Stake_us" never reads a result while is_there_a_difference is falsy,
    # and only "high" qualifies on [1, 2, 3], which is the option bet last.
    "scan on Stake_us": """
Zorvik.Crandel = types.SimpleNamespace(save_last_results=operator.eq, can_I_bet=operator.eq,
    is_there_a_difference=operator.eq, bet_time_closed=operator.eq)
Zorvik.scan_n_numbers("Stake_us", "T", "EUR", 100, 100, [1, 2, 3], True, "high", "v", False)
""",
    "light wait": """
Zorvik.Crandel = types.SimpleNamespace(is_light=slice, mute=quiet, speak_message=quiet)
Zorvik.Zorvik_Strategy("C", "T", "EUR", 1, 100, 5, 10, None, "to", "v", False)
""",
    # The table never takes bets and betting never closes (the empty table is
    # the shortest argument); max_bets is casino + table, whose element 5 is
    # the limit.
    "spin cycle": """
Zorvik.Crandel = types.SimpleNamespace(is_light=shortest, max_bets=operator.add,
    can_I_bet=shortest, bet_time_closed=shortest)
Zorvik.Zorvik_Strategy((0, 0, 0, 0, 0, 1000), (), "EUR", 1, 100, 5, 10, None, "to", "v", False)
""",
    "results of zeros without end": """
Zorvik.get_opposite_columns(itertools.repeat(0))
""",
}


def run_case(body: str, timeout: float = 30) -> subprocess.CompletedProcess:
    call = textwrap.indent(body.strip(), "    ").lstrip()
    code = PRELUDE.replace("{call}", call)
    try:
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the loop did not stop for the signal")


@pytest.mark.parametrize("case", list(CASES))
def test_a_raising_signal_handler_stops_the_loop(case):
    child = run_case(CASES[case])
    assert child.returncode == 0, child.stderr
    assert child.stdout == "stopped: by the handler\n", child.stdout + child.stderr


def test_ctrl_c_stops_a_scan_of_c_host_operations():
    """The interpreter's own SIGINT handler, sent once the scan is under way:
    KeyboardInterrupt reaches the caller."""
    code = PRELUDE.split("class Stopped")[0] + textwrap.dedent("""
        print("scanning", flush=True)
    """) + CASES["scan on Stake_us"]
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=INTERRUPTIBLE)
    try:
        assert child.stdout.readline() == "scanning\n"
        time.sleep(0.1)
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("Ctrl-C did not stop the scan")
    assert child.returncode != 0 and "KeyboardInterrupt" in stderr, stderr


# `kill PID` is taken as Ctrl-C is: the session stops where it is waiting
# (inside the strategy's own loop), says so, and stores nothing.
STOPS = {"ctrl-c": (signal.SIGINT, 130, "zorvik: interrupted\n"),
         "sigterm": (signal.SIGTERM, 143, "zorvik: terminated\n")}


@pytest.mark.parametrize("signum, status, said", STOPS.values(), ids=STOPS.keys())
def test_a_signal_stops_a_session_as_ctrl_c_does(tmp_path, signum, status, said):
    child = subprocess.Popen([sys.executable, "-m", "zorvik_host", "play", "--data-dir", str(tmp_path),
                              "--speed", "1", "--no-window"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, preexec_fn=INTERRUPTIBLE)
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "zorvik.sqlite3").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)  # into the first spin's wait (25 s at this speed)
        child.send_signal(signum)
        _, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert (child.returncode, err) == (status, said)
    history = subprocess.run([sys.executable, "-m", "zorvik_host", "history", "--data-dir", str(tmp_path),
                              "--json"], capture_output=True, text=True)
    assert '"sessions": []' in history.stdout, history.stdout + history.stderr
