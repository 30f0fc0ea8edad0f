"""Installers running at once on one page: `zorvik install`, `zorvik deploy`
and the installer's own import, six processes started together, list the
strategy exactly once and leave every other line as it was, whether the page
is replaced by rename or (with a second hard link) rewritten in place."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import INTERRUPTIBLE
from page_model import insert_after_first_match
from zorvik_host.installer_cli import ANCHOR, ENTRY

CODE1 = "\n" + " " * 48 + ENTRY + "\n"
WRITERS = 6

# Each child gets ready (imports what it needs), says so, waits for the start
# signal, then does its one step: the processes really start together.
START = """
import os, sys, time
ready, go = sys.argv[1], sys.argv[2]
{prepare}
open(ready, "w").close()
while not os.path.exists(go):
    time.sleep(0.001)
{act}
"""

STEPS = {
    "install": ("from zorvik_host.cli import main",
                "sys.exit(main(['install', sys.argv[3]]))"),
    "deploy": ("from zorvik_host.cli import main",
               "sys.exit(main(['deploy', os.path.dirname(sys.argv[3])]))"),
    "import": ("sys._MEIPASS = os.path.dirname(sys.argv[3])",
               "import Add_strategy_Zorvik"),
}


def page_text(lines: int) -> str:
    """A page of about `lines` distinct lines, the anchor in the middle."""
    body = [f"    <!-- line {n:06d} {'x' * 60} -->" for n in range(lines)]
    half = lines // 2
    return "\n".join(["<select>", *body[:half], "    " + ANCHOR, *body[half:], "</select>"]) + "\n"


def run_together(kinds: list[str], page: Path, workdir: Path) -> list[subprocess.CompletedProcess]:
    go = workdir / "go"
    children = []
    for n, kind in enumerate(kinds):
        prepare, act = STEPS[kind]
        code = textwrap.dedent(START).format(prepare=prepare, act=act)
        ready = workdir / f"ready-{n}"
        children.append((ready, subprocess.Popen(
            [sys.executable, "-c", code, str(ready), str(go), str(page)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
    deadline = time.monotonic() + 60
    while not all(ready.exists() for ready, _ in children):
        assert time.monotonic() < deadline, "the installers did not get ready"
        assert all(child.poll() is None for _, child in children), "an installer ended early"
        time.sleep(0.005)
    go.touch()
    done = []
    for _, child in children:
        out, err = child.communicate(timeout=120)
        done.append(subprocess.CompletedProcess(child.args, child.returncode, out, err))
    for ready, _ in children:
        ready.unlink()
    go.unlink()
    return done


MIXES = {
    "install": ["install"] * WRITERS,
    "import": ["import"] * WRITERS,
    "install and import": ["install", "import"] * (WRITERS // 2),
    "deploy and install": ["deploy", "install"] * (WRITERS // 2),
}


@pytest.mark.parametrize("linked", [False, True], ids=["replaced by rename", "rewritten in place"])
@pytest.mark.parametrize("mix", list(MIXES))
def test_concurrent_installers_list_the_strategy_once(tmp_path, mix, linked):
    host = tmp_path / "host"
    host.mkdir()
    page = host / "index.html"
    original = page_text(20_000)          # about 1.5 MB: a rewrite takes a while
    expected = insert_after_first_match(original, CODE1, ANCHOR)
    other_name = tmp_path / "second-name.html"
    for _ in range(3):
        page.write_text(original)
        if linked:
            other_name.unlink(missing_ok=True)
            os.link(page, other_name)     # a second name: the page is rewritten in place
        results = run_together(MIXES[mix], page, tmp_path)
        for result in results:
            assert result.returncode == 0, result.stderr
            assert "error" not in result.stdout.lower(), result.stdout
        assert page.read_text() == expected
        if linked:
            assert os.path.samefile(page, other_name)
        leftovers = {p.name for p in host.iterdir()} - {"index.html"}
        assert not {name for name in leftovers if name.startswith(".")}, leftovers
        for module in leftovers:
            (host / module).unlink()      # deploy's copies: each round deploys afresh


def test_a_reader_waits_out_an_installer_holding_the_page(tmp_path):
    """The page lock is held from the read to the rename: an installer that
    finds the page locked reads it only once the holder lets go."""
    page = tmp_path / "index.html"
    page.write_text(page_text(10))
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, os, sys, time
        fd = os.open({str(page)!r}, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
        time.sleep(1.0)
        with open({str(page)!r}, "a") as f:
            f.write("<!-- the holder's last line -->\\n")
        """)], stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    from zorvik_host.installer_cli import load_installer
    installer = load_installer()
    installer.add_code_after_line(str(page), installer.code1, ANCHOR)
    holder.wait(timeout=30)
    text = page.read_text()
    assert text.count(ENTRY) == 1 and text.endswith("<!-- the holder's last line -->\n")


def test_ctrl_c_ends_an_installer_waiting_for_the_page(tmp_path):
    page = tmp_path / "index.html"
    page.write_text(page_text(10))
    before = page.read_bytes()
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, os, time
        fd = os.open({str(page)!r}, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
        time.sleep(60)
        """)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        waiter = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
            from zorvik_host.installer_cli import ANCHOR, load_installer
            installer = load_installer()
            print("waiting", flush=True)
            installer.add_code_after_line({str(page)!r}, installer.code1, ANCHOR)
            """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=INTERRUPTIBLE)
        assert waiter.stdout.readline() == "waiting\n"
        time.sleep(0.5)
        waiter.send_signal(signal.SIGINT)
        _, err = waiter.communicate(timeout=30)
        assert waiter.returncode != 0 and "KeyboardInterrupt" in err
        assert page.read_bytes() == before
    finally:
        holder.kill()
        holder.wait()
