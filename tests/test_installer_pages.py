"""add_code_after_line on pages of every shape: the bytes it leaves and the lines it prints."""

import errno
import io
import json
import os
import re
import stat
import sys
import tempfile
from contextlib import redirect_stdout

import pytest
from page_model import insert_after_first_match
from hypothesis import given, settings, strategies as st

from conftest import run_python
from zorvik_host.installer_cli import ANCHOR, ENTRY, load_installer

NEW_LINE = " " * 48 + ENTRY          # the line code1 adds
NOT_FOUND = f"Target line '{ANCHOR}' not found in file. Code not added."


@pytest.fixture(scope="module")
def installer():
    return load_installer()


def as_written(text: str) -> bytes:
    """What a text-mode write of `text` leaves on disk."""
    return text.replace("\n", os.linesep).encode()


CODE1 = object()   # stands for the installer's own code1


def run(installer, capsys, page, code=CODE1, target=ANCHOR):
    installer.add_code_after_line(page, installer.code1 if code is CODE1 else code, target)
    return capsys.readouterr().out.splitlines()


def python_error(action) -> str:
    """The step-7 line for whatever error Python itself raises doing `action`."""
    try:
        action()
    except Exception as error:
        return f"An error occurred: {error}"
    raise AssertionError("expected the action to fail")


PAGES = [
    # id, page bytes, expected text after the run (None: left as it was), printed
    ("lf", f"<select>\n  {ANCHOR}\n</select>\n".encode(),
     f"<select>\n  {ANCHOR}\n{NEW_LINE}\n</select>\n", []),
    ("crlf", f"<select>\r\n{ANCHOR}\r\n</select>\r\n".encode(),
     f"<select>\n{ANCHOR}\n{NEW_LINE}\n</select>\n", []),
    ("lone cr", f"<select>\r{ANCHOR}\r</select>\r".encode(),
     f"<select>\n{ANCHOR}\n{NEW_LINE}\n</select>\n", []),
    ("anchor on last line, no final line end", f"<select>\n{ANCHOR}".encode(),
     f"<select>\n{ANCHOR}\n{NEW_LINE}\n", []),
    ("anchor twice: only the first", f"{ANCHOR}1\n{ANCHOR}2\n".encode(),
     f"{ANCHOR}1\n{NEW_LINE}\n{ANCHOR}2\n", []),
    ("indented, text after the anchor", f"\t    {ANCHOR}<!-- q -->\nend\n".encode(),
     f"\t    {ANCHOR}<!-- q -->\n{NEW_LINE}\nend\n", []),
    ("without its trailing blank", f"<select>\n{ANCHOR.rstrip()}\n</select>\n".encode(),
     None, [NOT_FOUND]),
    ("other case", f"<select>\n{ANCHOR.lower()}\n</select>\r\n".encode(), None, [NOT_FOUND]),
    ("empty page", b"", None, [NOT_FOUND]),
]


@pytest.mark.parametrize("page_bytes, expected, printed",
                         [case[1:] for case in PAGES], ids=[case[0] for case in PAGES])
def test_pages(installer, capsys, tmp_path, page_bytes, expected, printed):
    page = tmp_path / "index.html"
    page.write_bytes(page_bytes)
    assert run(installer, capsys, str(page)) == printed
    assert page.read_bytes() == (page_bytes if expected is None else as_written(expected))
    assert os.listdir(tmp_path) == ["index.html"]


def missing_page(directory):
    return directory / "missing.html"


def directory_as_page(directory):
    (directory / "index.html").mkdir()
    return directory / "index.html"


def undecodable_page(directory):
    (directory / "index.html").write_bytes(b"\xff\xfe<select>\n" + ANCHOR.encode())
    return directory / "index.html"


