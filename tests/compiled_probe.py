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

# The flags the modules are built with that matter for floating point.
FLOAT_FLAGS = ("-ffp-contract=off", "-fno-fast-math")


def cxx_compiler() -> str:
    """A C++ compiler on the PATH (the test is skipped where there is none)."""
    found = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if found is None or sys.platform == "win32":
        pytest.skip("needs a C++ compiler")
    return found


def build_probe(work: Path, source: str, *sources: Path) -> Path:
    """The program made of `source` (C++ text) and the project's `sources`, in `work`."""
    compiler = cxx_compiler()
    main = work / "probe.cpp"
    main.write_text(source)
    program = work / "probe"
    subprocess.run([compiler, "-std=c++20", "-O2", *FLOAT_FLAGS, f"-I{STRATEGY}", str(main),
                    *map(str, sources), "-o", str(program)], check=True)
    return program
