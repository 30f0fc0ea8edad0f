"""The C++ layers: rules/ is standard C++ alone, and every include runs down the map.

    Zorvik.cpp                 the composition root
    session/  analysis/        the live session; the simulator and its kin
    module/                    the functions' declarations, the originals registry,
                               the wheel's Python objects, the rule functions
    exact/                     the exact engine (only its module.cpp touches Python)
    frame/    rules/           C-API plumbing; the rules in plain C++
"""

import re
import subprocess

import pytest

from compiled_probe import FLOAT_FLAGS, STRATEGY, cxx_compiler

RULES = sorted(p for p in (STRATEGY / "rules").iterdir() if p.suffix in (".hpp", ".cpp"))

# What each directory of strategy/ may include of strategy/.
MAY_INCLUDE = {
    "frame": {"frame"},
    "rules": {"rules"},
    "module": {"module", "frame", "rules"},
    "exact": {"exact", "frame", "rules"},
    "session": {"session", "module", "frame", "rules"},
    "analysis": {"analysis", "module", "frame", "rules"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.MULTILINE)


def included_directories(source):
    return set(INCLUDE.findall(source.read_text()))


@pytest.mark.parametrize("source", RULES, ids=lambda p: p.name)
def test_each_file_of_the_rules_compiles_without_python(source):
    # No Python include path: a file that reached Python.h, or a layer that
    # does, would not compile.
    subprocess.run([cxx_compiler(), "-std=c++20", *FLOAT_FLAGS, "-fsyntax-only", f"-I{STRATEGY}",
                    "-x", "c++", str(source)], check=True)


@pytest.mark.parametrize("directory", sorted(MAY_INCLUDE))
def test_each_layer_includes_only_the_layers_below_it(directory):
    reached = {f"{source.name} -> {d}/" for source in sorted((STRATEGY / directory).iterdir())
               for d in included_directories(source) - MAY_INCLUDE[directory]}
    assert reached == set()


def test_every_directory_of_the_module_has_its_place_on_the_map():
    directories = {p.name for p in STRATEGY.iterdir() if p.is_dir()}
    assert directories == set(MAY_INCLUDE)
