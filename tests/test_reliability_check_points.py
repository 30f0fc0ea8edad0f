"""Native analysis loops behave like Python code wherever Python code can run.

The cases are the functions of check_point_cases.py; each runs in a fresh
interpreter with a time-out, so that a crash, a hang or a batch that cannot
be interrupted fails that case alone. The re-entry cases that need it run on
a main thread of 1 MiB of stack (a common default for threads, and the main
thread's on Windows). The sanitizer build's frames are far larger (redzones
around every local whose address is taken: a run played on in doubles takes
some 10 KB a level there, against 0.5 KB), so it gets 16 MiB.
"""

from __future__ import annotations

import os
import resource
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from check_point_cases import CASES, SMALL_STACK
from conftest import INTERRUPTIBLE, sigint_as_at_a_terminal
from reliability_support import SANITIZED

TESTS = Path(__file__).parent
STACK = (16 if SANITIZED else 1) << 20

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")


def small_stack():
    sigint_as_at_a_terminal()
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    resource.setrlimit(resource.RLIMIT_STACK, (STACK, hard))


def patched_before_import(name):
    """The patch a "... patched before the import" case needs made first."""
    suffix = " patched before the import"
    return {"ZORVIK_PATCH_BEFORE_IMPORT": name[:-len(suffix)]} if name.endswith(suffix) else {}


@pytest.mark.parametrize("name", CASES)
def test_native_loops_at_check_points(name):
    code = f"import check_point_cases as cases; cases.CASES[{name!r}](); print('held')"
    try:
        child = subprocess.run([sys.executable, "-c", code], cwd=TESTS, capture_output=True, text=True,
                               timeout=600 if SANITIZED else 120,
                               env={**os.environ, **patched_before_import(name)},
                               preexec_fn=small_stack if name in SMALL_STACK else INTERRUPTIBLE)
    except subprocess.TimeoutExpired:
        pytest.fail("the case did not end")
    report = f"exit status {child.returncode}\n{child.stdout[-3000:]}\n{child.stderr[-5000:]}"
    assert child.returncode == 0 and child.stdout.rstrip().endswith("held"), report
