"""The data directory: a symbolic link inside it is refused and never followed;
the store and the outbox are made owner-only."""

import pytest

from records_support import send_report, table_with


def _play(data):
    from zorvik_host.cli import main
    return main(["play", "--data-dir", str(data), "--seed", "1"])


def _odds_plot(data):
    from zorvik_host.cli import main
    return main(["odds", "--data-dir", str(data), "--plot"])


# entry, what the message calls it, the command that would write it
LINKED_ENTRIES = [
    ("outbox", "mail outbox", _play),
    ("curves", "curve directory", _play),
    ("zorvik.sqlite3", "session store file", _play),
    ("zorvik.sqlite3-journal", "session store file", _play),
    ("plots", "picture directory", _odds_plot),
]


@pytest.mark.parametrize("dangling", [False, True], ids=["to an outside directory", "dangling"])
@pytest.mark.parametrize("entry, what, command", LINKED_ENTRIES, ids=[e[0] for e in LINKED_ENTRIES])
def test_a_link_inside_the_data_directory_is_refused_and_never_followed(
        tmp_path, capsys, entry, what, command, dangling):
    outside = tmp_path / "outside"
    outside.mkdir(mode=0o755)
    outside.chmod(0o755)
    target = outside / "missing" if dangling else outside
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    data = tmp_path / "data"
    data.symlink_to(chosen)                  # the data directory itself may be a link
    (chosen / entry).symlink_to(target)
    assert command(data) == 1
    err = capsys.readouterr().err
    assert f"the {what} {data / entry} is a symbolic link" in err
    assert list(outside.iterdir()) == [] and (outside.stat().st_mode & 0o777) == 0o755
    assert (chosen / entry).is_symlink()


def test_the_store_and_the_outbox_are_made_owner_only_and_exclusively(tmp_path):
    table = table_with(tmp_path)
    send_report(table)
    table.store.check()
    assert (tmp_path / "zorvik.sqlite3").stat().st_mode & 0o777 == 0o600
    assert (tmp_path / "outbox").stat().st_mode & 0o777 == 0o700
    assert [p.stat().st_mode & 0o777 for p in (tmp_path / "outbox").iterdir()] == [0o600]
