"""The zorvik command: its main paths, with stand-ins where the strategy is not
what is being tested, and its errors."""

import email
import email.policy
import json
import subprocess
import sys
from pathlib import Path

import pytest

import Zorvik
from zorvik_host.cli import main
from zorvik_host.store import SessionStore
from zorvik_host.wheel import RED

SUPPORT = "support@zorvik.example"


def run_cli(capsys, *argv):
    """(exit status, stdout, stderr) of one in-process run."""
    try:
        status = main(list(argv))
    except SystemExit as exc:  # argparse's usage errors and --help
        status = exc.code
    out, err = capsys.readouterr()
    return status, out, err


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


# -- play -----------------------------------------------------------------------------

def test_play_reports_outcome_balances_and_where_everything_went(capsys, tmp_path, stand_ins):
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", "11")
    assert status == 0, err
    (image,) = (tmp_path / "curves").glob("*.png")
    (mail,) = (tmp_path / "outbox").glob("*.eml")
    assert f"Balance curve drawn to {image}" in out
    assert "wheel seed 11" in out
    assert "outcome           Tied" in out
    assert "5 at the table (session time 0:02:05, virtual)" in out  # 5 x (15 s window + 10 s spin)
    assert "bets              5 settled" in out
    assert ": agrees" in out
    assert f"{tmp_path / 'zorvik.sqlite3'} (record #1)" in out
    assert str(image) in out and f"{mail} (for player@example.com)" in out
    (row,) = SessionStore(tmp_path / "zorvik.sqlite3").history()
    assert row.curve_image == str(image) and row.spins == 5 and row.seed == "11"


def test_play_with_the_same_seed_plays_the_same_table(capsys, tmp_path, stand_ins):
    outs = []
    for run in ("a", "b"):
        status, out, _ = run_cli(capsys, "play", "--data-dir", str(tmp_path / run), "--seed", "3",
                                 "--no-window")
        assert status == 0
        outs.append([l for l in out.splitlines() if "balance" in l or "ledger" in l])
    assert outs[0] == outs[1]


def test_play_without_the_window_still_draws_the_curve_and_passes_the_settings(
        capsys, tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(Zorvik, "Zorvik_Strategy",
                        lambda *args: (seen.append(args), scripted_strategy(*args)))
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--no-window",
                               "--casino", "Stake_us", "--table", "Blaze", "--currency", "eur",
                               "--base-unit", "0.5", "--balance", "200", "--goal", "25.5",
                               "--max-loss", "80", "--email", "me@example.org")
    assert status == 0, err
    assert seen == [("Stake_us", "Blaze", "EUR", 0.5, 200, 25.5, 80, None, "me@example.org",
                     "virtual", False)]
    assert len(list((tmp_path / "curves").glob("*.png"))) == 1
    assert "(for me@example.org)" in out


def test_play_shows_the_light_wait_and_the_table_limit(capsys, tmp_path, monkeypatch):
    def strategy(casino, table, *rest):
        host = Zorvik.Crandel
        while host.is_light(casino, table):
            host.speak_message()
        assert host.max_bets(casino, table)[5:7] == [30, 60]
        scripted_strategy(casino, table, *rest)

    monkeypatch.setattr(Zorvik, "Zorvik_Strategy", strategy)
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--light", "2",
                               "--table-limit", "30", "--quiet")
    assert status == 0, err
    assert out.count("(the table says:") == 2


@pytest.fixture
def counted_not_laid(monkeypatch, stand_ins):
    """A strategy that counts its stakes, while the table takes none of its chips."""
    def strategy(*args):
        Zorvik.Crandel.click_on_red = lambda casino, table: None
        scripted_strategy(*args)
    monkeypatch.setattr(Zorvik, "Zorvik_Strategy", strategy)


