"""Importing Add_strategy_Zorvik: each case in a fresh interpreter, with a copy of the
built module in a directory of its own so that its page is a test file."""

import importlib.util
import json
import os
import shutil
import sys

import pytest

from conftest import run_python
from zorvik_host.installer_cli import ALREADY_LISTED, ANCHOR, ENTRY

BUILT = importlib.util.find_spec("Add_strategy_Zorvik").origin
PAGE = f"<select>\n    {ANCHOR}\n    <option>x</option>\n</select>\n".encode()
INSTALLED = (f"<select>\n    {ANCHOR}\n{' ' * 48}{ENTRY}\n    <option>x</option>\n</select>\n"
             .replace("\n", os.linesep).encode())


@pytest.fixture
def beside(tmp_path):
    """A directory holding a copy of the built installer and a page next to it."""
    directory = tmp_path / "host"
    directory.mkdir()
    shutil.copy(BUILT, directory)
    (directory / "index.html").write_bytes(PAGE)
    return directory


def import_from(directory, before="", after="", check=True):
    """Import the installer found in `directory` in a new process; returns the process."""
    return run_python(f"""
import sys
sys.path.insert(0, {str(directory)!r})
{before}
import Add_strategy_Zorvik as installer
assert installer.__file__.startswith({str(directory)!r})
{after}
""", check=check)


def test_import_lists_the_strategy_in_the_page_beside_the_module(beside, tmp_path):
    proc = import_from(beside, after="""
import json, os
names = [n for n in vars(installer) if not n.startswith("__")]
print(json.dumps({"names": names, "code1": installer.code1, "base_path": installer.base_path,
                  "file_path_html": installer.file_path_html,
                  "modules": [installer.os is os, installer.sys is sys],
                  "function": [installer.add_code_after_line.__name__,
                               installer.add_code_after_line.__module__,
                               installer.add_code_after_line.__doc__]}))
""")
    attributes = json.loads(proc.stdout)   # nothing else printed on success
    assert attributes == {
        "names": ["os", "sys", "add_code_after_line", "code1", "base_path", "file_path_html"],
        "code1": "\n" + " " * 48 + ENTRY + "\n",
        "base_path": str(beside),
        "file_path_html": os.path.join(str(beside), "index.html"),
        "modules": [True, True],
        "function": ["add_code_after_line", "Add_strategy_Zorvik", None],
    }
    assert len(attributes["code1"]) == 88
    assert (beside / "index.html").read_bytes() == INSTALLED


def test_packed_host_directory_is_preferred(beside, tmp_path):
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    (unpacked / "index.html").write_bytes(PAGE)
    proc = import_from(beside, before=f"sys._MEIPASS = {str(unpacked)!r}",
                       after="print(installer.base_path, installer.file_path_html)")
    assert proc.stdout.split() == [str(unpacked), os.path.join(str(unpacked), "index.html")]
    assert (unpacked / "index.html").read_bytes() == INSTALLED
    assert (beside / "index.html").read_bytes() == PAGE


def test_other_errors_of_the_packed_directory_lookup_fail_the_import(beside):
    proc = import_from(beside, before="""
import types
class Broken(types.ModuleType):
    @property
    def _MEIPASS(self):
        raise RuntimeError("unpacking went wrong")
sys.__class__ = Broken
try:
    import Add_strategy_Zorvik
except RuntimeError as e:
    print("failed:", e, "Add_strategy_Zorvik" in sys.modules)
sys.__class__ = types.ModuleType
""")
    assert proc.stdout.splitlines()[0] == "failed: unpacking went wrong False"
    # the later import, with the lookup mended, starts afresh and installs
    assert (beside / "index.html").read_bytes() == INSTALLED


def test_missing_page_is_reported_and_the_import_succeeds(beside):
    (beside / "index.html").unlink()
    proc = import_from(beside)
    page = os.path.join(str(beside), "index.html")
    assert proc.stdout.splitlines() == [
        f"An error occurred: [Errno 2] No such file or directory: {page!r}"]
    assert os.listdir(beside) == [os.path.basename(BUILT)]


def test_a_page_path_that_names_no_file_is_reported_and_the_import_succeeds(beside):
    """Where no lock can be taken (a NUL in the packed directory's name), the
    installer goes on unlocked and reports what opening the page says."""
    proc = import_from(beside, before="sys._MEIPASS = '/no\\0where'")
    assert proc.stdout.splitlines() == ["An error occurred: embedded null byte"]
    assert (beside / "index.html").read_bytes() == PAGE


def test_second_import_in_the_same_process_changes_nothing(beside):
    import_from(beside, after=f"""
import importlib
with open(installer.file_path_html, "wb") as f:     # the user takes the entry out again
    f.write({PAGE!r})
installer.code1 = "changed"                          # a rerun of the body would rebind it
del sys.modules["Add_strategy_Zorvik"]
import Add_strategy_Zorvik as again
assert again is installer and importlib.reload(again) is installer
assert installer.code1 == "changed"
""")
    assert (beside / "index.html").read_bytes() == PAGE


def test_second_process_leaves_a_single_entry(beside):
    assert import_from(beside).stdout == ""
    page = os.path.join(str(beside), "index.html")
    assert import_from(beside).stdout.splitlines() == [ALREADY_LISTED.format(page=page)]
    assert (beside / "index.html").read_bytes() == INSTALLED


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="file size limit, Linux")
@pytest.mark.parametrize("filler", [0, 100_000], ids=["small page", "page beyond one buffer"])
def test_failing_write_leaves_the_page_byte_for_byte_unchanged(beside, filler):
    page_bytes = PAGE + b"<!--" + b"=" * filler + b"-->\r\n"
    (beside / "index.html").write_bytes(page_bytes)
    # No file may grow beyond the page's own size: the longer new text cannot be written.
    proc = import_from(beside, before=f"""
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({len(page_bytes)}, resource.RLIM_INFINITY))
""")
    assert proc.stdout.splitlines() == ["An error occurred: [Errno 27] File too large"]
    assert (beside / "index.html").read_bytes() == page_bytes
    assert sorted(os.listdir(beside)) == sorted([os.path.basename(BUILT), "index.html"])


def test_second_interpreter_is_refused(beside):
    proc = import_from(beside, after=f"""
import _xxsubinterpreters as interpreters
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import sys; sys.path[:] = {[str(beside)] + sys.path!r}\\n"
                            "import Add_strategy_Zorvik")
except interpreters.RunFailedError as e:
    print(e)
""")
    assert proc.stdout.strip() == ("<class 'ImportError'>: Interpreter change detected - this "
                                   "module can only be loaded into one interpreter per process.")
