"""`zorvik play --live` and its options on the command line."""

import json
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import webbrowser
from pathlib import Path
from urllib.parse import urlsplit
from urllib.request import url2pathname

import pytest

from conftest import INTERRUPTIBLE
from live_support import ADDRESS
from zorvik_host.cli import main


def run(capsys, tmp_path, *argv):
    try:
        status = main(["play", "--seed", "7", "--data-dir", str(tmp_path / "data"), "--quiet", *argv])
    except SystemExit as exc:
        status = exc.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("argv, message", [
    (["--open"], "--open needs --live"),
    (["--live-port", "8123"], "--live-port needs --live"),
    (["--live-linger", "5", "--open"], "--open and --live-linger need --live"),
    (["--live", "--no-window"], "--live serves the live window: it cannot go with --no-window"),
    (["--live", "--live-port", "0"], "0 is not a port (1 to 65535)"),
    (["--live", "--live-port", "http"], "'http' is not a port number"),
    (["--live", "--live-linger", "-1"], "-1 must be from 0 to 604800 seconds"),
    (["--live", "--live-linger", "nan"], "nan must be from 0 to 604800 seconds"),
])
def test_live_options_that_cannot_be_met_are_refused_before_the_session(capsys, tmp_path, argv, message):
    status, out, err = run(capsys, tmp_path, *argv)
    assert status == 2 and message in err and "live view:" not in err
    assert not (tmp_path / "data").exists()


def test_a_taken_port_is_a_clear_error_before_the_first_spin(capsys, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status, out, err = run(capsys, tmp_path, "--live", "--live-port", str(port))
    assert status == 1
    assert f"zorvik: error: the live view cannot listen on 127.0.0.1 port {port}" in err
    assert "Zorvik played" not in out


def test_live_prints_one_address_line_on_stderr_and_the_answer_is_as_without_it(capsys, tmp_path):
    status, plain_out, _ = run(capsys, tmp_path, "--json")
    assert status == 0
    status, out, err = run(capsys, tmp_path, "--json", "--live")
    assert status == 0
    addresses = [line for line in err.splitlines() if line.startswith("live view: http")]
    assert len(addresses) == 1 and ADDRESS.search(addresses[0])
    assert "stays served" not in err  # standard output is no terminal: the page ends with the session
    plain, live = json.loads(plain_out), json.loads(out)
    for key in ("outcome", "strategy_balance", "ledger_balance", "spins", "session_time", "laid", "paid"):
        assert live[key] == plain[key]


def test_open_hands_the_browser_a_private_file_that_leads_to_the_page(capsys, tmp_path, monkeypatch):
    """The browser's command line (which other users can read) holds no token: it gets
    an owner-only file that leads to the printed address, gone once the page is."""
    opened = []
    seen = threading.Event()

    def open_page(url):
        path = Path(url2pathname(urlsplit(url).path))
        opened.append((url, path.read_text(), stat.S_IMODE(path.stat().st_mode),
                       stat.S_IMODE(path.parent.stat().st_mode)))
        seen.set()
        return True
    monkeypatch.setattr(webbrowser, "open", open_page)
    # The page stays served a little, so that the browser's thread has its turn.
    status, _, err = run(capsys, tmp_path, "--live", "--open", "--live-linger", "0.5")
    assert status == 0 and seen.wait(5)
    address = ADDRESS.search(next(line for line in err.splitlines() if "http" in line))
    [(url, page, mode, folder_mode)] = opened
    assert url.startswith("file://") and address.group(3) not in url
    assert f'http-equiv="refresh" content="0; url={address.group(1)}"' in page
    assert (mode, folder_mode) == (0o600, 0o700)
    assert not Path(url2pathname(urlsplit(url).path)).parent.exists()


def test_a_browser_that_cannot_be_opened_is_said_and_the_session_plays_on(capsys, tmp_path, monkeypatch):
    monkeypatch.setattr(webbrowser, "open", lambda url: False)
    status, out, err = run(capsys, tmp_path, "--live", "--open", "--live-linger", "0.5")
    deadline = time.monotonic() + 5
    while "no browser could be opened" not in err and time.monotonic() < deadline:
        time.sleep(0.05)
        err += capsys.readouterr().err
    assert status == 0 and "outcome" in out
    assert "live view: no browser could be opened; open the address above" in err


def test_the_readme_shows_the_page_and_the_command_that_serves_it():
    from test_cli_rules import README
    from zorvik_host.cli import parse_args

    text = README.read_text()
    command = re.search(r"```\n\$ (zorvik play --live[^\n]*)\nlive view: http://127\.0\.0\.1:\d+/\?token=", text)
    assert command, "the README shows the command and the line it prints"
    args = parse_args(command.group(1).split()[1:])
    assert args.live and args.command == "play"
    picture = re.search(r"!\[[^\]]+\]\((docs/[\w.-]+\.png)\)", text).group(1)
    assert (README.parent / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_ctrl_c_while_the_page_is_served_ends_the_command_with_its_answer(tmp_path):
    """A real SIGINT once the session is over: run() returns, the record is kept and
    the answer printed as ever."""
    command = [sys.executable, "-m", "zorvik_host", "play", "--live", "--live-linger", "120", "--seed", "7",
               "--json", "--data-dir", str(tmp_path / "data")]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=INTERRUPTIBLE)
    try:
        said = []
        for line in process.stderr:
            said.append(line)
            if "stays served" in line:
                break
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err
    assert "live view: stopped" in err and json.loads(out)["outcome"] == "Won"