def test_play_says_first_when_the_table_and_the_strategy_disagree(capsys, tmp_path, counted_not_laid):
    status, out, _ = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", "2")
    assert status == 1
    summary = out[out.index("WARNING"):]  # the summary opens with it, before the outcome
    assert summary.startswith("WARNING: the table's ledger holds 100.00, the strategy counts")
    assert summary.index("Zorvik played on") < summary.index("  outcome ")
    assert ": agrees" not in out
    assert "no refused chip and no amount short of what was asked explains it" in out
    (row,) = SessionStore(tmp_path / "zorvik.sqlite3").history()
    assert row.ledger_balance == "100.00" and row.balance != 100
    (mail,) = (tmp_path / "outbox").glob("*.eml")
    message = email.message_from_bytes(mail.read_bytes(), policy=email.policy.default)
    assert message["Subject"].endswith("but the table's ledger holds 100.00")
    body = message.get_content()
    assert body.splitlines()[2].startswith("The table's ledger does not back this report")
    assert "Table ledger:     100.00 (differs from the final balance)" in body


def test_play_restores_the_strategy_namespace(capsys, tmp_path, stand_ins):
    before = (Zorvik.Crandel, Zorvik.Live_Graph, Zorvik.time)
    run_cli(capsys, "play", "--data-dir", str(tmp_path))
    assert (Zorvik.Crandel, Zorvik.Live_Graph, Zorvik.time) == before


# -- odds and best-unit ---------------------------------------------------------------------

def test_odds_pools_the_estimates_into_a_95_percent_interval(capsys, monkeypatch):
    answers = iter([50.0, 52.0, 54.0, 56.0])
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage", lambda *args: next(answers))
    status, out, err = run_cli(capsys, "odds", "--sampled", "--runs", "4", "--base-unit", "2")
    assert status == 0, err
    assert "Win probability: 53.0% over 4000 simulated runs (95% interval 51.5% to 54.5%)" in out
    assert "base unit 2, balance 100, goal 10, max loss 50" in out
    assert "the 4 estimates: 50.0, 52.0, 54.0, 56.0" in out


def test_odds_calls_the_strategy_quietly_with_the_settings(capsys, monkeypatch):
    calls = []
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage", lambda *args: calls.append(args) or 0.0)
    status, out, _ = run_cli(capsys, "odds", "--sampled", "--base-unit", "0.5", "--balance", "200",
                             "--goal", "50", "--max-loss", "100")
    assert status == 0
    assert calls == [(0.5, 200, 50, 100, "player", True)]
    assert "0.0% over 1000 simulated runs (95% interval 0.0% to 0.4%)" in out


def test_best_unit_sampled_lists_every_unit_and_marks_the_best(capsys, stand_ins):
    status, out, err = run_cli(capsys, "best-unit", "--sampled", "--units", "5,0.5,1,2,0.25",
                               "--max-loss", "3")
    assert status == 0, err
    rows = [l for l in out.splitlines() if l[:1] in ("*", " ") and "base unit" not in l]
    assert rows == [
        "*         1            55.5%      not sampled",  # ties keep the earlier unit first
        "          2            55.5%      not sampled",
        "        0.5            40.1%      not sampled",
        "          5    not tried (above the max loss 3)",
        "       0.25    not tried (not a sum of the USD chips (0.10, 0.50, 1.00, 5.00, 25.00,"
        " 100.00); the nearest they make below it is 0.20)",
    ]
    assert "Best base unit: 1 by win probability (55.5% win, sampled)" in out


def test_best_unit_uses_the_table_chips_by_default(capsys, stand_ins):
    status, out, _ = run_cli(capsys, "best-unit", "--sampled", "--currency", "USD")
    assert status == 0
    assert "Best base unit: 1 by win probability (55.5% win, sampled)" in out
    units = [l[2:].split()[0] for l in out.splitlines()[1:-1]]
    assert units == ["1", "0.5", "5", "0.1", "25", "100"]  # ranked, then those not tried


# -- history --------------------------------------------------------------------------------

def test_history_lists_stored_sessions_newest_first(capsys, tmp_path, stand_ins):
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path))
    assert status == 0 and "No sessions recorded yet" in out
    for seed in ("1", "2"):
        run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", seed, "--no-window")
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path))
    lines = out.splitlines()
    assert status == 0
    assert lines[0].split()[:4] == ["#", "opened", "casino", "/"]
    assert [l.split()[0] for l in lines[1:3]] == ["2", "1"]
    assert "Virtual Casino / Roulette 1" in lines[1] and "Tied" in lines[1]
    assert lines[-1].startswith(f"(2 session(s) from {tmp_path / 'zorvik.sqlite3'};")
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path), "--limit", "1")
    assert out.count("Virtual Casino") == 1


