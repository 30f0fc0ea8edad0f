"""Small C++ programs built from the project's pure sources (standard C++ alone,
no Python headers), so that tests reach the core directly."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# The C++ sources: beside tests/, or where ZORVIK_SOURCE_DIR says when the
# suite runs against an installed wheel.
ROOT = Path(os.environ.get("ZORVIK_SOURCE_DIR") or Path(__file__).resolve().parent.parent)
STRATEGY = ROOT / "strategy"
PROBES = Path(__file__).resolve().parent / "probes"

# The flags the modules are built with that matter for floating point.
FLOAT_FLAGS = ("-ffp-contract=off", "-fno-fast-math")


def cxx_compiler() -> str:
    """A C++ compiler on the PATH (the test is skipped where there is none)."""
    found = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if found is None or sys.platform == "win32":
        pytest.skip("needs a C++ compiler")
    return found


def build_program(work: Path, sources: list[Path], name: str = "probe", flags: tuple[str, ...] = ()) -> Path:
    """The program made of the C++ `sources`, built in `work` with the compiler's
    `flags` besides the usual ones: the sources compile side by side, then link."""
    compiler = cxx_compiler()
    objects = [work / f"{i}-{source.stem}.o" for i, source in enumerate(sources)]
    compiling = [subprocess.Popen([compiler, "-std=c++20", "-O2", *FLOAT_FLAGS, *flags, f"-I{STRATEGY}",
                                   "-c", str(source), "-o", str(obj)])
                 for source, obj in zip(sources, objects)]
    assert [c.wait() for c in compiling] == [0] * len(compiling), "a probe source did not compile"
    program = work / name
    subprocess.run([compiler, *map(str, objects), "-o", str(program)], check=True)
    return program


def build_probe(work: Path, source: str, *sources: Path, flags: tuple[str, ...] = ()) -> Path:
    """The program made of `source` (C++ text) and the project's `sources`, in `work`,
    with the compiler's `flags` besides the usual ones."""
    main = work / "probe.cpp"
    main.write_text(source)
    return build_program(work, [main, *sources], flags=flags)


def load_extension(work: Path, source: Path, name: str):
    """The extension module `name` built from the C++ `source` against this
    interpreter's headers, with the project's strategy/ folder on the include
    path (under the sanitizer run, with the sanitizers too), then imported."""
    import importlib.util
    import sysconfig

    compiler = cxx_compiler()
    flags = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"] if os.environ.get(
        "ZORVIK_SANITIZED") == "1" else []
    target = work / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    subprocess.run([compiler, "-std=c++20", "-O1", "-g", "-fPIC", "-shared", *flags,
                    f"-I{sysconfig.get_paths()['include']}", f"-I{STRATEGY}", str(source), "-o", str(target)],
                   check=True)
    spec = importlib.util.spec_from_file_location(name, target)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
