"""The zorvik command: its main paths, with stand-ins where the strategy is not
what is being tested, and its errors."""

import email
import email.policy
import json
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import Zorvik
from conftest import run_cli, scripted_strategy
from zorvik_host import cli, page_install
from zorvik_host.admission import SettingRefused
from zorvik_host.binding import StrategyMissing
from zorvik_host.deploy import DeployError
from zorvik_host.mail import MailError
from zorvik_host.page_install import InstallError
from zorvik_host.store import SessionStore, StoreError
from zorvik_host.table import TableError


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


@pytest.mark.parametrize("options, expected", [
    ([], ("USD", 1, 100, 10, 50)),
    (["--currency", "JPY"], ("JPY", 100, 10000, 1000, 5000)),
    (["--currency", "inr"], ("INR", 100, 10000, 1000, 5000)),
    (["--currency", "JPY", "--goal", "2000"], ("JPY", 100, 10000, 2000, 5000)),
    (["--base-unit", "0.5", "--balance", "1e3", "--goal", "12.30", "--max-loss", "1_000"],
     ("USD", 0.5, 1000, 12.3, 1000)),
])
def test_amounts_reach_the_strategy_in_cents_and_defaults_follow_the_currency(capsys, tmp_path, monkeypatch,
                                                                                options, expected):
    # The defaults are one setting counted in each currency's chips; what the player names is
    # passed as the host passes money: an int when whole, else the float of its cents.
    seen = []
    monkeypatch.setattr(Zorvik, "Zorvik_Strategy",
                        lambda *args: (seen.append(args), scripted_strategy(*args)))
    status, _, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--no-window", *options)
    assert status == 0, err
    ((_, _, currency, unit, balance, goal, max_loss, *_),) = seen
    assert (currency, unit, balance, goal, max_loss) == expected
    assert [type(v) for v in (unit, balance, goal, max_loss)] == [type(v) for v in expected[1:]]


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
    status, out, err = run_cli(capsys, "odds", "--sampled", "--estimates", "4", "--base-unit", "2")
    assert status == 0, err
    assert "Win probability: 53.0% over 4000 simulated runs (95% interval 51.5% to 54.5%)" in out
    assert "base unit 2.00, balance 100.00, goal 10.00, max loss 50.00" in out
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
        "*      1.00    55.5% sampled   none (sampled)",  # ties keep the earlier unit first
        "       2.00    55.5% sampled   none (sampled)",
        "       0.50    40.1% sampled   none (sampled)",
        "       5.00    not tried (above the max loss 3.00)",
        "       0.25    not tried (not a sum of the USD chips (0.10, 0.50, 1.00, 5.00, 25.00,"
        " 100.00); the nearest they make below it is 0.20)",
    ]
    assert "Best base unit: 1.00 by win probability (55.5% win, sampled)" in out


def test_best_unit_uses_the_table_chips_by_default(capsys, stand_ins):
    status, out, _ = run_cli(capsys, "best-unit", "--sampled", "--currency", "USD")
    assert status == 0
    assert "Best base unit: 1.00 by win probability (55.5% win, sampled)" in out
    units = [l[2:].split()[0] for l in out.splitlines()[1:-1]]
    assert units == ["1.00", "0.50", "5.00", "0.10", "25.00", "100.00"]  # ranked, then those not tried


# -- history --------------------------------------------------------------------------------

def test_history_lists_stored_sessions_newest_first(capsys, tmp_path, stand_ins):
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path))
    assert status == 0 and "No sessions recorded yet" in out
    for seed in ("1", "2"):
        run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", seed, "--no-window")
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path))
    lines = out.splitlines()
    assert status == 0
    assert lines[0].split()[:5] == ["#", "opened", "closed", "casino", "/"]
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


# -- refusals ---------------------------------------------------------------------------------
# What the command line cannot do is refused before anything is done: exit status 2, nothing on
# standard output, nothing in the data directory, and the problem named on standard error, after
# the command's own usage where argparse refuses an option, alone where the command refuses it.

COMMANDS = ("play", "odds", "best-unit", "map", "history", "install", "deploy")
TAKES_DATA_DIR = ("play", "odds", "map", "history")



def less_than_a_cent():
    """Less than one cent is refused alike everywhere."""
    for command in ("odds", "play", "map", "best-unit"):
        for option, value in (("--goal", "0.004"), ("--goal", "1e-300"), ("--max-loss", "0.004"),
                              ("--base-unit", "0.004")):
            yield command, "--units" if (command, option) == ("best-unit", "--base-unit") else option, value


