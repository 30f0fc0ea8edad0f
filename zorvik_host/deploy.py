"""Putting the strategy into a host: its modules beside the host's page, and
its entry in that page.

A host keeps its page `index.html` and the modules it imports in one folder.
`deploy` copies the installed `Zorvik` and `Add_strategy_Zorvik` there, then
lists the strategy in the page as `zorvik install` does. Every module file is
first written in full under a temporary name in that folder and flushed to
disk; only then do the finished files replace the old ones by rename, so the
host never finds a half-copied module.
"""

from __future__ import annotations

import enum
import filecmp
import importlib.machinery
import importlib.metadata
import os
import shutil
import stat
from dataclasses import dataclass
from os import PathLike
from pathlib import Path
from typing import TYPE_CHECKING

from . import __version__, page_install, safe_files

if TYPE_CHECKING:
    from .output import Output

DISTRIBUTION = "zorvik"
HOST_MODULES = ("Zorvik", "Add_strategy_Zorvik")
PAGE = "index.html"


class DeployError(page_install.InstallError):
    """The host folder cannot take the strategy."""


class State(enum.Enum):
    NEW = "the host has no copy"
    CURRENT = "the host's copy is this one, byte for byte"
    OTHER = "the host holds a different copy"


@dataclass(frozen=True)
class ModuleCopy:
    source: Path
    target: Path
    state: State


@dataclass(frozen=True)
class Plan:
    host: Path
    page: Path
    copies: tuple[ModuleCopy, ...]
    page_needs_entry: bool

    @property
    def others(self) -> list[ModuleCopy]:
        return [c for c in self.copies if c.state is State.OTHER]

    @property
    def up_to_date(self) -> bool:
        return not self.page_needs_entry and all(c.state is State.CURRENT for c in self.copies)


def _top_level_module(name: str) -> str | None:
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if name.endswith(suffix) and "/" not in name:
            return name[: -len(suffix)]
    return None


def installed_modules() -> list[Path]:
    """The files of the host's modules as this installation holds them: the
    distribution's top-level extension modules for this interpreter."""
    try:
        files = importlib.metadata.distribution(DISTRIBUTION).files or []
    except importlib.metadata.PackageNotFoundError:
        raise DeployError(f"{DISTRIBUTION} is not installed in this environment") from None
    found = {}
    for file in files:
        name = _top_level_module(file.as_posix())
        if name is not None:
            found[name] = Path(file.locate())
    missing = [name for name in HOST_MODULES if name not in found or not found[name].is_file()]
    if missing:
        raise DeployError(f"this installation of {DISTRIBUTION} holds no {' or '.join(missing)} module")
    return [found[name] for name in sorted(found)]


def _state(source: Path, target: Path) -> State:
    if not os.path.lexists(target):
        return State.NEW
    if not target.is_file():
        raise DeployError(f"{target} is in the way: it is not a regular file")
    return State.CURRENT if filecmp.cmp(source, target, shallow=False) else State.OTHER


def plan(host_dir: str | PathLike[str], modules: list[Path] | None = None) -> Plan:
    """What a deploy into `host_dir` would do; refuses a folder without the page,
    and a page that cannot take the entry, before anything is copied."""
    host = Path(host_dir).expanduser()
    if not host.is_dir():
        raise DeployError(f"{host} is not a folder (give the host's folder, the one holding its {PAGE})")
    page = host / PAGE
    if not page.is_file():
        raise DeployError(f"{host} holds no {PAGE}: this is not a host's folder")
    needs_entry = page_install.needs_entry(page)
    sources = installed_modules() if modules is None else [Path(m) for m in modules]
    copies = tuple(ModuleCopy(s, host / s.name, _state(s, host / s.name)) for s in sources)
    return Plan(host, page, copies, needs_entry)


def _stage(copy: ModuleCopy) -> Path:
    """A complete copy of the module on disk under a temporary name beside its target."""
    kept = copy.target if copy.state is not State.NEW else copy.source
    with open(copy.source, "rb") as source:
        return safe_files.write_beside(copy.target, lambda out: shutil.copyfileobj(source, out),
                                       mode=stat.S_IMODE(os.stat(kept).st_mode),
                                       prefix=f".{copy.target.name}.", suffix=".tmp")


def _sync_directory(directory: Path) -> None:
    """Make the renames durable (POSIX; elsewhere a rename is already final)."""
    if os.name != "posix":
        return
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def deploy(p: Plan, *, force: bool = False) -> None:
    """Carry out the plan: copy what the host lacks, replace other copies only
    with `force`, then list the strategy in the page."""
    if p.others and not force:
        raise DeployError(refusal(p))
    pending = [c for c in p.copies if c.state is not State.CURRENT]
    staged: list[tuple[Path, ModuleCopy]] = []
    try:
        try:
            for copy in pending:
                staged.append((_stage(copy), copy))
        except OSError as exc:
            raise DeployError(f"cannot copy the modules into {p.host} ({exc}); nothing was changed") from exc
        replaced: list[str] = []
        while staged:
            temporary, copy = staged[0]
            try:
                os.replace(temporary, copy.target)
            except OSError as exc:
                done = f"{', '.join(replaced)} already replaced" if replaced else "nothing was changed"
                raise DeployError(f"cannot put {copy.target.name} in place ({exc}); {done}") from exc
            replaced.append(copy.target.name)
            staged.pop(0)
    finally:
        for temporary, _ in staged:
            temporary.unlink(missing_ok=True)
    if pending:
        _sync_directory(p.host)
    if p.page_needs_entry:
        page_install.install(p.page)


def refusal(p: Plan) -> str:
    names = ", ".join(c.target.name for c in p.others)
    one = len(p.others) == 1
    return (f"{p.host} holds {'a copy' if one else 'copies'} of {names} that "
            f"{'differs' if one else 'differ'} from this build; run again with --force to replace "
            f"{'it' if one else 'them'}")


def describe(p: Plan, *, dry_run: bool, force: bool) -> list[str]:
    """One line per file: what was done, or with `dry_run` what would be."""
    def module_line(c: ModuleCopy) -> str:
        if c.state is State.CURRENT:
            return "up to date"
        if c.state is State.NEW:
            return "would be copied" if dry_run else "copied"
        if not force:
            return "differs from this build; kept (--force replaces it)"
        return "would replace the copy there" if dry_run else "replaced the copy that was there"

    if p.page_needs_entry:
        page = "would list Zorvik" if dry_run else "lists Zorvik now"
    else:
        page = "already lists Zorvik"
    rows = [(c.target.name, module_line(c)) for c in p.copies] + [(p.page.name, page)]
    width = max(len(name) for name, _ in rows)
    if p.up_to_date:
        head = f"{p.host} is up to date with zorvik {__version__}; nothing to do"
    elif dry_run:
        head = f"Deploying zorvik {__version__} into {p.host} would do this (dry run: nothing changed)"
    else:
        head = f"Deployed zorvik {__version__} into {p.host}"
    return [head] + [f"  {name:<{width}}  {what}" for name, what in rows]
