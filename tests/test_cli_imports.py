"""A command starts with what it uses: `zorvik --help` reads no command's module, and
each command imports the modules of its own work only, when it does that work."""

import json

import pytest

from conftest import run_python
from zorvik_host import cli

COMMAND_MODULES = {f"zorvik_host.cli.{name.replace('-', '_')}" for name in cli.COMMANDS}
# What only some commands need: the mail, the store, the live page, the sweeps' processes,
# the progress bars, the pictures.
HEAVY = {"zorvik_host.mail", "email.message", "smtplib", "ssl", "zorvik_host.store", "sqlite3",
         "zorvik_host.live_view", "multiprocessing", "tqdm", "matplotlib"}
STRATEGY = {"Zorvik", "zorvik_host._exact", "zorvik_host.table", "zorvik_host.analysis"}


def modules_after(*argv):
    """The modules a fresh interpreter holds after `zorvik ARGV`, and its exit status."""
    proc = run_python(f"""
        import contextlib, io, json, sys
        from zorvik_host.cli import main
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                status = main({list(argv)!r})
            except SystemExit as exc:
                status = exc.code
        print(json.dumps([status, sorted(sys.modules)]))
    """)
    status, modules = json.loads(proc.stdout.splitlines()[-1])
    return status, set(modules)


@pytest.mark.parametrize("argv, uses, leaves", [
    ([], set(), COMMAND_MODULES | HEAVY | STRATEGY),
    (["--help"], set(), COMMAND_MODULES | HEAVY | STRATEGY),
    (["--version"], set(), COMMAND_MODULES | HEAVY | STRATEGY),
    (["spin"], set(), COMMAND_MODULES | HEAVY | STRATEGY),  # refused: no command of that name
    (["install", "--help"], {"zorvik_host.cli.install"}, HEAVY | STRATEGY),
    (["odds", "--help"], {"zorvik_host.cli.odds"}, HEAVY),
    # the exact odds and the sessions played to measure the spins: no mail, no store
    (["odds"], {"zorvik_host.cli.odds"} | STRATEGY, HEAVY),
    (["odds", "--goal", "5", "--max-loss", "20", "--json"], {"zorvik_host.cli.odds"} | STRATEGY, HEAVY),
])
def test_a_command_line_imports_what_its_command_uses_and_nothing_more(argv, uses, leaves):
    status, modules = modules_after(*argv)
    assert status == (2 if argv == ["spin"] else 0)
    assert uses <= modules, uses - modules
    assert not modules & leaves, modules & leaves
    assert not modules & (COMMAND_MODULES - uses)  # no other command's module