def test_the_data_directory_comes_from_the_environment(capsys, tmp_path, monkeypatch, stand_ins):
    monkeypatch.setenv("ZORVIK_DATA_DIR", str(tmp_path / "chosen"))
    run_cli(capsys, "play", "--no-window")
    assert (tmp_path / "chosen" / "zorvik.sqlite3").exists()


# -- install --------------------------------------------------------------------------------

PAGE = ('<select id="strategy">\n'
        '                                                <option value="Quessel">Quessel</option> \n'
        '</select>\n')


def test_install_lists_the_strategy_below_quessel(capsys, tmp_path):
    page = tmp_path / "index.html"
    page.write_text(PAGE)
    status, out, err = run_cli(capsys, "install", str(tmp_path))
    assert status == 0, err
    assert out == f"Listed Zorvik in {page}\n"
    assert page.read_text().splitlines()[2] == " " * 48 + '<option value="Zorvik">Zorvik</option>'
    status, out, _ = run_cli(capsys, "install", str(page))
    assert status == 0 and "already lists Zorvik; nothing changed" in out
    assert page.read_text().count("Zorvik</option>") == 1


def test_install_reports_what_the_installer_said_when_the_page_stays_unchanged(
        capsys, tmp_path, monkeypatch):
    import types
    installer = types.ModuleType("Add_strategy_Zorvik")
    installer.add_code_after_line = lambda path, code, target: print("An error occurred: disk full")
    installer.code1 = "\n" + " " * 48 + '<option value="Zorvik">Zorvik</option>\n'
    monkeypatch.setitem(sys.modules, "Add_strategy_Zorvik", installer)
    page = tmp_path / "index.html"
    page.write_text(PAGE)
    status, out, err = run_cli(capsys, "install", str(page))
    assert status == 1 and out == ""
    assert err == "zorvik: error: the page was not changed: An error occurred: disk full\n"


def page_file(content: bytes):
    def make(directory: Path) -> Path:
        page = directory / "page.html"
        page.write_bytes(content)
        return page
    return make


def host_dir_without_page(directory: Path) -> Path:
    (directory / "host").mkdir()
    return directory / "host"


@pytest.mark.parametrize("make_page, message", [
    (lambda d: d / "missing.html", "no page at"),
    (host_dir_without_page, "directory without an index.html"),
    (page_file(b'<option value="Quessel">Quessel</option>\n'), "has no line holding"),  # no blank after
    (page_file(b"\xff\xfe\x00bad"), "cannot read"),
])
def test_install_refuses_pages_it_cannot_use_and_leaves_them_alone(capsys, tmp_path, make_page, message):
    page = make_page(tmp_path)
    before = page.read_bytes() if page.is_file() else None
    status, _, err = run_cli(capsys, "install", str(page))
    if message == "cannot read" and status == 0:
        pytest.skip("this platform's default encoding reads any byte")
    assert status == 1 and message in err and "Traceback" not in err
    if before is not None:
        assert page.read_bytes() == before


@pytest.fixture
def no_strategy(monkeypatch):
    """A strategy that must not be reached: the command has to stop before the first spin."""
    def refuse(*args):
        raise AssertionError("the session started")
    monkeypatch.setattr(Zorvik, "Zorvik_Strategy", refuse)
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage", refuse)


# -- usage errors ---------------------------------------------------------------------------

