"""zorvik deploy: the installed modules into a host's folder, the strategy into its page."""

import os
import stat
from pathlib import Path

import pytest

from conftest import run_cli, run_python
from zorvik_host import deploy
from zorvik_host.installer_cli import ANCHOR, ENTRY

PAGE = f"<select>\n    {ANCHOR}\n</select>\n"
MODULES = deploy.installed_modules()
OLDER = b"an older build of the module"


def snapshot(folder: Path) -> dict:
    """Every file in the folder (hidden ones too): its bytes, mode and inode."""
    return {p.name: (p.read_bytes(), p.stat().st_mode, p.stat().st_ino)
            for p in sorted(folder.iterdir()) if p.is_file()}


@pytest.fixture
def host(tmp_path):
    folder = tmp_path / "host"
    folder.mkdir()
    (folder / "index.html").write_text(PAGE)
    return folder


def run(capsys, *argv):
    return run_cli(capsys, "deploy", *map(str, argv))


def test_the_installation_offers_both_host_modules_and_nothing_nested():
    names = {path.name.split(".")[0] for path in MODULES}
    assert set(deploy.HOST_MODULES) <= names
    assert all(path.parent == MODULES[0].parent and path.is_file() for path in MODULES)


def test_a_first_deploy_copies_working_modules_and_lists_the_strategy(capsys, host):
    status, out, err = run(capsys, host)
    assert status == 0, err
    assert out.splitlines()[0].startswith(f"Deployed zorvik {deploy.__version__} into {host}")
    assert sorted(p.name for p in host.iterdir()) == sorted(["index.html", *(m.name for m in MODULES)])
    for module in MODULES:
        assert (host / module.name).read_bytes() == module.read_bytes()
        assert stat.S_IMODE((host / module.name).stat().st_mode) == stat.S_IMODE(module.stat().st_mode)
    assert (host / "index.html").read_text().count(ENTRY) == 1
    # The host imports them from its folder: the installer finds the page it already lists.
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {str(host)!r})
        import Add_strategy_Zorvik, Zorvik
        print(Add_strategy_Zorvik.__file__.startswith({str(host)!r}), Zorvik.__file__.startswith({str(host)!r}))
        """, fake_host=True)
    assert proc.stdout.splitlines() == [
        f"Strategy 'Zorvik' is already listed in '{host / 'index.html'}'. Code not added.", "True True"]


def copies_in(host: Path, content) -> None:
    """Put a copy of every module in the host: this build's (None) or other bytes."""
    for module in MODULES:
        (host / module.name).write_bytes(module.read_bytes() if content is None else content)


@pytest.mark.parametrize("there, force, status, says, replaced", [
    (None, False, 0, "up to date", False),
    (None, True, 0, "up to date", False),
    (OLDER, False, 1, "differs from this build", False),
    (OLDER, True, 0, "replaced the copy that was there", True),
])
def test_copies_already_in_the_host(capsys, host, there, force, status, says, replaced):
    copies_in(host, there)
    (host / "index.html").write_text(PAGE.replace(ANCHOR, ANCHOR + "\n" + ENTRY))
    before = snapshot(host)
    flags = ["--force"] if force else []

    dry_status, dry_out, _ = run(capsys, host, "--dry-run", *flags)
    assert snapshot(host) == before
    assert dry_status == status

    got, out, err = run(capsys, host, *flags)
    assert got == status
    if status:
        assert "--force" in err and "from this build" in err and out == ""
        assert snapshot(host) == before
        assert says in dry_out
        return
    assert says in out
    for module in MODULES:
        assert (host / module.name).read_bytes() == module.read_bytes()
        unchanged = (host / module.name).stat().st_ino == before[module.name][2]
        assert unchanged is not replaced
    if not replaced:
        assert "is up to date" in out.splitlines()[0]
        assert snapshot(host) == before


def test_a_dry_run_of_a_first_deploy_changes_nothing_and_says_what_it_would_do(capsys, host):
    before = snapshot(host)
    status, out, _ = run(capsys, host, "--dry-run")
    assert status == 0 and snapshot(host) == before
    lines = out.splitlines()
    assert "dry run: nothing changed" in lines[0]
    assert sum("would be copied" in line for line in lines) == len(MODULES)
    assert lines[-1].split() == ["index.html", "would", "list", "Zorvik"]


def no_folder(tmp_path):
    return tmp_path / "missing"


def a_file(tmp_path):
    (tmp_path / "index.html").write_text(PAGE)
    return tmp_path / "index.html"


def folder_without_page(tmp_path):
    (tmp_path / "host").mkdir()
    return tmp_path / "host"


def page_without_anchor(tmp_path):
    folder = folder_without_page(tmp_path)
    (folder / "index.html").write_text("<select>\n</select>\n")
    return folder


def module_name_taken_by_a_folder(tmp_path):
    folder = page_without_anchor(tmp_path)
    (folder / "index.html").write_text(PAGE)
    (folder / MODULES[-1].name).mkdir()
    return folder


@pytest.mark.parametrize("make_target, message", [
    (no_folder, "is not a folder"),
    (a_file, "is not a folder"),
    (folder_without_page, "holds no index.html"),
    (page_without_anchor, "has no line holding"),
    (module_name_taken_by_a_folder, "is in the way"),
])
def test_refuses_what_is_not_a_usable_host_before_copying_anything(capsys, tmp_path, make_target, message):
    target = make_target(tmp_path)
    before = snapshot(target) if target.is_dir() else None
    for argv in ([target], [target, "--dry-run"], [target, "--force"]):
        status, out, err = run(capsys, *argv)
        assert status == 1 and message in err and "Traceback" not in err and out == ""
        if before is not None:
            assert snapshot(target) == before


class Failure(OSError):
    pass


def fail_on_call(monkeypatch, name, n):
    """Make os.<name> fail on its n-th call (1-based) during the deploy."""
    real = getattr(os, name)
    calls = []

    def failing(*args, **kwargs):
        calls.append(args)
        if len(calls) == n:
            raise Failure(28, "No space left on device")
        return real(*args, **kwargs)
    monkeypatch.setattr(deploy.os, name, failing)


@pytest.mark.parametrize("there", [None, OLDER], ids=["new host", "older copies"])
@pytest.mark.parametrize("name, n, changed", [
    ("fsync", 1, "nothing was changed"),     # the first module's copy cannot be flushed
    ("fsync", 2, "nothing was changed"),     # the second's cannot
    ("replace", 2, "already replaced"),       # the second cannot be put in place
])
def test_a_failing_copy_leaves_no_partial_file(capsys, host, monkeypatch, there, name, n, changed):
    if there is not None:
        copies_in(host, there)
    before = snapshot(host)
    fail_on_call(monkeypatch, name, n)
    status, out, err = run(capsys, host, "--force")
    assert status == 1 and changed in err and "No space left" in err
    after = snapshot(host)
    assert sorted(after) == sorted(before) or sorted(after) == sorted([*before, MODULES[0].name])
    for module in MODULES:   # every module file is either as it was or a whole copy
        if module.name in after:
            assert after[module.name][0] in (before.get(module.name, (None,))[0], module.read_bytes())
    if changed == "nothing was changed":
        assert after == before
    assert (host / "index.html").read_text() == PAGE   # the page is listed only after the modules