def more_decimals_than_a_cent():
    """An amount past the cent is refused by every option that takes one, in every command."""
    common = [("--balance", "100.001"), ("--goal", "10.005"), ("--max-loss", "1.234"),
              ("--bankroll", "150.0001"), ("--chips", "0.5,1.005"), ("--table-limit", "99.999")]
    per_command = {"play": [("--base-unit", "1.005")], "odds": [("--base-unit", "1.005")],
                   "map": [("--base-unit", "1.005"), ("--goals", "5,10.001"), ("--max-losses", "2.5e-3,50")],
                   "best-unit": [("--units", "1.005,1")]}
    for command, own in per_command.items():
        for option, value in common + own:
            bad = next(v for v in value.split(",") if v not in ("1", "5", "50", "0.5"))
            message = ("is less than one cent" if bad == "2.5e-3" else
                       "is not a whole number of cents (give at most two decimals)")
            named = "--balance/--initial-balance" if option == "--balance" else option
            yield [command, option, value], f"argument {named}: {bad} {message}"


USAGE_ERRORS = [
    *more_decimals_than_a_cent(),
    (["play", "--speed", "max", "--realtime"], "argument --realtime: not allowed with argument --speed"),
    (["play", "--realtime", "--speed", "max"], "argument --speed: not allowed with argument --realtime"),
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
    (["odds", "--estimates", "0"], "out of range"),
    (["odds", "--estimates", "many"], "not a whole number"),
    # one word, one meaning: the bets are asked as bets, the estimates as estimates
    (["odds", "--spins"], "unrecognized arguments: --spins"),
    (["odds", "--runs", "2"], "unrecognized arguments: --runs"),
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
    # names that the store, the mail or the terminal could not take as they are
    (["play", "--casino", "Caf\udce9"], "'Caf\\udce9' holds a byte that is not UTF-8 text"),
    (["play", "--table", "Roulette\x851"], "holds a line break or another control character"),
    (["play", "--casino", "Casino\u2028Royal"], "holds a line break or another control character"),
    (["play", "--casino", "Casino\u202eRoyal"], "holds a control of the text's direction"),
    (["play", "--table", "\u2067Roulette\u2069"], "holds a control of the text's direction"),
    (["play", "--data-dir", ""], "--data-dir: may not be empty"),
    (["history", "--data-dir", ""], "--data-dir: may not be empty"),
    (["odds", "--data-dir", " "], "--data-dir: may not be empty"),
    (["best-unit", "--units", "-1,2"], "argument --units: -1 must be above 0"),
    (["best-unit", "--units=-1,2"], "argument --units: -1 must be above 0"),
    (["odds", "--max-loss", "-.5"], "argument --max-loss: -.5 must be above 0"),
    (["map", "--goals", "-1e3"], "argument --goals: -1e3 must be above 0"),
    (["play", "--speed", "-1e5"], "argument --speed: the speed must be above 0"),  # in a group of options
    # options are taken only as spelt in full
    (["odds", "--go", "5"], "unrecognized arguments: --go 5"),  # --goal
    (["play", "--base", "2"], "unrecognized arguments: --base 2"),  # --base-unit
    (["best-unit", "--unit", "1,5"], "unrecognized arguments: --unit 1,5"),  # --units
    (["map", "--goal", "10", "--max-l", "50"], "unrecognized arguments: --max-l 50"),  # --max-loss(es)
    (["history", "--lim=3"], "unrecognized arguments: --lim=3"),
    (["--vers"], "unrecognized arguments: --vers"),
    (["history", "4"], "'4' is not an action; to show record 4, say: zorvik history show 4"),
    (["history", "list"], "invalid choice: 'list'"),
    # numbers beyond what the store holds
    (["history", "--limit", "100000000000000000000"],
     "100000000000000000000 is out of range (must be from 1 to 9223372036854775807)"),
    (["history", "show", "100000000000000000000"],
     "100000000000000000000 is out of range (must be from 1 to 9223372036854775807)"),
    *[([command, option, value], f"argument {option}: {value} is less than one cent")
      for command, option, value in less_than_a_cent()],
]