@pytest.mark.parametrize("argv, message", [
    (["play", "--base-unit", "abc"], "'abc' is not a number"),
    (["play", "--base-unit", "0.001"], "less than one cent"),
    (["play", "--goal", "-5"], "argument --goal: -5 must be above 0"),
    (["play", "--balance", "nan"], "not a finite number"),
    (["play", "--currency", "XYZ"], "not a currency of the virtual table"),
    (["play", "--email", "player@example.com\nBcc: x@y"], "line breaks"),
    (["play", "--email", "nobody"], "not a usable recipient address"),
    (["play", "--speed", "0"], "above 0"),
    (["play", "--speed", "10", "--realtime"], "not allowed with argument"),
    (["play", "--chips", "1,,5"], "separated by commas"),
    (["play", "--seed", "-1"], "out of range"),
    (["odds", "--runs", "0"], "out of range"),
    (["odds", "--runs", "many"], "not a whole number"),
    (["best-unit", "--units", "1,1.0"], "names a value twice"),
    (["history", "--limit", "0"], "out of range"),
    (["install"], "required: PAGE"),
    (["spin"], "invalid choice"),
    (["odds", "--base-unit", "1e308"], "1e308 is too large (at most 1000000000)"),
    (["play", "--base-unit", "1e308"], "1e308 is too large"),
    (["play", "--balance", "1e308"], "1e308 is too large"),
    (["best-unit", "--units", "1e308"], "1e308 is too large"),
    (["play", "--speed", "1e-300"], "the speed must be from 0.01 to 1e+06"),
    (["play", "--speed", "1e300"], "the speed must be from 0.01 to 1e+06"),
    (["play", "--casino", "Evil\nCasino"], "holds a line break or another control character"),
    (["play", "--table", "Roulette\t1"], "holds a line break or another control character"),
    (["play", "--casino", "x" * 101], "at most 100 characters"),
    (["play", "--data-dir", ""], "--data-dir: may not be empty"),
    (["history", "--data-dir", ""], "--data-dir: may not be empty"),
    (["odds", "--data-dir", " "], "--data-dir: may not be empty"),
    (["best-unit", "--units", "-1,2"], "argument --units: -1 must be above 0"),
    (["best-unit", "--units=-1,2"], "argument --units: -1 must be above 0"),
    (["odds", "--max-loss", "-.5"], "argument --max-loss: -.5 must be above 0"),
])
def test_usage_errors_name_the_problem(capsys, no_strategy, argv, message):
    status, _, err = run_cli(capsys, *argv)
    assert status == 2
    assert message in err and "Traceback" not in err


def test_unusable_data_directories_are_clear_errors(capsys, tmp_path, stand_ins):
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("x")
    status, _, err = run_cli(capsys, "play", "--data-dir", str(not_a_dir))
    assert status == 1 and "is not a directory" in err
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "zorvik.sqlite3").write_text("not a database" * 100)
    status, _, err = run_cli(capsys, "history", "--data-dir", str(tmp_path / "d"))
    assert status == 1 and "cannot use" in err


def test_smtp_login_over_a_plain_connection_is_refused(capsys, tmp_path, stand_ins):
    status, _, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--smtp-host", "mx.example.com",
                             "--smtp-user", "me", "--smtp-security", "none")
    assert status == 1 and "unencrypted" in err
    assert not (tmp_path / "zorvik.sqlite3").exists()


@pytest.mark.parametrize("command", ["play", "odds", "best-unit", "map", "history", "install"])
def test_every_command_has_help(capsys, command):
    status, out, _ = run_cli(capsys, command, "--help")
    assert status == 0 and out.startswith(f"usage: zorvik {command}")


def test_the_console_script_reports_mistakes_without_a_traceback():
    script = Path(sys.executable).with_name("zorvik")
    assert script.exists(), "the package installs the zorvik command"
    for argv in (["play", "--goal", "lots"], ["install", "/no/such/page.html"]):
        proc = subprocess.run([str(script), *argv], capture_output=True, text=True, timeout=60)
        assert proc.returncode in (1, 2)
        assert proc.stderr.startswith(("usage:", "zorvik: error:")) and "Traceback" not in proc.stderr


def test_the_host_modules_are_stand_ins_only_for_the_strategy_import():
    from conftest import run_python

    proc = run_python("""
        import importlib.util, sys
        assert importlib.util.find_spec("Crandel") is None  # nothing is installed under that name
        assert importlib.util.find_spec("Live_Graph") is None
        from zorvik_host.binding import import_zorvik
        zorvik = import_zorvik()
        assert "Crandel" not in sys.modules and "Live_Graph" not in sys.modules
        print(zorvik.Crandel.__name__, zorvik.Live_Graph.__name__)
    """)
    assert proc.stdout.split() == ["Crandel", "Live_Graph"]
