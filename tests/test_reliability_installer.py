"""The host page under faults: when the installer's rewrite of index.html fails
at any point (a read-only directory, a full file system, a file size limit),
the import still succeeds, reports the error, and leaves the page byte for byte
as it was, with nothing left beside it.

Each case imports the installer in a fresh interpreter with `sys._MEIPASS`
naming the page's directory, which is how the host application finds it."""

from __future__ import annotations

import contextlib
import errno
import io
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import run_python
from page_model import insert_after_first_match
from reliability_support import require_installer

ANCHOR = '<option value="Quessel">Quessel</option> '
ENTRY = "\n" + " " * 48 + '<option value="Zorvik">Zorvik</option>\n'
BLOCK = 4096
TESTS = Path(__file__).parent


def host_page(size: int, newline: str = "\n") -> bytes:
    """A page of exactly `size` bytes with the anchor line in the middle."""
    lines = ["<!DOCTYPE html>", "<html>", "<body>", '<select id="strategy">']
    anchor = [" " * 48 + ANCHOR, " " * 48 + '<option value="Other">Other</option>']
    tail = ["</select>", "</body>", "</html>"]
    filler = "<!-- " + "x" * 60 + " -->"
    body = []
    fixed = sum(len(line) + len(newline) for line in lines + anchor + tail)
    while size - fixed - (len(filler) + len(newline)) * (len(body) + 1) > 100:
        body.append(filler)
    room = size - fixed - (len(filler) + len(newline)) * len(body) - len(newline)
    body.append("<!--" + "y" * (room - 7) + "-->")
    half = len(body) // 2
    text = newline.join(lines + body[:half] + anchor + body[half:] + tail) + newline
    page = text.encode()
    assert len(page) == size
    return page


def registered(page: bytes) -> bytes:
    """The page as a successful registration writes it."""
    return insert_after_first_match(page.decode(), ENTRY, ANCHOR).encode()


def import_installer(directory: Path, prelude: str = "", postlude: str = ""):
    """Imports the installer in a fresh interpreter that finds its page in
    `directory`, with a fault set up by `prelude` (see page_faults.py)."""
    code = (f"import sys\nsys.path.insert(0, {str(TESTS)!r})\nimport page_faults\n"
            f"sys._MEIPASS = {str(directory)!r}\n{prelude}\n"
            f"import Add_strategy_Zorvik\n{postlude}\n")
    return run_python(code, check=False, env={"PYTHONDONTWRITEBYTECODE": "1"})


# ---------------------------------------------------------------------------
# Ways to make the write fail

PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _run(*command):
    return subprocess.run(command, capture_output=True, text=True, env=PLAIN_ENV)


@contextlib.contextmanager
def tmpfs(path: Path, kib: int):
    path.mkdir(exist_ok=True)
    mounted = _run("mount", "-t", "tmpfs", "-o", f"size={kib}k,mode=0755", "tmpfs", str(path))
    if mounted.returncode != 0:
        raise OSError(mounted.stderr)
    try:
        yield path
    finally:
        _run("umount", "-l", str(path))


def _can_mount() -> bool:
    if os.geteuid() != 0 or shutil.which("mount") is None:
        return False
    probe = Path(tempfile.mkdtemp(prefix="zorvik-mount-"))
    try:
        with tmpfs(probe, 64):
            return True
    except OSError:
        return False
    finally:
        probe.rmdir()


CAN_MOUNT = _can_mount()


def size_limit(limit: int):
    """Prelude and postlude: writes beyond `limit` bytes of any file fail."""
    return (f"page_faults.limit_file_size({limit})", "page_faults.lift_file_size_limit()")


def failing_file_objects(error: int, after: int | None):
    """Prelude and postlude: files opened for writing fail with `error` once
    `after` characters are written, or (None) at the opening; for where no
    file system can be made to fail."""
    return (f"page_faults.fail_file_writes({error}, {after})",
            "page_faults.report_unused_injection()")


