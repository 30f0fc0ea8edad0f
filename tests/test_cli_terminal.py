"""The command on a terminal: long work shows its progress and says up front what it
will cost, and Ctrl-C leaves a clean line. Each command runs on a pseudo-terminal of
its own, whose screen is read back as a terminal would show it."""

from __future__ import annotations

import fcntl
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import time

import pytest

from conftest import INTERRUPTIBLE

pty = pytest.importorskip("pty")
if shutil.which("setsid") is None:
    pytest.skip("setsid (util-linux) gives the command its terminal", allow_module_level=True)

COLUMNS = 100


def screen(output: bytes) -> list[str]:
    """The lines a terminal shows for `output`: a carriage return goes back to the start
    of the line, and what follows overwrites what stood there."""
    lines: list[list[str]] = [[]]
    column = 0
    for char in output.decode("utf-8", "replace"):
        if char == "\r":
            column = 0
        elif char == "\n":
            lines.append([])
            column = 0
        elif char.isprintable():
            line = lines[-1]
            line.extend(" " * (column + 1 - len(line)))
            line[column] = char
            column += 1
    return ["".join(line).rstrip() for line in lines]


class Terminal:
    """`zorvik ARGV` on a pseudo-terminal of COLUMNS columns: what it wrote, as it comes."""

    def __init__(self, *argv: str) -> None:
        # The command is started as any other child (no fork of this threaded process that
        # then runs Python code): `setsid --ctty` makes the terminal its controlling one, so
        # that a typed Ctrl-C reaches it as SIGINT.
        self.fd, child_end = pty.openpty()
        fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
        try:
            self.process = subprocess.Popen(
                ["setsid", "--ctty", sys.executable, "-m", "zorvik_host", *argv],
                stdin=child_end, stdout=child_end, stderr=child_end, close_fds=True,
                preexec_fn=INTERRUPTIBLE)
        finally:
            os.close(child_end)
        self.output = b""
        self.status: int | None = None

    def read_until(self, text: bytes, timeout: float = 60) -> bool:
        """Reads until `text` has been written (True) or the command ended (False)."""
        deadline = time.monotonic() + timeout
        while text not in self.output and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:  # the command ended and closed the terminal
                    return text in self.output
                if not chunk:
                    return text in self.output
                self.output += chunk
        return text in self.output

    def type(self, keys: bytes) -> None:
        os.write(self.fd, keys)

    def wait(self, timeout: float = 60) -> int:
        self.read_until(b"\0never written\0", timeout)
        self.status = self.process.wait(timeout)
        os.close(self.fd)
        return self.status

    def kill(self) -> None:
        if self.status is None:
            self.process.kill()
            self.process.wait()
            os.close(self.fd)
            self.status = -9


@pytest.fixture
def terminal():
    started: list[Terminal] = []

    def start(*argv: str) -> Terminal:
        started.append(Terminal(*argv))
        return started[-1]
    yield start
    for shown in started:
        shown.kill()


def test_ctrl_c_clears_the_status_line_before_it_says_so(terminal, tmp_path):
    shown = terminal("play", "--speed", "20", "--no-window", "--seed", "7", "--data-dir", str(tmp_path))
    assert shown.read_until(b"spin    2"), shown.output
    shown.type(b"\x03")  # Ctrl-C: the terminal echoes "^C" where the status line ends
    assert shown.wait() == 130
    lines = [line for line in screen(shown.output) if line]
    assert lines[-1] == "zorvik: interrupted", lines
    # Up front, what only a terminal is told: the session's exact expected length.
    assert lines[0].startswith("This session lasts about 17 bets on average (exact odds): 7 minutes"), lines


def test_a_large_exact_solve_says_its_bound_then_counts_the_states_it_builds(terminal, tmp_path):
    shown = terminal("odds", "--base-unit", "0.1", "--balance", "10000", "--goal", "1000", "--max-loss", "5000",
                     "--max-states", "2147483646")
    assert shown.read_until(b"states built"), shown.output  # in the first second, long before any answer
    shown.read_until(b"\0not yet\0", timeout=0.5)
    shown.type(b"\x03")
    assert shown.wait() == 130
    lines = [line for line in screen(shown.output) if line]
    assert lines[0] == ("The exact odds need at least 3,150,000 states (the budget is 2,147,483,646,"
                        " --max-states): building and solving them takes a while.")
    counts = [int(n) for n in re.findall(rb"states built: (\d+) states", shown.output)]
    assert counts and counts == sorted(counts) and counts[-1] > 0
    assert lines[-1] == "zorvik: interrupted"


# What a command says up front of what it will cost, off a terminal (on standard error,
# nothing on standard output before the answer): (command line, budget patches, status,
# what standard error says first, or None for nothing before the answer).
UP_FRONT = {
    "a session far too long": (["play", "--balance", "1e9", "--goal", "1e9", "--max-loss", "1e9", "--base-unit",
                                "0.1"], {}, 2, "zorvik play: error: this session would last about 10,000,000,000"
                                               " bets (roughly: as many as the max loss holds base units;"),
    "a session whose length is rough": (["play", "--speed", "max"], {"LENGTH_STATES": 10}, 0,
                                        "This session lasts about 50 bets (roughly: as many as the max loss"
                                        " holds base units; the exact odds are out of reach): 21 minutes at"
                                        " the table's pace"),
    "a session whose exact length only a terminal is told": (["play"], {}, 0, None),
    "a large exact chain": (["odds", "--base-unit", "0.1"], {"SAY_STATES": 3000}, 0,
                            "The exact odds need at least 3,100 states (the budget is 5,000,000, --max-states):"
                            " building and solving them takes a while."),
    "a small exact chain": (["odds"], {}, 0, None),
}


@pytest.mark.parametrize("argv, patches, status, first", UP_FRONT.values(), ids=UP_FRONT.keys())
def test_what_a_command_says_up_front_of_its_cost(capsys, monkeypatch, tmp_path, argv, patches, status, first):
    from conftest import run_cli
    from zorvik_host.cli import odds, play
    for name, value in patches.items():
        monkeypatch.setattr(play if hasattr(play, name) else odds, name, value)
    data = ["--data-dir", str(tmp_path), "--no-window"] if argv[0] == "play" else []
    code, out, err = run_cli(capsys, *argv, *data)
    assert code == status, err
    said = err.splitlines()
    if first is None:
        assert not said, err
    else:
        assert said[0].startswith(first), err
    assert not any(line in out for line in said)
