"""The zorvik command's rules: settings the table can play, an outcome the ledger backs,
no half-done work, JSON on request, and the exact odds."""

import io
import json
import os
import re
import shlex
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import Zorvik
from conftest import run_cli, scripted_strategy
from zorvik_host.output import percent_range
from zorvik_host.progress import ProgressBar
from zorvik_host.store import SessionStore

# The tree's README: beside tests/, or where ZORVIK_SOURCE_DIR says when the
# suite runs from a copy against an installed wheel.
README = Path(os.environ.get("ZORVIK_SOURCE_DIR") or Path(__file__).resolve().parent.parent) / "README.md"


# -- settings the table can play --------------------------------------------------------------

def test_a_bankroll_covers_a_larger_max_loss(capsys, tmp_path, stand_ins):
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--max-loss", "200",
                               "--bankroll", "300", "--seed", "2")
    assert status == 0, err
    assert "(table opened with the bankroll 300.00," in out and ": agrees" in out


def test_best_unit_tries_only_units_the_chips_lay(capsys, stand_ins, monkeypatch):
    tried = []
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage", lambda *args: tried.append(args[0]) or 50.0)
    status, out, _ = run_cli(capsys, "best-unit", "--sampled", "--units", "0.25,0.5,0.7", "--chips", "0.5,5")
    assert status == 0
    assert tried == [0.5]
    assert "Best base unit: 0.50 by win probability" in out and "0.25    not tried (below the smallest USD chip (0.50))" in out
    assert "0.70    not tried (not a sum" in out


def test_best_unit_names_no_unit_when_none_could_be_tried(capsys, no_strategy):
    # Refused before any work, as every refusal is: nothing on standard output, with --json too.
    status, out, err = run_cli(capsys, "best-unit", "--units", "0.25,200", "--json")
    assert status == 2 and out == ""
    assert err == ("zorvik best-unit: error: no base unit can be tried with these settings: 0.25 (not a"
                   " sum of the USD chips (0.10, 0.50, 1.00, 5.00, 25.00, 100.00); the nearest they make"
                   " below it is 0.20); 200.00 (above the balance 100.00)\n")


def test_best_unit_ranks_by_exact_win_probability_with_the_expected_profit(capsys):
    status, out, err = run_cli(capsys, "best-unit", "--units", "0.5,1,5,25")
    assert status == 0, err
    assert [l[2:].split()[0] for l in out.splitlines()[1:-1]] == ["5.00", "0.50", "1.00", "25.00"]
    rows = {l[2:].split()[0]: l for l in out.splitlines()[1:-1]}
    assert rows["5.00"].startswith("*") and "80.39%" in rows["5.00"] and "-1.11" in rows["5.00"]
    assert "71.38%" in rows["1.00"] and "-2.36" in rows["1.00"]
    assert "not tried (above the goal 10.00: the strategy's search skips units above the goal)" in rows["25.00"]
    assert out.splitlines()[-1].startswith("Best base unit: 5.00 by win probability (80.39% win,"
                                           " exact; expected profit -1.11 per session, exact)")


# -- the outcome the ledger backs ------------------------------------------------------------

def test_the_json_summary_carries_the_ledger_beside_the_strategy(capsys, tmp_path, counted_not_laid):
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", "2", "--json")
    assert status == 1
    document = json.loads(out)  # stdout is the document and nothing else
    assert document["ledger_agrees"] is False and document["ledger_balance"] == 100
    assert document["strategy_balance"] != 100 and document["outcome"] == "Tied"
    assert document["disagreement"].startswith("the table holds")
    assert "Balance curve drawn to" in err
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path))
    assert f"{document['ledger_balance']:.2f} (differs!)" in out


# -- no tracebacks, no half-done work --------------------------------------------------------

