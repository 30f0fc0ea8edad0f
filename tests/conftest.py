import os
import signal
import subprocess
import sys
import textwrap

import pytest
from hypothesis import settings

# CI runs the property tests on a fixed sequence of examples, so a run can be
# repeated exactly; local runs keep exploring new ones.
settings.register_profile("ci", derandomize=True, print_blob=True)
if os.environ.get("CI"):
    settings.load_profile("ci")

from zorvik_host.recording import RecordingHost, RecordingClock, install_modules, recording_live_graph

install_modules()
import Zorvik  # noqa: E402  (needs the fake host modules registered first)

import installation  # noqa: E402
from zorvik_host.wheel import RED  # noqa: E402


def pytest_report_header(config):
    return f"testing {installation.describe()}"


def pytest_configure(config):
    # Set by tools/test-wheel: the run must test the installed wheel, not the tree.
    if os.environ.get("ZORVIK_EXPECT_INSTALLED") == "1":
        problems = installation.problems_with_installed_imports()
        if problems:
            raise pytest.UsageError("not testing the installed package:\n  " + "\n  ".join(problems))


@pytest.fixture
def host(monkeypatch):
    """A fresh recording host, live window and virtual clock in Zorvik's namespace."""
    fake = RecordingHost()
    monkeypatch.setattr(Zorvik, "Crandel", fake)
    monkeypatch.setattr(Zorvik, "Live_Graph", recording_live_graph(fake))
    monkeypatch.setattr(Zorvik, "time", RecordingClock(host=fake))
    return fake


@pytest.fixture
def zorvik():
    return Zorvik


def sigint_as_at_a_terminal() -> None:
    """A child's SIGINT set as a terminal's shell sets it (`preexec_fn` of the processes a
    test sends Ctrl-C): a suite started with SIGINT ignored (`make test &` from a script)
    would pass that on, and an interpreter started so never raises KeyboardInterrupt."""
    if hasattr(signal, "SIGINT"):
        signal.signal(signal.SIGINT, signal.SIG_DFL)


# What to pass as `preexec_fn` (which only POSIX has).
INTERRUPTIBLE = sigint_as_at_a_terminal if os.name == "posix" else None


FAKE_HOST_PRELUDE = "from zorvik_host.recording import install_modules; install_modules()\n"


def run_python(code: str, *, fake_host=False, cwd=None, env=None, check=True) -> subprocess.CompletedProcess:
    """Run `code` (dedented) in a fresh interpreter; return the finished process.

    With `fake_host`, recording `Crandel` and `Live_Graph` modules are registered first.
    """
    if code.startswith(FAKE_HOST_PRELUDE):
        code, fake_host = code[len(FAKE_HOST_PRELUDE):], True
    code = textwrap.dedent(code)
    if fake_host:
        code = FAKE_HOST_PRELUDE + code
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True, text=True, cwd=cwd, env=full_env, timeout=120,
        preexec_fn=INTERRUPTIBLE,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


# -- the zorvik command -------------------------------------------------------------------

def run_cli(capsys, *argv):
    """(exit status, stdout, stderr) of one in-process run of `zorvik ARGV`."""
    from zorvik_host.cli import main
    try:
        status = main(list(argv))
    except SystemExit as exc:  # argparse's usage errors and --help
        status = exc.code
    out, err = capsys.readouterr()
    return status, out, err


SUPPORT = "support@zorvik.example"


def scripted_strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss, number,
                      to_addr, version, liveStats):
    """Five spins of one base unit on red through the host, then the report: enough
    to drive the command's plumbing without the real strategy."""
    host, clock = Zorvik.Crandel, Zorvik.time
    start = clock.time()
    window = None
    if liveStats:
        window = Zorvik.Live_Graph.LiveGraph("Live Stats", "Zorvik", "assets/Crandel_logo.ico",
                                             initial_balance)
    balance, spins, balances = initial_balance, [], []
    for spin in range(5):
        spins.append(spin)
        balances.append(balance)
        host.can_I_bet(casino, table, "red")
        for chip, count in host.find_best_combination(casino, table, currency, base_unit, version).items():
            host.click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version)
            for _ in range(count):
                host.click_on_red(casino, table)
        balance = round(balance - base_unit, 2)
        clock.sleep(1)
        host.bet_time_closed(casino, table, "red")
        host.can_I_bet(casino, table, "red")
        if host.result_check(casino, table, 1) in RED:
            balance = round(balance + 2 * base_unit, 2)
        if window:
            window.update_graph("Zorvik", spins, balances, base_unit)
    spins.append(5)
    balances.append(balance)
    total = host.format_time(int(clock.time() - start))
    host.save_balance(spins)
    host.save_balance(balances)
    host.save_data(["01/02/2024", casino, "Zorvik", base_unit, initial_balance, goal, balance,
                    "Tied", total])
    host.send_email(casino, table, to_addr, "Tied", currency, base_unit, initial_balance, balance,
                    goal, total, "Zorvik", from_addr=SUPPORT)
    if window:
        window.run()


def percentage_by_unit(base_unit, initial_balance, goal, max_loss, username, already_checked):
    return {0.5: 40.1, 1: 55.5, 2: 55.5, 5: 12.0}.get(base_unit, 0.0)


def optimal_by_contract(casino, table, currency, initial_balance, goal, max_loss, username):
    """Follows the documented algorithm, looking Zorvik_Percentage up by name."""
    units = Zorvik.Crandel.get_base_units(casino, table, currency)
    found = [Zorvik.Zorvik_Percentage(u, initial_balance, goal, max_loss, username, True)
             if u <= goal and u <= initial_balance and u <= max_loss else 0.0 for u in units]
    best = max(found)
    return units[found.index(best)], best


@pytest.fixture
def stand_ins(monkeypatch):
    monkeypatch.setattr(Zorvik, "Zorvik_Strategy", scripted_strategy)
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage", percentage_by_unit)
    monkeypatch.setattr(Zorvik, "Zorvik_Optimal_Base_Unit", optimal_by_contract)


@pytest.fixture
def counted_not_laid(monkeypatch, stand_ins):
    """A strategy that counts its stakes, while the table takes none of its chips."""
    def strategy(*args):
        Zorvik.Crandel.click_on_red = lambda casino, table: None
        scripted_strategy(*args)
    monkeypatch.setattr(Zorvik, "Zorvik_Strategy", strategy)


@pytest.fixture
def no_strategy(monkeypatch):
    """A strategy that must not be reached: the command has to stop before the first spin."""
    def refuse(*args):
        raise AssertionError("the session started")
    monkeypatch.setattr(Zorvik, "Zorvik_Strategy", refuse)
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage", refuse)


@pytest.fixture
def drawn(monkeypatch):
    """The figures the pictures (maps, distributions) are drawn from, by file name."""
    from zorvik_host import plots
    figures = {}
    real = plots.save_png

    def keep(fig, path):
        figures[path.name] = fig
        return real(fig, path)
    monkeypatch.setattr(plots, "save_png", keep)
    return figures
