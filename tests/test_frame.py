"""Module identity, import-time behaviour and argument binding."""

import importlib
import random
import sys
from pathlib import Path

import pytest

import Zorvik
from conftest import FAKE_HOST_PRELUDE, run_python
from signatures import FUNCTIONS, ONE_PARAMETER, OTHER_PARAMETERS, PARAMETERS, SEVERAL_PARAMETERS


def test_module_attributes_in_import_order():
    names = [n for n in vars(Zorvik) if not n.startswith("__")]
    assert names == ["Crandel", "time", "random", "Live_Graph", "datetime"] + FUNCTIONS
    import datetime
    assert Zorvik.datetime is datetime.datetime


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_plain_module_functions(name):
    f = getattr(Zorvik, name)
    assert (f.__name__, f.__module__, f.__doc__) == (name, "Zorvik", None)


def _native(name):
    """A native function of several parameters, by name, with its parameters."""
    if name in PARAMETERS:
        return getattr(Zorvik, name), PARAMETERS[name]
    module, params = OTHER_PARAMETERS[name]
    if module == "Add_strategy_Zorvik":
        from reliability_support import require_installer
        return require_installer().add_code_after_line, params
    return getattr(importlib.import_module(module), name), params


def _messages(name, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        _native(name)[0](*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("name", ONE_PARAMETER)
def test_one_parameter_binding_uses_the_interpreters_messages(name):
    assert _messages(name, 1, 2) == f"Zorvik.{name}() takes exactly one argument (2 given)"
    assert _messages(name) == f"Zorvik.{name}() takes exactly one argument (0 given)"
    assert _messages(name, x=1) == f"Zorvik.{name}() takes no keyword arguments"


@pytest.mark.parametrize("name", SEVERAL_PARAMETERS + list(OTHER_PARAMETERS))
def test_binding_messages(name):
    function, params = _native(name)
    n = len(params)
    count = f"{name}() takes exactly {n} positional arguments (%d given)"
    dummies = list(range(n))
    # too many, too few without keywords
    assert _messages(name, *dummies, 0) == count % (n + 1)
    assert _messages(name, *dummies[:1]) == count % 1
    assert _messages(name) == count % 0
    # the first parameter missing among keywords names the count before it
    kw = {p: 0 for p in params[2:]}
    assert _messages(name, 0, **kw) == count % 1
    kw = dict(zip(params, dummies))
    del kw[params[-1]]
    assert _messages(name, **kw) == count % (n - 1)
    # surplus keywords: examined in the call's order
    assert _messages(name, *dummies, bogus=1) == f"{name}() got an unexpected keyword argument 'bogus'"
    assert (_messages(name, *dummies, **{params[0]: 1})
            == f"{name}() got multiple values for keyword argument '{params[0]}'")
    assert (_messages(name, *dummies[:-1], **{params[-1]: 1, "zzz": 2, params[0]: 3})
            == f"{name}() got an unexpected keyword argument 'zzz'")
    with pytest.raises(TypeError, match="keywords must be strings"):
        function(*dummies, **{1: 2})


@pytest.mark.parametrize("call, expected", [
    (lambda: Zorvik.get_winning_columns(1), "(1 given)"),
    (lambda: Zorvik.get_winning_columns(col2=1), "(0 given)"),
    (lambda: Zorvik.get_winning_columns(col1=1, col2=2), None),
    (lambda: Zorvik.get_winning_columns(2, col2=1), None),
])
def test_keywords_bind_by_name(call, expected):
    if expected is None:
        assert call() == Zorvik.get_winning_columns(1, 2)
    else:
        with pytest.raises(TypeError, match=expected.replace("(", r"\(").replace(")", r"\)")):
            call()


# One call of each native function of several parameters that runs to its
# end (or to an error of its own): the arguments in order. The analysis
# functions play runs whose every figure depends on every setting.
PLAYED = {
    "Zorvik_Simulator": (1, 100, 10, 50),
    "Zorvik_Percentage": (0.5, 100, 10, 30, "user", True),
    "Zorvik_Optimal_Base_Unit": ("Casino", "T1", "EUR", 100, 10, 30, "user"),
}


def _normal_arguments(name, tmp_path):
    if name in PLAYED:
        return PLAYED[name]
    if name in PARAMETERS:
        from reliability_support import TARGET
        return TARGET[name].normal
    if name == "add_code_after_line":
        page = tmp_path / "index.html"
        page.write_text("<select>\n<option>Quessel</option>\n</select>\n")
        return (str(page), "<option>Zorvik</option>", "Quessel")
    if name == "half_stake_within":
        return (20.01, 10.0)
    return (0.5, 100.0, 10.0, 50.0, 20.0, 1_000_000, 1e-13, 1e-12, 2e11, 1e9, None, 1)


def _outcome(name, tmp_path, *args, **kwargs):
    """What the call returns or raises, with everything it did: the host's
    trace, the shared generator's state afterwards, the page it edited."""
    from reliability_support import hosted
    function, _ = _native(name)
    arguments = _normal_arguments(name, tmp_path)
    if name == "add_code_after_line":
        Path(arguments[0]).write_text("<select>\n<option>Quessel</option>\n</select>\n")
    random.seed(11)
    with hosted() as host:
        try:
            value = function(*args, **kwargs)
        except Exception as error:
            value = (type(error), str(error))
    page = Path(arguments[0]).read_text() if name == "add_code_after_line" else None
    return value, [(c.name, c.args) for c in host.trace], random.getstate(), page


@pytest.mark.parametrize("name", SEVERAL_PARAMETERS + list(OTHER_PARAMETERS))
@pytest.mark.parametrize("by_position", [0, 1, "all but one"])
def test_every_parameter_binds_by_keyword_as_by_position(name, by_position, tmp_path):
    """Every parameter named, in reverse order, or all after the first few:
    the very call by position."""
    _, params = _native(name)
    arguments = _normal_arguments(name, tmp_path)
    n = len(params) - 1 if by_position == "all but one" else by_position
    keywords = dict(reversed(list(zip(params[n:], arguments[n:]))))
    expected = _outcome(name, tmp_path, *arguments)
    assert _outcome(name, tmp_path, *arguments[:n], **keywords) == expected


def test_reimport_and_reload_give_the_same_module_without_rerunning():
    run_python(FAKE_HOST_PRELUDE + """
        import importlib, sys
        import Zorvik
        sentinel = object()
        Zorvik.Crandel = sentinel          # a rerun of the import would rebind it
        Zorvik.get_column = len            # ... and re-register the functions
        del sys.modules["Zorvik"]
        import Zorvik as again
        assert again is Zorvik
        assert importlib.reload(again) is Zorvik
        assert Zorvik.Crandel is sentinel and Zorvik.get_column is len
    """)


def test_missing_host_module_fails_the_import_unchanged_and_binds_nothing():
    proc = run_python("""
        import sys
        try:
            import Zorvik
        except ModuleNotFoundError as e:
            print(repr(e), e.name)
        assert "Zorvik" not in sys.modules
        # once the host is there, a later import works
        from zorvik_host.recording import install_modules; install_modules()
        import Zorvik
        assert Zorvik.get_column(34) == 1
    """)
    assert proc.stdout.strip() == "ModuleNotFoundError(\"No module named 'Crandel'\") Crandel"


def test_imports_happen_in_order():
    proc = run_python(FAKE_HOST_PRELUDE + """
        import builtins
        seen = []
        real = builtins.__import__
        def spy(name, *args, **kwargs):
            seen.append(name)
            return real(name, *args, **kwargs)
        builtins.__import__ = spy
        import Zorvik
        builtins.__import__ = real
        wanted = {"Crandel", "time", "random", "Live_Graph", "datetime"}
        print([n for n in seen if n in wanted])
    """)
    assert proc.stdout.strip() == "['Crandel', 'time', 'random', 'Live_Graph', 'datetime']"


def test_failure_of_a_later_import_propagates_unchanged():
    proc = run_python("""
        import sys, types
        sys.modules["Crandel"] = types.ModuleType("Crandel")
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "Live_Graph":
                    raise ImportError("no window here")
        sys.meta_path.insert(0, Refuse())
        try:
            import Zorvik
        except ImportError as e:
            print(type(e).__name__, e)
        print("Zorvik" in sys.modules)
    """)
    assert proc.stdout.split("\n")[:2] == ["ImportError no window here", "False"]


def test_second_interpreter_is_refused():
    proc = run_python(FAKE_HOST_PRELUDE + f"""
        import sys, _xxsubinterpreters as interpreters
        import Zorvik
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sys; sys.path[:] = {sys.path!r}\\n"
                                    + {FAKE_HOST_PRELUDE!r} + "import Zorvik")
        except interpreters.RunFailedError as e:
            print(e)
    """)
    assert proc.stdout.strip() == ("<class 'ImportError'>: Interpreter change detected - this "
                                   "module can only be loaded into one interpreter per process.")
    assert sys.version_info[:2] == (3, 12)


class OtherHash(str):
    """A keyword equal to a parameter's name that is still a dict key of its own."""

    def __hash__(self):
        return 1


def _python_function(params):
    """A def function of the same signature, for the interpreter's own wording."""
    namespace = {}
    exec(f"def f({', '.join(params)}): pass", namespace)
    return namespace["f"]


@pytest.mark.parametrize("name", SEVERAL_PARAMETERS + list(OTHER_PARAMETERS))
def test_two_keywords_of_one_name_give_a_python_functions_type_error(name):
    """A name the positions left open, given twice as a keyword (by a str
    subclass that hashes differently): the TypeError of a def function, never
    a SystemError."""
    function, params = _native(name)
    last = params[-1]
    positional = list(range(len(params) - 1))
    keywords = {last: 1, OtherHash(last): 2}
    with pytest.raises(TypeError) as expected:
        _python_function(params)(*positional, **keywords)
    with pytest.raises(TypeError) as info:
        function(*positional, **keywords)
    assert str(info.value) == str(expected.value).replace("f()", f"{name}()")
    assert str(info.value) == f"{name}() got multiple values for argument '{last}'"
