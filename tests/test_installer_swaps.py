"""The page swapped between the installer's read and its write.

Whoever can write the host's folder can put another file, or a link to one,
in the page's place while the installer (perhaps run by root) works on it.
The installer writes only the file it read: a page swapped meanwhile is
refused, and neither the file read nor the one put in its place changes.
This holds for the installer's import, `zorvik install` and `zorvik deploy`;
page_faults makes the swap right after the installer reads the page's lines,
or later, while it writes the new text (or the copy of the old)."""

import builtins
import os
import stat
import sys
from pathlib import Path

import pytest

import page_faults
from conftest import run_cli, run_python
from zorvik_host.installer_cli import ANCHOR, ENTRY, load_installer

pytestmark = pytest.mark.skipif(sys.platform == "win32",
                                reason="symbolic links need privileges there")

TESTS = Path(__file__).parent
PAGE = f"<select>\n    {ANCHOR}\n</select>\n".encode()
# Another file that a rewrite would change too: it holds the anchor as well.
OTHER = f"<!-- another file -->\n<select>\n{ANCHOR}\n</select>\n".encode()
REFUSED = "An error occurred: Not the file that was read: {page!r}"
SWAPS = ["for a link", "for another file"]


def rewritten_in_place(page: Path) -> None:
    """A second name for the page: it is then rewritten in place, not replaced."""
    os.link(page, page.parent / "linked.html")


ROUTES = [pytest.param(lambda page: None, id="replaced"),
          pytest.param(rewritten_in_place, id="rewritten in place")]


@pytest.fixture
def files(tmp_path):
    """(the host's folder, its page, another file outside it)."""
    host = tmp_path / "host"
    host.mkdir()
    (host / "index.html").write_bytes(PAGE)
    (tmp_path / "other.html").write_bytes(OTHER)
    return host, host / "index.html", tmp_path / "other.html"


def assert_refused(host: Path, page: Path, other: Path, how: str, beside=()):
    """Every file as it was: the page read (moved aside by the swap) and any
    second name of it, what was put in the page's place, and the other file."""
    assert (host / "index.html.read").read_bytes() == PAGE
    if (host / "linked.html").exists():
        assert (host / "linked.html").read_bytes() == PAGE
    assert other.read_bytes() == OTHER
    assert page.is_symlink() == (how == "for a link")
    assert page.read_bytes() == OTHER
    expected = {"index.html", "index.html.read", *beside}
    assert {p.name for p in host.iterdir()} - {"linked.html"} == expected, \
        "a file was left beside the page"


def swapping(monkeypatch, page: Path, other: Path, how: str,
             moment: str = page_faults.MOMENTS[0]) -> None:
    monkeypatch.setattr(builtins, "open",
                        page_faults.opening_with_swap(str(page), str(other), how, moment))


moments = pytest.mark.parametrize("moment", page_faults.MOMENTS)


@moments
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("how", SWAPS)
def test_the_import_refuses_a_swapped_page(files, how, route, moment):
    host, page, other = files
    route(page)
    child = run_python(f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        import page_faults
        page_faults.swap_after_reading({str(page)!r}, {str(other)!r}, {how!r}, {moment!r})
        sys._MEIPASS = {str(host)!r}
        import Add_strategy_Zorvik
        """, env={"PYTHONDONTWRITEBYTECODE": "1"})
    assert child.stdout.startswith(REFUSED.format(page=str(page))), child.stdout
    assert len(child.stdout.splitlines()) == 1
    assert_refused(host, page, other, how)


@moments
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("how", SWAPS)
def test_zorvik_install_refuses_a_swapped_page(capsys, monkeypatch, files, how, route, moment):
    host, page, other = files
    route(page)
    load_installer()
    swapping(monkeypatch, page, other, how, moment)
    status, out, err = run_cli(capsys, "install", str(page))
    assert (status, out) == (1, "")
    assert err.startswith("zorvik: error: the page was not changed: "
                          + REFUSED.format(page=str(page))), err
    assert_refused(host, page, other, how)


@moments
@pytest.mark.parametrize("how", SWAPS)
def test_zorvik_deploy_refuses_a_swapped_page(capsys, monkeypatch, files, how, moment):
    host, page, other = files
    load_installer()
    swapping(monkeypatch, page, other, how, moment)
    status, _, err = run_cli(capsys, "deploy", str(host))
    assert status == 1
    assert "the page was not changed: " + REFUSED.format(page=str(page)) in err, err
    modules = [p.name for p in host.iterdir() if p.name.startswith(("Zorvik", "Add_strategy"))]
    assert len(modules) == 2
    assert_refused(host, page, other, how, beside=modules)


def test_a_link_repointed_after_the_read_leaves_its_new_target_alone(
        capsys, monkeypatch, files):
    """The page given as a link: the file it named when read gets the entry."""
    host, link, other = files
    real = host / "real.html"
    link.rename(real)
    link.symlink_to(real)
    installer = load_installer()
    swapping(monkeypatch, link, other, "link repointed")
    installer.add_code_after_line(str(link), installer.code1, ANCHOR)
    assert capsys.readouterr().out == ""
    assert real.read_text().count(ENTRY) == 1
    assert other.read_bytes() == OTHER
    assert os.readlink(link) == str(other)
    assert sorted(p.name for p in host.iterdir()) == ["index.html", "real.html"]


def test_the_new_pages_permission_bits_go_to_no_other_file(capsys, monkeypatch, files):
    """The temporary file swapped for a link while the new text is written:
    the page's permission bits are set on the file written, not on the
    link's target."""
    host, page, other = files
    page.chmod(0o644)
    other.chmod(0o600)
    installer = load_installer()

    def open_swapping_the_temporary(file, mode="r", *args, **kwargs):
        if isinstance(file, int) and mode == "w":
            [temporary] = host.glob(".index.html.*.tmp")
            temporary.unlink()
            temporary.symlink_to(other)
        return open(file, mode, *args, **kwargs)

    monkeypatch.setattr(installer, "open", open_swapping_the_temporary, raising=False)
    installer.add_code_after_line(str(page), installer.code1, ANCHOR)
    capsys.readouterr()
    assert stat.S_IMODE(other.stat().st_mode) == 0o600
    assert other.read_bytes() == OTHER