@pytest.mark.parametrize("make_page", [missing_page, directory_as_page, undecodable_page])
def test_unreadable_pages_are_reported_and_left_alone(installer, capsys, tmp_path, make_page):
    page = str(make_page(tmp_path))
    before = sorted(os.listdir(tmp_path))
    content = open(page, "rb").read() if os.path.isfile(page) else None
    expected = python_error(lambda: open(page, "r").readlines())
    assert run(installer, capsys, page) == [expected]
    assert sorted(os.listdir(tmp_path)) == before
    if content is not None:
        assert open(page, "rb").read() == content


def test_target_not_a_string_is_reported(installer, capsys, tmp_path):
    page = tmp_path / "index.html"
    page.write_bytes(ANCHOR.encode())
    assert run(installer, capsys, str(page), target=7) == [
        python_error(lambda: 7 in ANCHOR)]
    # an empty page makes no substring test, hence the not-found message
    page.write_bytes(b"")
    assert run(installer, capsys, str(page), target=7) == [
        "Target line '7' not found in file. Code not added."]


# --- failures while writing: the page keeps every byte --------------------------------

PAGE = f"<select>\n  {ANCHOR}\n</select>\n".encode()


@pytest.fixture
def page(tmp_path):
    path = tmp_path / "index.html"
    path.write_bytes(PAGE)
    return path


def assert_untouched(page):
    assert page.read_bytes() == PAGE
    assert os.listdir(page.parent) == ["index.html"]   # no temporary file left behind


@pytest.mark.parametrize("code", [5, None, b"bytes"])
def test_code_that_is_not_a_string_leaves_the_page_whole(installer, capsys, page, code):
    expected = python_error(lambda: io.TextIOWrapper(io.BytesIO()).write(code))
    assert run(installer, capsys, str(page), code=code) == [expected]
    assert_untouched(page)


class _DiskFullAfterOneWrite:
    """A text file for writing whose disk fills up after the first line."""

    def __init__(self, real):
        self._real = real

    def writelines(self, lines):
        lines = iter(lines)
        self._real.write(next(lines))
        self._real.flush()
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def __getattr__(self, name):
        return getattr(self._real, name)


def test_disk_full_midway_leaves_the_page_whole(installer, capsys, page, monkeypatch):
    def open_filling_up(file, mode="r", *args, **kwargs):
        real = open(file, mode, *args, **kwargs)
        return _DiskFullAfterOneWrite(real) if mode == "w" else real
    monkeypatch.setattr(installer, "open", open_filling_up, raising=False)
    assert run(installer, capsys, str(page)) == [
        f"An error occurred: [Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}"]
    assert_untouched(page)


def test_failing_replace_removes_the_temporary_file(installer, capsys, page, monkeypatch):
    def refuse(src, dst):
        raise OSError(errno.EXDEV, "refused", src)
    monkeypatch.setattr(os, "replace", refuse)
    out = run(installer, capsys, str(page))
    assert len(out) == 1 and out[0].startswith(f"An error occurred: [Errno {errno.EXDEV}] refused")
    assert_untouched(page)