def _file_at(path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("in the way")


@pytest.mark.parametrize("in_the_way, message", [
    ("outbox", "the mail outbox {} is not a directory"),
    ("curves", "the curve directory {} is not a directory"),
    ("zorvik.sqlite3/", "the session store {} is not a file"),
])
def test_every_path_a_session_writes_is_checked_before_the_first_spin(
        capsys, tmp_path, no_strategy, in_the_way, message):
    target = tmp_path / in_the_way.rstrip("/")
    if in_the_way.endswith("/"):
        target.mkdir(parents=True)
    else:
        _file_at(target)
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path))
    assert status == 1 and out == ""
    assert err == f"zorvik: error: {message.format(target)}\n"


def test_the_summary_is_printed_when_the_session_fails_after_it_has_played(capsys, tmp_path, monkeypatch):
    def strategy_whose_mail_fails(*args):
        host = Zorvik.Crandel
        host.send_email = None  # the call to it fails after the record is stored
        scripted_strategy(*args)

    monkeypatch.setattr(Zorvik, "Zorvik_Strategy", strategy_whose_mail_fails)
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--no-window")
    assert status == 1
    assert "outcome           Tied" in out and "record #1" in out
    assert err.startswith("zorvik: error: the session did not finish:")


def test_the_data_files_are_owner_only(capsys, tmp_path, stand_ins):
    data = tmp_path / "data"
    (data / "outbox").mkdir(parents=True, mode=0o755)  # left open by an older version
    os.chmod(data / "outbox", 0o755)
    status, _, err = run_cli(capsys, "play", "--data-dir", str(data))
    assert status == 0, err
    (image,) = (data / "curves").iterdir()
    (mail,) = (data / "outbox").iterdir()
    modes = {p.name: stat.S_IMODE(p.stat().st_mode)
             for p in (data, data / "outbox", data / "curves", data / "zorvik.sqlite3", image, mail)}
    assert modes == {"data": 0o700, "outbox": 0o700, "curves": 0o700, "zorvik.sqlite3": 0o600,
                     image.name: 0o600, mail.name: 0o600}


@pytest.mark.parametrize("make, message", [
    (lambda d: d / "missing", "the data directory {} does not exist"),
    (lambda d: (_file_at(d / "file"), d / "file")[1], "the data directory {} is not a directory"),
])
def test_history_says_when_the_data_directory_is_not_there(capsys, tmp_path, make, message):
    path = make(tmp_path)
    status, out, err = run_cli(capsys, "history", "--data-dir", str(path))
    assert status == 1 and out == ""
    assert err == f"zorvik: error: {message.format(path)}\n"


def test_a_reader_that_goes_away_ends_the_listing_quietly(tmp_path):
    store = SessionStore(tmp_path / "zorvik.sqlite3")
    from zorvik_host.store import SessionInfo
    for n in range(1500):  # far more than a pipe holds
        store.save_record(SessionInfo(f"k{n}", "Virtual Casino", "Roulette 1", "USD", str(n)),
                          ["01/02/2024", "Virtual Casino", "Zorvik", 1, 100, 10, 110, "Won", "0:01:00"],
                          spins=3, ledger_balance="110.00")
    script = Path(sys.executable).with_name("zorvik")
    proc = subprocess.Popen([str(script), "history", "--limit", "1500", "--data-dir", str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=60) == 141
    assert err == ""


# -- history and replay ----------------------------------------------------------------------

def test_history_show_prints_one_session_and_the_command_that_replays_it(capsys, tmp_path):
    argv = ["play", "--data-dir", str(tmp_path / "a"), "--seed", "5", "--base-unit", "0.5",
            "--goal", "7.5", "--chips", "0.5,1,5", "--no-window", "--quiet"]
    status, first, err = run_cli(capsys, *argv)
    assert status == 0, err
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path / "a"))
    header, row = out.splitlines()[:2]
    assert header.split() == ["#", "opened", "closed", "casino", "/", "table", "outcome", "seed", "base",
                              "start", "goal", "max", "loss", "balance", "profit", "ledger", "spins", "bets", "time"]
    assert re.match(r"1  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d"
                    r"  Virtual Casino / Roulette 1 ", row)
    status, shown, _ = run_cli(capsys, "history", "show", "1", "--data-dir", str(tmp_path / "a"))
    assert status == 0
    fields = dict(re.findall(r"^  (\S+(?: \S+)*?)  +(.*)$", shown, re.MULTILINE))
    assert fields["seed"] == "5" and fields["curve"].endswith(".png")
    assert fields["mail"].endswith("(for player@example.com)")
    replay = shlex.split(fields["replay"])
    assert replay[:4] == ["zorvik", "play", "--seed", "5"]
    status, again, _ = run_cli(capsys, *replay[1:], "--data-dir", str(tmp_path / "b"), "--no-window",
                               "--quiet")
    assert status == 0

    def played(text):
        return [l for l in text.splitlines() if l.split()[:1] in (["outcome"], ["spins"], ["strategy"], ["table"])]
    assert played(again) == played(first)


