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
import sys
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


# ---------------------------------------------------------------------------
# What the rewrite keeps: a page that a new file could not stand in for (owned
# by the host's user, with a second name, with extended attributes) is
# rewritten in place, and a page that is not a regular file is refused
# without waiting on it.

HOST_USER = (4242, 4343)  # uid, gid of "the host's user" when the tests run as root


def _owned_by_the_host(page: Path) -> None:
    if os.geteuid() != 0:
        pytest.skip("giving a page to another user needs root")
    os.chown(page, *HOST_USER)


def _with_a_second_name(page: Path) -> None:
    os.link(page, page.parent / "linked.html")


def _with_an_extended_attribute(page: Path) -> None:
    try:
        os.setxattr(page, "user.zorvik-test", b"kept")
    except (AttributeError, OSError) as error:
        pytest.skip(f"no user extended attributes here: {error}")


IDENTITIES = [("owned by the host's user", _owned_by_the_host),
              ("a second hard link", _with_a_second_name),
              ("an extended attribute", _with_an_extended_attribute)]


def _identity(page: Path):
    status = page.stat()
    xattrs = {n: os.getxattr(page, n) for n in os.listxattr(page)} if hasattr(os, "listxattr") \
        else {}
    return status.st_ino, status.st_uid, status.st_gid, status.st_nlink, \
        stat_mode(status), xattrs


def stat_mode(status):
    return status.st_mode & 0o7777


@pytest.mark.parametrize("kind, make", IDENTITIES, ids=[i[0] for i in IDENTITIES])
def test_the_rewrite_keeps_the_pages_identity(kind, make, tmp_path):
    require_installer()
    page = tmp_path / "index.html"
    page.write_bytes(PAGE)
    page.chmod(0o640)
    make(page)
    before = _identity(page)
    beside = sorted(p.name for p in tmp_path.iterdir())
    child = import_installer(tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout == ""
    assert page.read_bytes() == registered(PAGE)
    assert _identity(page) == before, "the page is not the same file any more"
    assert sorted(p.name for p in tmp_path.iterdir()) == beside
    if (tmp_path / "linked.html").exists():
        assert (tmp_path / "linked.html").read_bytes() == registered(PAGE)


# The file size limit lets the copy of the old text be made and stops the
# rewrite in place midway (or, below the page's size, already stops the copy).
IN_PLACE_LIMITS = [(len(PAGE) + len(registered(PAGE))) // 2, BLOCK]


@pytest.mark.parametrize("limit", IN_PLACE_LIMITS)
def test_a_failed_rewrite_in_place_is_undone(limit, tmp_path):
    require_installer()
    page = tmp_path / "index.html"
    page.write_bytes(PAGE)
    _owned_by_the_host(page)
    before = _identity(page)
    child = import_installer(tmp_path, *size_limit(limit))
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"An error occurred: [Errno {errno.EFBIG}] File too large\n"
    assert page.read_bytes() == PAGE
    assert _identity(page) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index.html"]


def _fifo(directory: Path) -> Path:
    os.mkfifo(directory / "index.html")
    return directory / "index.html"


def _link_to_dev_zero(directory: Path) -> Path:
    (directory / "index.html").symlink_to("/dev/zero")
    return directory / "index.html"


NOT_REGULAR = [("a FIFO", _fifo), ("an endless device", _link_to_dev_zero)]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="POSIX FIFOs and devices")
@pytest.mark.parametrize("kind, make", NOT_REGULAR, ids=[c[0] for c in NOT_REGULAR])
def test_a_page_that_is_not_a_regular_file_is_refused_at_once(kind, make, tmp_path):
    """Opening a FIFO for reading would wait for a writer, reading /dev/zero
    would never end: the import must report and go on."""
    require_installer()
    page = make(tmp_path)
    code = (f"import sys\nsys._MEIPASS = {str(tmp_path)!r}\nimport Add_strategy_Zorvik\n")
    try:
        child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                               timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the import waited on the page")
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"An error occurred: Not a regular file: {str(page)!r}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index.html"]
    assert page.is_fifo() if kind == "a FIFO" else page.is_symlink()