SETTING_REFUSALS = [
    (["play", "--max-loss", "200"], "--max-loss 200.00 is more than the money at the table (100.00"),
    (["play", "--max-loss", "200", "--bankroll", "150"], "--max-loss 200.00 is more than the money at the table (150.00"),
    (["play", "--currency", "JPY", "--base-unit", "1"], "--base-unit 1 cannot be laid with chips: below the smallest JPY chip (10)"),
    (["play", "--base-unit", "0.01"], "below the smallest USD chip (0.10)"),
    (["play", "--base-unit", "200"], "--base-unit 200.00 is above the balance 100.00"),
    (["play", "--base-unit", "60"], "--base-unit 60.00 is above the max loss 50.00"),
    (["play", "--base-unit", "0.25"], "not a sum of the USD chips"),
    (["play", "--chips", "0.5,1", "--base-unit", "0.7"], "the nearest they make below it is 0.50"),
    (["play", "--chips", "0.01,99999"], "--chips 0.01, 99999.00 lie too far apart"),
    (["odds", "--chips", "0.01,99999"], "lie too far apart"),
    (["odds", "--max-loss", "200"], "more than the money at the table"),
    (["odds", "--base-unit", "0.25", "--sampled"], "not a sum of the USD chips"),
    (["best-unit", "--max-loss", "200"], "more than the money at the table"),
    (["map", "--base-unit", "200"], "above the balance"),
    (["play", "--table-limit", "0.4"], "--base-unit 1.00 is too large for the table limit 0.40"),
    (["odds", "--base-unit", "5", "--table-limit", "2"], "too large for the table limit 2"),
    (["odds", "--sampled", "--plot"], "--plot draws the exact distributions"),
    (["best-unit", "--by", "profit", "--sampled"], "--by profit ranks by the exact expected profit"),
    (["map", "--goals", "5,10", "--max-losses", "200"], "odds refuses every point of the grid, so the map"
     " would be blank: --max-loss 200.00 is more than the money at the table (100.00"),
    (["map", "--base-unit", "25", "--goals", "1,2,3", "--max-losses", "10,20"],
     "map would be blank: --base-unit 25.00 is above the max loss 10.00: not one bet could be placed (and 1 other"),
    (["map", "--base-unit", "25", "--chips", "1,25", "--table-limit", "100", "--max-losses", "10,200"],
     "map would be blank: --base-unit 25.00 is above the max loss 10.00"),
    # amounts that cannot go together
    (["play", "--bankroll", "50"], "--bankroll 50.00 is below the balance 100.00: the bankroll is the money at"
                                   " the table"),
    (["odds", "--balance", "200", "--bankroll", "199.99", "--max-loss", "20"],
     "--bankroll 199.99 is below the balance 200"),
    (["best-unit", "--bankroll", "99"], "--bankroll 99.00 is below the balance 100.00"),
    (["play", "--currency", "JPY", "--goal", "100.5"], "--goal 100.5: JPY amounts are whole, without"
                                                       " decimals"),
    (["odds", "--currency", "JPY", "--chips", "10,0.5"], "--chips 0.5: JPY amounts are whole"),
    # options that do nothing, or cannot go together
    (["play", "--smtp-port", "25"], "--smtp-port needs --smtp-host (or $ZORVIK_SMTP_HOST)"),
    (["play", "--smtp-user", "me", "--smtp-security", "ssl"],
     "--smtp-user and --smtp-security need --smtp-host"),
    (["play", "--smtp-host", "mx.example.com", "--smtp-user", "me", "--smtp-security", "none"],
     "refusing to log in to an SMTP server over an unencrypted connection"),
    (["odds", "--sampled", "--bets"], "--bets adds the exact distribution of the bets; sampled runs give"),
    (["odds", "--estimates", "2", "--bets"], "--bets adds the exact distribution of the bets"),
    (["odds"], "--data-dir is where --plot draws: without --plot nothing is kept"),  # given by the test
    (["best-unit", "--sampled", "--jobs", "2"], "--jobs shares the exact solves among the cores"),
    (["best-unit", "--units", "0.25,200"], "no base unit can be tried with these settings: 0.25 (not a sum"),
    (["history", "show", "1", "--limit", "3"], "--limit says how many sessions the list shows"),
    (["history", "--recover", "kept.json", "--limit", "2"], "--recover stores a kept session and lists"
                                                            " nothing: it cannot go with --limit"),
    (["history", "--recover", "kept.json", "show", "1"], "it cannot go with show or a record number"),
    (["history", "show"], "history show needs a record number"),
    (["history", "show", "9"], "there is no record #9"),
]


TAKES_JSON = ("play", "odds", "best-unit", "map", "history")


REFUSALS = [*((argv, message, True) for argv, message in USAGE_ERRORS),
            *((argv, message, False) for argv, message in SETTING_REFUSALS)]


