"""The real strategy played on the virtual table, from the first spin to the report."""

import email
import email.policy
import os
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

from zorvik_host.clock import VirtualClock
from zorvik_host.rehearsal import PlaySettings, play
from zorvik_host.settings import DataDir
from zorvik_host.store import SessionStore

def play_seeded(data_dir: Path, seed: int, *, table_options=None, window=True, **settings):
    random.seed(seed)  # the strategy's own draws
    return play(PlaySettings(live_stats=window, **settings), DataDir(data_dir),
                VirtualClock(start=1_700_000_000.0), seed=seed, table_options=table_options,
                announce=lambda text: None, draw_curve=window)


@pytest.mark.parametrize("casino, base_unit, seed", [
    ("Virtual Casino", 1, 7),
    ("Stake_us", 1, 8),
    ("Virtual Casino", 0.5, 9),
])
def test_a_seeded_session_ends_with_record_curve_mail_and_a_true_balance(tmp_path, casino, base_unit, seed):
    report = play_seeded(tmp_path, seed, casino=casino, base_unit=base_unit)
    table = report.table
    record = report.record

    assert len(table.spins) > 3, "the session played spins on the table"
    assert record[1:4] == [casino, "Zorvik", base_unit]
    assert record[7] in ("Won", "Lost", "Table Limit", "Tied")
    if record[7] == "Won":
        assert record[6] >= 110
    # The record is in the store, with the curve drawn beside it.
    (row,) = SessionStore(tmp_path / "zorvik.sqlite3").history()
    assert [row.date, row.casino, row.strategy, row.base_unit, row.initial_balance, row.goal,
            row.balance, row.outcome, row.total_time] == record
    spins, balances = SessionStore(tmp_path / "zorvik.sqlite3").balance_lists(table.session.key)
    assert len(spins) == len(balances) and balances[0] == 100 and balances[-1] == record[6]
    assert report.curve.read_bytes()[:4] == b"\x89PNG" and row.curve_image == str(report.curve)
    # The mail is in the outbox and says what the record says.
    (mail,) = (tmp_path / "outbox").glob("*.eml")
    msg = email.message_from_bytes(mail.read_bytes(), policy=email.policy.default)
    assert msg["To"] == "player@example.com" and record[7] in msg["Subject"]
    assert f"Final balance:    {record[6]}" in msg.get_content()
    # Every amount was laid as asked, so the table's ledger is the strategy's balance.
    assert table.ledger.exact
    assert report.balances_agree, (record[6], table.ledger.balance)


def test_the_strategy_balance_is_the_ledger_whenever_every_amount_composes(tmp_path):
    exact = 0
    for seed in range(12):
        for base_unit in (1, 0.3, 2):
            report = play_seeded(tmp_path / f"{seed}-{base_unit}", seed, base_unit=base_unit,
                                 window=False)
            if report.table.ledger.exact:
                exact += 1
                assert report.balances_agree, (seed, base_unit, report.strategy_balance,
                                               report.table.ledger.balance)
    assert exact >= 30


def test_amounts_the_chips_cannot_make_are_noted_by_the_table(tmp_path):
    report = play_seeded(tmp_path, 5, base_unit=0.25, window=False)  # the smallest chip is 0.1
    shortfalls = report.table.ledger.shortfalls
    assert shortfalls and all(s.composed_cents < s.asked_cents for s in shortfalls)
    assert report.record is not None


def test_the_same_seed_plays_the_same_session(tmp_path):
    first = play_seeded(tmp_path / "a", 21, window=False)
    second = play_seeded(tmp_path / "b", 21, window=False)
    assert first.record == second.record
    assert [s.result for s in first.table.spins] == [s.result for s in second.table.spins]
    assert first.table.ledger.balance_cents == second.table.ledger.balance_cents


def test_the_light_wait_mutes_and_speaks_on_the_table(tmp_path):
    report = play_seeded(tmp_path, 3, window=False, table_options={"light": (True, True, True, False)})
    assert report.table.muted
    assert len(report.table.spoken) == 2


def zorvik_command(*argv, data_dir: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ, ZORVIK_DATA_DIR=str(data_dir))
    return subprocess.run([sys.executable, "-m", "zorvik_host", *argv], capture_output=True,
                          text=True, env=env, timeout=120)


def test_the_demo_rehearses_best_unit_then_a_session_with_the_defaults(tmp_path):
    best = zorvik_command("best-unit", data_dir=tmp_path)
    assert best.returncode == 0, best.stderr
    units = re.findall(r"^[* ] +(\S+)  ", best.stdout, re.MULTILINE)
    assert sorted(units, key=float) == ["0.10", "0.50", "1.00", "5.00", "25.00", "100.00"]  # the table's chips, each with a row
    assert "Best base unit:" in best.stdout
    session = zorvik_command("play", data_dir=tmp_path)
    assert session.returncode == 0, session.stderr
    out = session.stdout
    assert "Traceback" not in session.stderr
    for label in ("outcome", "strategy balance", "table ledger", "record", "curve", "mail"):
        assert f"  {label}" in out
    assert len(list((tmp_path / "curves").glob("*.png"))) == 1
    assert len(list((tmp_path / "outbox").glob("*.eml"))) == 1
    history = zorvik_command("history", data_dir=tmp_path)
    assert history.returncode == 0 and "(1 session(s) from" in history.stdout


def test_odds_with_the_real_estimate(tmp_path):
    proc = zorvik_command("odds", "--estimates", "3", "--seed", "4", data_dir=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "over 3000 simulated runs (95% interval" in proc.stdout