# -- the light, the progress bar, the intervals ----------------------------------------------

def test_the_light_wait_changes_the_session(capsys, tmp_path):
    sessions = []
    for light in ("0", "0", "3"):
        status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path / light), "--seed", "4",
                                   "--light", light, "--no-window", "--quiet")
        assert status == 0, err
        sessions.append([l for l in out.splitlines() if "spins" in l or "balance" in l])
    assert sessions[0] == sessions[1]  # the same settings replay the same session
    assert sessions[2] != sessions[0]  # three rounds went by while the light was on


def test_the_progress_bar_redraws_a_few_times_a_second_not_once_per_run():
    stream = io.StringIO()
    bar = ProgressBar(10_000, "estimating", stream=stream, enabled=True, unit="estimate")
    for done in range(1, 10_001):
        bar.update(done)
    bar.close()
    assert len(stream.getvalue()) < 20_000  # a hand-drawn line per run printed 550 KB


@pytest.mark.parametrize("wins, runs, expected", [
    (0, 1000, ("0.0", "0.4")),
    (0, 10_000, ("0.00", "0.04")),  # the upper end is above zero
    (2, 10_000, ("0.01", "0.07")),  # both ends above zero, and they differ
    (537, 1000, ("50.6", "56.8")),
    (10_000, 10_000, ("99.96", "100.00")),
])
def test_intervals_have_the_digits_to_tell_their_ends_apart(wins, runs, expected):
    from zorvik_host.analysis import wilson_interval
    assert percent_range(*wilson_interval(wins, runs)) == expected


def test_ten_estimates_without_a_win_give_an_upper_bound_above_zero(capsys, monkeypatch):
    monkeypatch.setattr(Zorvik, "Zorvik_Percentage", lambda *args: 0.0)
    status, out, _ = run_cli(capsys, "odds", "--estimates", "10")
    assert status == 0
    assert "Win probability: 0.00% over 10000 simulated runs (95% interval 0.00% to 0.04%)" in out


# -- exact odds, JSON, pictures --------------------------------------------------------------

def test_odds_gives_the_exact_figures(capsys):
    status, out, err = run_cli(capsys, "odds")
    assert status == 0, err
    for line in ("Exact odds (266 states):", "goal reached     71.38%", "loss limit       28.62%",
                 "bets             17.4 settled on average, 90% of sessions within 26",
                 "spins            27.4 at the table on average: 17.4 bets, and 10.0 the scan watched"):
        assert line in out