@pytest.mark.parametrize("argv, message, usage, as_json", [
    *((argv, message, usage, False) for argv, message, usage in REFUSALS),
    *((argv, message, usage, True) for argv, message, usage in REFUSALS if argv[0] in TAKES_JSON),
])
def test_what_cannot_be_done_is_refused_before_anything_is(capsys, tmp_path, monkeypatch, no_strategy, argv,
                                                           message, usage, as_json):
    # A refusal reads the same under --json: nothing on standard output, the line on standard error.
    monkeypatch.delenv("ZORVIK_SMTP_HOST", raising=False)  # a server there would take the SMTP options
    data = tmp_path / "data"
    data.mkdir()
    command = argv[0] if argv[0] in COMMANDS else None
    data_dir = ["--data-dir", str(data)] if command in TAKES_DATA_DIR else []
    status, out, err = run_cli(capsys, *argv, *data_dir, *(["--json"] if as_json else []))
    assert status == 2 and out == ""
    assert message in err and "Traceback" not in err
    prog = "zorvik" if command is None else f"zorvik {command}"
    assert err.startswith(f"usage: {prog}") == usage  # the usage of the command being typed
    assert err.splitlines()[-1].startswith(f"{prog}: error: ")
    assert usage or err.count("\n") == 1
    assert list(data.iterdir()) == []


@pytest.mark.parametrize("option", ["--plot", "--bets"])
def test_what_needs_the_exact_odds_is_refused_before_anything_is_sampled(capsys, tmp_path, no_strategy,
                                                                         option):
    # Over the state budget the odds would be sampled (no_strategy: not one run may start).
    data = ["--data-dir", str(tmp_path)] if option == "--plot" else []
    status, out, err = run_cli(capsys, "odds", option, "--max-states", "10", "--json", *data)
    assert (status, out) == (2, "")
    assert err.startswith(f"zorvik odds: error: {option} needs the exact odds, which are out of reach"
                          " here (the exact odds need more than 10 states") and err.count("\n") == 1
    assert list(tmp_path.rglob("*.*")) == []


@pytest.mark.parametrize("argv", [["map"], ["odds", "--plot"], ["map", "--json"], ["plan", "--plot"]])
def test_a_picture_that_cannot_be_drawn_is_refused_before_the_work(capsys, tmp_path, monkeypatch, argv):
    from zorvik_host import exact

    def no_solve(*args, **kwargs):
        raise AssertionError("the odds were worked out")
    monkeypatch.setattr(exact, "solve", no_solve)
    for module in ("matplotlib", "matplotlib.figure", "matplotlib.backends.backend_agg"):
        monkeypatch.setitem(sys.modules, module, None)
    status, out, err = run_cli(capsys, *argv, "--data-dir", str(tmp_path))
    assert (status, out) == (2, "")
    assert err == (f"zorvik {argv[0]}: error: matplotlib cannot be imported, though zorvik depends on it:"
                   " reinstall zorvik (pip install --force-reinstall zorvik)\n")


# -- errors -------------------------------------------------------------------------------------

@pytest.mark.parametrize("error, status, where", [
    (TableError, 1, "zorvik"), (MailError, 1, "zorvik"), (StoreError, 1, "zorvik"),
    (InstallError, 1, "zorvik"), (DeployError, 1, "zorvik"), (StrategyMissing, 1, "zorvik"),
    (sqlite3.DatabaseError, 1, "zorvik"),  # a store that went bad under a command
    (SettingRefused, 2, "zorvik install"),  # what the command line asked for, as argparse says it
])
def test_every_error_a_user_can_put_right_is_one_line_and_its_status(capsys, monkeypatch, error, status,
                                                                     where):
    def refuse(page):
        raise error("the reason")
    monkeypatch.setattr(page_install, "install", refuse)
    assert run_cli(capsys, "install", "page.html") == (status, "", f"{where}: error: the reason\n")


@pytest.mark.parametrize("error", [NotImplementedError, RuntimeError, TypeError])
def test_a_fault_is_not_reported_as_the_user_s_mistake(capsys, monkeypatch, error):
    def fail(page):
        raise error("a fault")
    monkeypatch.setattr(page_install, "install", fail)
    with pytest.raises(error):
        run_cli(capsys, "install", "page.html")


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
    assert status == 2 and "unencrypted" in err
    assert not (tmp_path / "zorvik.sqlite3").exists()


@pytest.mark.parametrize("command", list(cli.COMMANDS))
def test_every_command_has_help(capsys, command):
    status, out, _ = run_cli(capsys, command, "--help")
    assert status == 0 and out.startswith(f"usage: zorvik {command}")
    status, out, _ = run_cli(capsys, "--help")  # and its line in the list of commands
    assert status == 0 and " ".join(cli.COMMANDS[command].split()) in " ".join(out.split())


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
