import os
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
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
