"""What the wheel ships besides the modules: one version, type stubs that type
checkers find and that describe the modules' functions as they bind, and the
package's own types."""

import ast
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile
from email.parser import HeaderParser
from pathlib import Path

import pytest

import installation
import zorvik_host
from signatures import PARAMETERS

INSTALLER_PARAMETERS = {"add_code_after_line": ["file_path", "code_to_add", "target_line"]}


def plain_env() -> dict:
    """The environment without the sanitizer runtimes, for the tools run here (not under test)."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}


def wheel_metadata_version() -> str:
    """The Version of the wheel's METADATA: the wheel file itself when the suite
    tests one (tools/test-wheel names it), else the installed copy of it."""
    wheel = os.environ.get("ZORVIK_WHEEL")
    if not wheel:
        return installation.distribution().metadata["Version"]
    with zipfile.ZipFile(wheel) as archive:
        name = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
        return HeaderParser().parsestr(archive.read(name).decode())["Version"]


def stub_owners(module: str) -> list[importlib.metadata.Distribution]:
    stub = f"{module}-stubs/__init__.pyi"
    return [d for d in importlib.metadata.distributions()
            if any(f.as_posix() == stub for f in d.files or [])]


def test_the_command_the_metadata_and_the_stubs_name_one_version():
    script = shutil.which("zorvik", path=sysconfig.get_path("scripts"))
    assert script, "the zorvik command is not installed beside this interpreter"
    # In the suite's own environment: building its options loads the exact engine,
    # which a sanitizer build cannot load without the runtimes preloaded.
    printed = subprocess.run([script, "--version"], capture_output=True, text=True, check=True,
                             timeout=60).stdout
    assert printed == f"zorvik {zorvik_host.__version__}\n"
    assert wheel_metadata_version() == zorvik_host.__version__
    for module in installation.stub_files():
        owners = stub_owners(module)
        assert [d.metadata["Name"] for d in owners] == [installation.DISTRIBUTION]
        assert owners[0].version == zorvik_host.__version__


def test_the_installed_check_catches_a_source_tree_on_the_path(tmp_path):
    tree = tmp_path / "tree"
    (tree / "zorvik_host").mkdir(parents=True)
    (tree / "zorvik_host" / "__init__.py").write_text("")
    code = (f"import sys; sys.path[:0] = [{str(tree)!r}, {str(Path(__file__).parent)!r}]\n"
            "import installation\nprint(*installation.problems_with_installed_imports(), sep='\\n')")
    printed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                             timeout=60).stdout
    assert f"zorvik_host comes from {tree / 'zorvik_host' / '__init__.py'}" in printed
    assert f"sys.path entry {tree} offers another zorvik_host" in printed


def test_every_top_level_module_ships_its_stubs():
    top_level = {name for name in installation.extension_modules() if "." not in name}
    assert top_level == set(installation.stub_files()) == {"Zorvik", "Add_strategy_Zorvik"}


def stub_functions(module: str) -> dict[str, ast.FunctionDef]:
    tree = ast.parse(installation.stub_files()[module].read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.parametrize("module, parameters", [
    ("Zorvik", PARAMETERS),
    ("Add_strategy_Zorvik", INSTALLER_PARAMETERS),
])
def test_the_stubs_bind_parameters_as_the_modules_do(module, parameters):
    functions = stub_functions(module)
    assert list(functions) == list(parameters)
    for name, expected in parameters.items():
        args = functions[name].args
        positional_only = [a.arg for a in args.posonlyargs]
        either = [a.arg for a in args.args]
        if len(expected) == 1:
            assert (positional_only, either) == (expected, []), name
        else:
            assert (positional_only, either) == ([], expected), name
        assert not (args.vararg or args.kwarg or args.kwonlyargs or args.defaults), name
        assert functions[name].returns is not None, name


# Each line of the caller either type-checks or carries the mypy error code it must get.
CALLER = '''
from typing import Literal
import Add_strategy_Zorvik
import Zorvik
from zorvik_host.host import format_time
from zorvik_host.table import TableConfig

chance: float = Zorvik.Zorvik_Percentage(1, 100, 10, 50, None, True)
outcome: Literal["yes", "no"] = Zorvik.Zorvik_Simulator(base_unit=0.5, initial_balance=100, goal=10, max_loss=50)
unit, best = Zorvik.Zorvik_Optimal_Base_Unit("Casino", "Roulette 1", "USD", 100, 10, 50, None)
option, results = Zorvik.scan_n_numbers("Casino", "Roulette 1", "USD", 100, 100, [], True, "", 1, True)
first: str = Zorvik.check_even_bet_loss([2, 4, 6])[0] + option.upper()
column: int = Zorvik.get_column(17) + Zorvik.get_winning_columns(col1=1, col2=2)[0] + best.__int__()
Zorvik.place_bet_on("Casino", "Roulette 1", option)
Add_strategy_Zorvik.add_code_after_line(Add_strategy_Zorvik.file_path_html, Add_strategy_Zorvik.code1, "x")
Zorvik.get_column(result=17)  # call-arg
Zorvik.get_winning_columns(1)  # call-arg
Zorvik.place_bet_on("Casino", "Roulette 1", "red", chips=2)  # call-arg
Zorvik.check_even_bet_loss([2, 4, 6], [1])  # call-arg
Zorvik.Zorvik_Simulator("1", 100, 10, 50)  # arg-type
wrong: str = Zorvik.Zorvik_Percentage(1, 100, 10, 50, None, True)  # assignment
nothing = Zorvik.Zorvik_Strategy("C", "T", "USD", 1, 100, 10, 50, 0, "a@b.c", 1, False)  # func-returns-value
Add_strategy_Zorvik.add_code_after_line("index.html", "x")  # call-arg
shown: str = format_time(59)
TableConfig(history="12")  # arg-type
'''


def test_mypy_finds_the_stubs_and_checks_calls_against_them(tmp_path):
    caller = tmp_path / "caller.py"
    caller.write_text(textwrap.dedent(CALLER))
    expected = {number: [line.rsplit("# ", 1)[1]]
                for number, line in enumerate(caller.read_text().splitlines(), start=1) if "  # " in line}
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, "--no-error-summary", caller.name],
                          capture_output=True, text=True, cwd=tmp_path, env=plain_env(), timeout=300)
    errors = {}
    for line in proc.stdout.splitlines():
        found = re.match(r"caller\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        assert found or ": note: " in line, f"unexpected mypy output:\n{proc.stdout}{proc.stderr}"
        if found:
            errors.setdefault(int(found[1]), []).append(found[2])
    assert errors == expected, proc.stdout


def wheel_requirements() -> list[str]:
    """Requires-Dist of the wheel under test, else of the installed distribution."""
    wheel = os.environ.get("ZORVIK_WHEEL")
    if not wheel:
        return installation.distribution().metadata.get_all("Requires-Dist") or []
    with zipfile.ZipFile(wheel) as archive:
        name = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
        return HeaderParser().parsestr(archive.read(name).decode()).get_all("Requires-Dist") or []


def test_every_package_the_code_imports_comes_with_a_plain_install():
    # `pip install zorvik`, no extras: what a player gets must draw, so matplotlib is no extra.
    plain = {re.split(r"[\s<>=!~\[;(]", r, maxsplit=1)[0].lower().replace("_", "-")
             for r in wheel_requirements() if ";" not in r}
    own = {"zorvik_host", "Zorvik", "Add_strategy_Zorvik"}
    imported = set()
    for source in Path(zorvik_host.__file__).parent.rglob("*.py"):
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                imported |= {alias.name.partition(".")[0] for alias in node.names}
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                imported.add(node.module.partition(".")[0])
    third_party = {m for m in imported if m not in sys.stdlib_module_names and m not in own}
    assert "matplotlib" in third_party
    assert {m.lower().replace("_", "-") for m in third_party} <= plain, plain
