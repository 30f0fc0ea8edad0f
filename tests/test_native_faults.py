"""What the native code's own failures look like from Python.

A C++ exception that reaches a function's entry point becomes a Python
exception that keeps its text (tests/probes/entry_probe.cpp throws each kind
through the same boundary the modules use); the exact engine runs out of
memory as a MemoryError, and goes on with the worker threads it could start
when the system refuses some or all of them.
"""

import os
import sys
import textwrap
from pathlib import Path

import pytest

from compiled_probe import load_extension
from conftest import run_python
from hostile_values import PRICKLY_METHODS, SPECIAL_NUMBERS, NumberLike, OddFloat, OddInt, Prickly
from reliability_support import SANITIZED
from signatures import OTHER_PARAMETERS
from zorvik_host import _exact

PROBE = Path(__file__).resolve().parent / "probes" / "entry_probe.cpp"


@pytest.fixture(scope="module")
def entry_probe(tmp_path_factory):
    return load_extension(tmp_path_factory.mktemp("entry"), PROBE, "entry_probe")


@pytest.mark.parametrize("how, error, text", [
    ("logic_error", SystemError, "internal error in a Zorvik function: a move back within a block"),
    ("system_error", SystemError, "internal error in a Zorvik function: thread start: "),
    ("bad_text", SystemError, "internal error in a Zorvik function: bad \ufffd text"),
    ("not_std", SystemError, "internal error in a Zorvik function: unknown C++ exception"),
    ("bad_alloc", MemoryError, ""),
    ("python", KeyError, "'set by Python'"),
])
def test_a_cpp_exception_reaches_python_with_its_text(entry_probe, how, error, text):
    with pytest.raises(error) as info:
        entry_probe.fail(how)
    assert type(info.value) is error
    assert str(info.value).startswith(text) if how == "system_error" else str(info.value) == text
    assert entry_probe.fail("none") is None


def test_the_widest_signature_binds_every_parameter_by_keyword(entry_probe):
    names = [f"p{i}" for i in range(16)]
    values = [object() for _ in names]
    by_keyword = dict(reversed(list(zip(names, values))))
    for positional in (0, 1, 15):
        bound = entry_probe.widest(*values[:positional], **dict(list(by_keyword.items())[:16 - positional]))
        assert len(bound) == len(values) and all(a is b for a, b in zip(bound, values)), positional
    with pytest.raises(TypeError, match=r"widest\(\) takes exactly 16 positional arguments \(17 given\)"):
        entry_probe.widest(*values, 0)


# The solve of a chain with one block far larger than the address space left
# to the process: its states cannot all be held.
MEMORY_SHORT = """
    import resource
    from zorvik_host import _exact
    page = resource.getpagesize()
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * page
    resource.setrlimit(resource.RLIMIT_AS, (used + (160 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        _exact.solve(0.01, 10000, 1, 5000, None, 2147483646, 1e-12, 0.0, 0.0, 1e15, None, {threads})
    except MemoryError as e:
        print("MemoryError", e)
    except BaseException as e:
        print("other", type(e).__name__, e)
    else:
        print("returned")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or SANITIZED,
                    reason="an address-space limit, which the sanitizers' shadow memory ignores")
@pytest.mark.parametrize("threads", [1, 4])
def test_memory_running_out_is_a_memory_error(threads):
    out = run_python(MEMORY_SHORT.format(threads=threads)).stdout.split()
    assert out[0] == "MemoryError", out


# The same solve twice: on one thread, then on 64 after the process may start
# only `allowed` more threads. The system counts threads per user and spares
# root: run as root, the child takes on the user nobody first.
FEW_THREADS = """
    import os, resource
    from zorvik_host import exact

    def tasks_of(uid):
        count = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                for tid in os.listdir(f"/proc/{{pid}}/task"):
                    with open(f"/proc/{{pid}}/task/{{tid}}/status") as status:
                        count += any(line.split()[1:2] == [str(uid)]
                                     for line in status if line.startswith("Uid:"))
            except OSError:
                pass
        return count

    settings = {settings}
    one = exact.solve(*settings, threads=1)
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    limit = tasks_of(os.getuid()) + {allowed}
    hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_NPROC, (limit, hard))
    many = exact.solve(*settings, threads=64)
    print("same" if many == one else ("differ", one, many))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_NPROC and /proc")
@pytest.mark.parametrize("allowed", [0, 3])
@pytest.mark.parametrize("settings", [
    (0.3, 100, 10, 50),     # workers to push the spins
    (0.5, 100, 10, 50),     # and to build blocks ahead: 35 k states
])
def test_workers_the_system_refuses_leave_the_answer_as_it_is(settings, allowed):
    code = FEW_THREADS.format(settings=settings, allowed=allowed)
    assert run_python(textwrap.dedent(code), cwd="/").stdout.strip() == "same"


# The exact engine's entry, called by name with one parameter at a time
# replaced by something odd: it returns, or raises an ordinary exception.
SOLVE_PARAMETERS = OTHER_PARAMETERS["solve"][1]
PLAIN_SOLVE = (0.5, 100.0, 10.0, 50.0, 20.0, 1_000_000, 1e-13, 1e-12, 1e8, 1e9, None, 2)
ODD_VALUES = SPECIAL_NUMBERS + [None, "1", b"1", [1.0], Prickly(*PRICKLY_METHODS), Prickly(), OddFloat(2.0),
                                OddInt(3), NumberLike(), object(), lambda states: None]


@pytest.mark.parametrize("parameter", SOLVE_PARAMETERS)
def test_the_exact_solve_takes_any_value_in_any_parameter(parameter):
    plain = _exact.solve(*PLAIN_SOLVE)
    for value in ODD_VALUES:
        arguments = dict(zip(SOLVE_PARAMETERS, PLAIN_SOLVE), **{parameter: value})
        try:
            answer = _exact.solve(**arguments)
        except SystemError as error:
            raise AssertionError(f"native fault with {parameter}={value!r}") from error
        except Exception:
            continue
        assert isinstance(answer, dict) and set(answer) == set(plain), value
    assert figures(_exact.solve(*PLAIN_SOLVE)) == figures(plain)


def figures(answer):
    """The solve's answer without its memory peak, which depends on how the threads ran."""
    return {key: value for key, value in answer.items() if key != "held_peak"}
