"""The C++ layers: every include of strategy/ runs down the map, and the folders
without Python compile with the standard library alone.

    Zorvik.cpp                 the Zorvik module's composition root
    session/  analysis/        the live session; the simulator and its kin, with
                               the batch runs' hand-over to Python
    module/   exact_module/    the functions' declarations, the originals registry,
                               the wheel's Python objects, the rule functions;
                               the exact engine's module (zorvik_host._exact)
    runs/     exact/           the batch engine; the exact engine      (no Python)
    frame/    rules/           C-API plumbing; the rules               (rules: no Python)
"""

import os
import re
import subprocess

import pytest

from compiled_probe import FLOAT_FLAGS, STRATEGY, cxx_compiler

# What each folder of strategy/ may include of strategy/.
MAY_INCLUDE = {
    "frame": {"frame"},
    "rules": {"rules"},
    "runs": {"runs", "rules"},
    "exact": {"exact", "rules"},
    "module": {"module", "frame", "rules"},
    "exact_module": {"exact_module", "exact", "frame", "rules"},
    "session": {"session", "module", "frame", "rules"},
    "analysis": {"analysis", "runs", "module", "frame", "rules"},
}

# The folders of standard C++ alone: no Python.h, nothing of frame/.
WITHOUT_PYTHON = ("rules", "runs", "exact")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.MULTILINE)
PYTHON_H = re.compile(r'^\s*#\s*include\s+[<"]Python\.h[>"]', re.MULTILINE)


def sources(directory):
    return sorted(p for p in (STRATEGY / directory).iterdir() if p.suffix in (".hpp", ".cpp"))


def included_directories(source):
    return set(INCLUDE.findall(source.read_text()))


PURE_SOURCES = [source for directory in WITHOUT_PYTHON for source in sources(directory)]


@pytest.fixture(scope="module")
def compiled_without_python():
    """Each file of the folders without Python compiled on its own, with no
    Python include path (a file that reached Python.h, or a layer that does,
    would not compile): its compiler's status and complaints, by file. The
    files compile side by side."""
    compiler, results, running = cxx_compiler(), {}, []
    for source in PURE_SOURCES:
        if len(running) >= (os.cpu_count() or 2):
            done, process = running.pop(0)
            results[done] = (process.wait(), process.stderr.read())
        running.append((source, subprocess.Popen(
            [compiler, "-std=c++20", *FLOAT_FLAGS, "-fsyntax-only", f"-I{STRATEGY}", "-x", "c++", str(source)],
            stderr=subprocess.PIPE, text=True)))
    for done, process in running:
        results[done] = (process.wait(), process.stderr.read())
    return results


@pytest.mark.parametrize("source", PURE_SOURCES, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_each_file_without_python_compiles_with_the_standard_library_alone(source, compiled_without_python):
    assert PYTHON_H.search(source.read_text()) is None
    status, complaints = compiled_without_python[source]
    assert status == 0, complaints


@pytest.mark.parametrize("directory", sorted(MAY_INCLUDE))
def test_each_folder_includes_only_the_folders_below_it(directory):
    reached = {f"{source.name} -> {d}/" for source in sources(directory)
               for d in included_directories(source) - MAY_INCLUDE[directory]}
    assert reached == set()


def test_every_folder_of_the_module_has_its_place_on_the_map():
    directories = {p.name for p in STRATEGY.iterdir() if p.is_dir()}
    assert directories == set(MAY_INCLUDE)
