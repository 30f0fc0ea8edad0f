"""Where the zorvik distribution is installed, and what the tests import from it."""

from __future__ import annotations

import importlib.machinery
import importlib.metadata
import importlib.util
import sys
from pathlib import Path

DISTRIBUTION = "zorvik"
HOST_PACKAGE = "zorvik_host"


def distribution() -> importlib.metadata.Distribution:
    return importlib.metadata.distribution(DISTRIBUTION)


def _module_name(relative: str) -> str | None:
    """The dotted name of an extension module file of this interpreter, else None."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if relative.endswith(suffix):
            return relative[: -len(suffix)].replace("/", ".")
    return None


def extension_modules() -> dict[str, Path]:
    """Every extension module the distribution installed, by dotted name."""
    found = {}
    for file in distribution().files or []:
        name = _module_name(file.as_posix())
        if name is not None:
            found[name] = Path(file.locate()).resolve()
    return found


def stub_files() -> dict[str, Path]:
    """The stub-only package of each top-level module, by module name."""
    found = {}
    for file in distribution().files or []:
        parts = file.parts
        if len(parts) == 2 and parts[0].endswith("-stubs") and parts[1] == "__init__.pyi":
            found[parts[0][: -len("-stubs")]] = Path(file.locate()).resolve()
    return found


def _inside(path: Path, directory: Path) -> bool:
    return path.resolve().is_relative_to(directory.resolve())


def _origin(name: str) -> str | None:
    """Where `name` is (or would be) imported from; None where it cannot be found."""
    loaded = sys.modules.get(name)
    if loaded is not None:
        return getattr(loaded, "__file__", None)
    try:
        found = importlib.util.find_spec(name)
    except ImportError:
        return None
    return found.origin if found is not None else None


def problems_with_installed_imports() -> list[str]:
    """Why this process would not be testing the installed distribution: each
    module must come from the venv, and no other sys.path entry may offer one."""
    venv = Path(sys.prefix)
    if sys.prefix == sys.base_prefix:
        return [f"{sys.executable} does not run in a virtual environment"]
    problems = []
    modules = extension_modules()
    if not modules:
        problems.append(f"the {DISTRIBUTION} distribution lists no extension module")
    root = Path(distribution().locate_file("")).resolve()
    installed = dict(modules)
    installed[HOST_PACKAGE] = root / HOST_PACKAGE / "__init__.py"
    for name, expected in installed.items():
        origin = _origin(name)
        if origin is None or Path(origin).resolve() != expected or not _inside(expected, venv):
            problems.append(f"{name} comes from {origin}, not from {expected} in {venv}")
    for entry in sys.path:
        where = Path(entry or ".").resolve()
        if (where / HOST_PACKAGE).is_dir() and where != root:
            problems.append(f"sys.path entry {where} offers another {HOST_PACKAGE}")
    return problems


def describe() -> str:
    dist = distribution()
    modules = ", ".join(sorted(extension_modules()))
    return f"{DISTRIBUTION} {dist.version} at {dist.locate_file('')} (modules: {modules})"