def test_interrupts_are_not_handled(installer, page, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(installer, "open", interrupted, raising=False)
    with pytest.raises(KeyboardInterrupt):
        installer.add_code_after_line(str(page), installer.code1, ANCHOR)


# --- what the rewrite keeps -------------------------------------------------------------

@pytest.mark.skipif(sys.platform == "win32", reason="POSIX permission bits")
@pytest.mark.parametrize("mode", [0o640, 0o604, 0o666])
def test_permission_bits_are_kept(installer, capsys, page, mode):
    page.chmod(mode)
    assert run(installer, capsys, str(page)) == []
    assert stat.S_IMODE(page.stat().st_mode) == mode
    assert NEW_LINE in page.read_text()


@pytest.mark.skipif(sys.platform == "win32", reason="symbolic links need privileges there")
def test_a_linked_page_stays_a_link(installer, capsys, tmp_path):
    real = tmp_path / "real" / "index.html"
    real.parent.mkdir()
    real.write_bytes(PAGE)
    link = tmp_path / "index.html"
    link.symlink_to(real)
    assert run(installer, capsys, str(link)) == []
    assert link.is_symlink()
    assert NEW_LINE in real.read_text()
    assert sorted(os.listdir(real.parent)) == ["index.html"]


# --- pages the user may not write: run as an unprivileged user --------------------------

UNWRITABLE = r"""
    import json, os, shutil, sys, tempfile
    from zorvik_host.installer_cli import ANCHOR, load_installer
    installer = load_installer()
    if os.geteuid() == 0:          # root writes anything: act as nobody instead
        os.setgid(65534)
        os.setuid(65534)
    work = tempfile.mkdtemp()
    page = os.path.join(work, "index.html")
    with open(page, "wb") as f:
        f.write(PAGE)
    os.chmod(page, PAGE_MODE)
    os.chmod(work, DIR_MODE)
    try:
        installer.add_code_after_line(page, installer.code1, ANCHOR)
        with open(page, "rb") as f:
            after = f.read()
        plain_error = None
        if not PAGE_MODE & 0o200:
            try:
                open(page, "w")   # fails before it could empty the page
            except OSError as e:
                plain_error = str(e)
        print(json.dumps({"work": work, "plain_error": plain_error, "same": after == PAGE,
                          "files": os.listdir(work)}))
    finally:
        os.chmod(work, 0o700)
        shutil.rmtree(work)
"""


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="POSIX users and permissions")
@pytest.mark.parametrize("page_mode, dir_mode", [
    pytest.param(0o444, 0o755, id="read-only page"),
    pytest.param(0o444, 0o555, id="read-only page in a read-only directory"),
    pytest.param(0o644, 0o555, id="read-only directory"),
])
def test_unwritable_pages_stay_whole(page_mode, dir_mode):
    code = (f"PAGE = {PAGE!r}\nPAGE_MODE = {page_mode}\nDIR_MODE = {dir_mode}\n"
            + UNWRITABLE.replace("\n    ", "\n"))
    lines = run_python(code).stdout.splitlines()
    result = json.loads(lines[-1])
    assert result["same"] and result["files"] == ["index.html"]
    if page_mode == 0o444:
        # the very error the plain rewrite would have given
        assert result["plain_error"] is not None
        assert lines[:-1] == [f"An error occurred: {result['plain_error']}"]
    else:
        # the page itself is writable, but no temporary file can be made beside it
        temporary = re.escape(os.path.join(result["work"], ".index.html.")) + r"[^/']+\.tmp"
        assert len(lines) == 2
        assert re.fullmatch(r"An error occurred: \[Errno 13\] Permission denied: '"
                            + temporary + "'", lines[0])


# --- the routine against a model of it --------------------------------------------------

def model(page_bytes: bytes, code: str, target: str):
    """The insertion as plain Python: (bytes on disk afterwards, printed lines)."""
    inserted = insert_after_first_match(page_bytes.decode("utf-8"), code, target)
    if inserted is None:
        return page_bytes, [f"Target line '{target}' not found in file. Code not added."]
    return as_written(inserted), []


pieces = st.sampled_from([ANCHOR, ANCHOR.rstrip(), "Quessel", " ", "x", "\n", "\r\n", "\r", "é"])


@settings(max_examples=150, deadline=None)
@given(page=st.lists(pieces, max_size=12).map("".join),
       code=st.sampled_from(["\nZ\n", "", "Z", "\r\n"]))
def test_agrees_with_the_model(installer, page, code):
    page_bytes = page.encode()
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "index.html")
        with open(path, "wb") as f:
            f.write(page_bytes)
        out = io.StringIO()
        with redirect_stdout(out):
            installer.add_code_after_line(path, code, ANCHOR)
        with open(path, "rb") as f:
            assert (f.read(), out.getvalue().splitlines()) == model(page_bytes, code, ANCHOR)