@pytest.mark.parametrize("argv", [
    ["odds"], ["odds", "--sampled"], ["odds", "--max-states", "10"], ["best-unit", "--units", "1,5"],
    ["map", "--goals", "5,10", "--max-losses", "20,50,150"],
])
def test_json_is_one_document_with_the_odds(capsys, tmp_path, argv):
    status, out, err = run_cli(capsys, *argv, "--json",
                               *(["--data-dir", str(tmp_path)] if argv[0] == "map" else []))
    assert status == 0, err
    document = json.loads(out)
    for key in ("win_probability", "expected_profit", "expected_spins", "method", "states"):
        assert key in document
    sampled = "--sampled" in argv or "--max-states" in argv
    assert document["method"] == ("sampled" if sampled else "exact")
    assert (document["states"] is None) == sampled
    if "--max-states" in argv:
        assert "these figures are sampled instead" in err and document["fallback"]
    if argv[0] == "map":
        assert document["max_losses"] == [20, 50, 150]
        assert document["win_probability_grid"][2] == [None, None]  # above the money at the table
        assert all(Path(document[k]).is_file() for k in ("win_map", "profit_map"))


def test_history_json(capsys, tmp_path, stand_ins):
    run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", "3")
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path), "--json")
    (session,) = json.loads(out)["sessions"]
    assert status == 0 and session["seed"] == 3 and session["max_loss"] == 50
    assert session["mail"].endswith(".eml") and session["mail_to"] == "player@example.com"
    assert session["replay"] == "zorvik play --seed 3"


@pytest.mark.parametrize("options, replay", [
    (["--currency", "JPY"], "zorvik play --seed 3 --currency JPY"),
    (["--currency", "JPY", "--goal", "2000", "--bankroll", "20000"],
     "zorvik play --seed 3 --currency JPY --bankroll 20000 --goal 2000"),
    (["--goal", "12.50", "--chips", "0.5,5"], "zorvik play --seed 3 --goal 12.5 --chips 0.5,5"),
])
def test_a_replay_names_what_differs_from_the_currency_s_defaults(capsys, tmp_path, stand_ins, options,
                                                                   replay):
    run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", "3", *options)
    status, out, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path), "--json")
    (session,) = json.loads(out)["sessions"]
    assert status == 0 and session["replay"] == replay


def test_yen_amounts_print_whole(capsys, tmp_path):
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--seed", "1", "--currency", "JPY",
                               "--no-window")
    assert status == 0, err
    (ledger,) = [line for line in out.splitlines() if "table ledger" in line]
    assert re.fullmatch(r"  table ledger +\d+ \(laid \d+, paid \d+\): agrees", ledger), ledger
    (mail,) = (tmp_path / "outbox").glob("*.eml")
    body = mail.read_text()
    for label in ("Base unit", "Initial balance", "Goal", "Final balance", "Table ledger"):
        assert re.search(rf"^{label}: +\d+$", body, re.MULTILINE), (label, body)
    status, listed, _ = run_cli(capsys, "history", "--data-dir", str(tmp_path))
    # outcome, seed, then base, start, goal, max loss, balance, profit and ledger: whole yen
    amounts = listed.splitlines()[1].split("Roulette 1")[1].split()[2:9]
    assert status == 0 and all(re.fullmatch(r"-?\d+", a) for a in amounts), amounts


def test_odds_plot_draws_both_distributions(capsys, tmp_path):
    status, out, err = run_cli(capsys, "odds", "--plot", "--data-dir", str(tmp_path))
    assert status == 0, err
    (image,) = (tmp_path / "plots").glob("odds-*.png")
    assert f"Distributions drawn to {image}" in out
    assert image.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("argv, outcome", [
    (["--seed", "2", "--max-loss", "30"],
     "Lost: 26.00 down, the next stake would have passed the max loss of 30.00 (4.00 left)"),
    (["--seed", "12", "--max-loss", "30"], "Lost: the max loss of 30.00 is reached"),
    (["--seed", "7"], "Won"),
])
def test_the_summary_says_why_a_session_ended(capsys, tmp_path, argv, outcome):
    status, out, err = run_cli(capsys, "play", "--data-dir", str(tmp_path), "--no-window", "--quiet", *argv)
    assert status == 0, err
    (line,) = [line for line in out.splitlines() if line.startswith("  outcome")]
    assert line.split(None, 1)[1] == outcome