@contextlib.contextmanager
def read_only_directory(tmp_path: Path, page: bytes):
    """The page in a directory that cannot be written: a read-only tmpfs when
    this runs as root (root ignores permission bits), else permission bits,
    else a file object that fails with EROFS."""
    if CAN_MOUNT:
        with tmpfs(tmp_path / "ro", 256) as directory:
            (directory / "index.html").write_bytes(page)
            remounted = _run("mount", "-o", "remount,ro", str(directory))
            assert remounted.returncode == 0, remounted.stderr
            yield directory, "", ""
    elif os.geteuid() != 0:
        directory = tmp_path / "ro"
        directory.mkdir()
        (directory / "index.html").write_bytes(page)
        (directory / "index.html").chmod(0o444)
        directory.chmod(0o555)
        try:
            yield directory, "", ""
        finally:
            directory.chmod(0o755)
    else:
        directory = tmp_path / "ro"
        directory.mkdir()
        (directory / "index.html").write_bytes(page)
        yield (directory, *failing_file_objects(errno.EROFS, None))


@contextlib.contextmanager
def full_file_system(tmp_path: Path, page: bytes, free_blocks: int):
    """The page on a small tmpfs filled up so that `free_blocks` blocks are
    left; without a mount, a file object that fails once that much is written."""
    if not CAN_MOUNT:
        directory = tmp_path / "full"
        directory.mkdir()
        (directory / "index.html").write_bytes(page)
        yield (directory, *failing_file_objects(errno.ENOSPC, free_blocks * BLOCK))
        return
    with tmpfs(tmp_path / "full", 128) as directory:
        (directory / "index.html").write_bytes(page)
        fillers = []
        while True:
            filler = directory / f"filler-{len(fillers):03d}"
            try:
                filler.write_bytes(b"f" * BLOCK)
            except OSError as exc:
                assert exc.errno == errno.ENOSPC
                filler.unlink()
                break
            fillers.append(filler)
        for filler in fillers[:free_blocks]:
            filler.unlink()
        yield directory, "", ""


# ---------------------------------------------------------------------------

PAGE = host_page(3 * BLOCK - 10)  # three blocks; with the entry it needs four
CRLF_PAGE = host_page(2 * BLOCK, "\r\n")


def _faults():
    """(name, fault, page, whether every sound writer must fail)"""
    cases = [("read-only directory", lambda tmp: read_only_directory(tmp, PAGE), PAGE, True),
             ("read-only directory, CRLF page",
              lambda tmp: read_only_directory(tmp, CRLF_PAGE), CRLF_PAGE, True)]
    # No room for a second copy of the page; with no block free, none for an
    # in-place rewrite either.
    for free in (0, 1, 2, 3):
        cases.append((f"full file system, {free} blocks free",
                      lambda tmp, free=free: full_file_system(tmp, PAGE, free), PAGE,
                      free == 0))
    new_size = len(registered(PAGE))
    for limit in (0, 1, BLOCK, new_size // 2, new_size - 1):
        cases.append((f"file size limit {limit}",
                      lambda tmp, limit=limit: _in_dir(tmp, limit), PAGE, True))
    return cases


@contextlib.contextmanager
def _in_dir(tmp_path: Path, limit: int):
    directory = tmp_path / "page"
    directory.mkdir()
    (directory / "index.html").write_bytes(PAGE)
    yield (directory, *size_limit(limit))


def test_the_page_is_registered_when_nothing_fails(tmp_path):
    """The control: without a fault the same import does rewrite the page."""
    require_installer()
    (tmp_path / "index.html").write_bytes(PAGE)
    child = import_installer(tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout == ""
    assert (tmp_path / "index.html").read_bytes() == registered(PAGE)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index.html"]


@pytest.mark.parametrize("kind, fault, original, must_fail", _faults(),
                         ids=[c[0] for c in _faults()])
def test_a_failed_write_leaves_the_page_as_it_was(kind, fault, original, must_fail, tmp_path):
    require_installer()
    with fault(tmp_path) as (directory, prelude, postlude):
        before = sorted(p.name for p in directory.iterdir())
        child = import_installer(directory, prelude, postlude)
        after = sorted(p.name for p in directory.iterdir())
        page = (directory / "index.html").read_bytes()
    assert child.returncode == 0, f"the import failed:\n{child.stderr}"
    assert "no write through open()" not in child.stdout, (
        "the installer does not write through open(), so this fault cannot be injected")
    assert after == before, "files were left beside the page"
    if page == registered(original) and not must_fail:
        assert child.stdout == ""  # there was room enough for an in-place rewrite
        return
    assert page == original, (
        f"the page was changed: {len(page)} bytes now, {len(original)} before")
    assert child.stdout.startswith("An error occurred: "), child.stdout