@pytest.mark.parametrize("delivery, via", [
    ({"smtp_server": "smtp://mx.example.com:587 (starttls)"}, "smtp://mx.example.com:587 (starttls)"),
    ({"smtp_server": "smtp://mx.example.com:587 (starttls)", "outbox_file": Path("m.eml"),
      "error": "connection refused"}, None),  # tried and failed: it went via nothing
    ({"outbox_file": Path("m.eml")}, None),  # kept in the outbox, no server asked
])
def test_the_mail_is_said_to_go_via_a_server_only_when_it_went(delivery, via):
    from zorvik_host.cli.play import mail_fields
    from zorvik_host.mail import Delivery
    fields = mail_fields(Delivery("player@example.com", **delivery))
    assert fields["mail_sent_via"] == via and fields["mail_to"] == "player@example.com"


# -- the curve -------------------------------------------------------------------------------

STOPPED_SHORT = "stopped here:\n26.00 down, the next stake would have passed the max loss of 30.00 (4.00 left)"


@pytest.mark.parametrize("seed, max_loss, table_limit, outcome, texts", [
    (7, 50, None, "Won", []),
    (7, 50, 0.4, "Table Limit", ["no bets were placed"]),  # refused by the command line; played here
    (2, 30, None, "Lost", [STOPPED_SHORT]),  # short of the max loss: the curve says why it stopped
])
def test_the_curve_is_labelled_truly(tmp_path, seed, max_loss, table_limit, outcome, texts):
    import random
    from zorvik_host.clock import VirtualClock
    from zorvik_host.live_graph import LiveGraph
    from zorvik_host.rehearsal import PlaySettings, curve_caption, play
    from zorvik_host.settings import DataDir
    random.seed(seed)
    settings = PlaySettings(max_loss=max_loss)
    limits = None if table_limit is None else (100, 200, 300, 400, 600, table_limit, 2 * table_limit)
    report = play(settings, DataDir(tmp_path), VirtualClock(), seed=seed,
                  table_options=None if limits is None else {"limits": limits},
                  announce=lambda text: None)
    assert report.curve.is_file()
    # The session's window drew the PNG; the same figure again, to read what it shows.
    table = report.table
    graph = LiveGraph("Live Stats", "Zorvik", None, 100, output_dir=tmp_path, name="x",
                      caption=lambda: curve_caption(settings, table, seed))
    graph.update_graph("Zorvik", *table.balance_lists[:2], 0)
    ax = graph.figure().axes[0]
    assert ax.get_xlabel() == "Bets settled"
    title = ax.get_title()
    assert f"seed {seed}: {outcome}\n" in title
    assert f"base unit 1.00, balance 100.00, goal 10.00, max loss {max_loss}.00" in title
    assert {line.get_ydata()[0] for line in ax.get_lines()[1:]} == {100, 110, 100 - max_loss}
    assert [t.get_text() for t in ax.texts] == texts


# -- the README ------------------------------------------------------------------------------

def test_the_readme_example_of_play_is_what_the_command_prints(capsys, tmp_path):
    block = re.search(r"```\n\$ zorvik play --seed 7\n(.*?)```", README.read_text(), re.DOTALL).group(1)
    status, out, _ = run_cli(capsys, "play", "--seed", "7", "--data-dir", str(tmp_path), "--quiet")
    assert status == 0
    printed = out.replace(str(tmp_path), "~/.zorvik")  # every line, the first one included
    names = re.compile(r"curves/\S+\.png|outbox/\S+\.eml")
    assert names.sub("NAME", printed) == names.sub("NAME", block)


def test_the_readme_example_of_odds_is_what_the_command_prints(capsys):
    block = re.search(r"```\n\$ zorvik odds\n(.*?)```", README.read_text(), re.DOTALL).group(1)
    status, out, _ = run_cli(capsys, "odds")
    assert status == 0 and out == block
