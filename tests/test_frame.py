"""Module identity, import-time behaviour and argument binding."""

import sys

import pytest

import Zorvik
from conftest import FAKE_HOST_PRELUDE, run_python
from signatures import FUNCTIONS, ONE_PARAMETER, PARAMETERS, SEVERAL_PARAMETERS


def test_module_attributes_in_import_order():
    names = [n for n in vars(Zorvik) if not n.startswith("__")]
    assert names == ["Crandel", "time", "random", "Live_Graph", "datetime"] + FUNCTIONS
    import datetime
    assert Zorvik.datetime is datetime.datetime


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_plain_module_functions(name):
    f = getattr(Zorvik, name)
    assert (f.__name__, f.__module__, f.__doc__) == (name, "Zorvik", None)


def _messages(name, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        getattr(Zorvik, name)(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("name", ONE_PARAMETER)
def test_one_parameter_binding_uses_the_interpreters_messages(name):
    assert _messages(name, 1, 2) == f"Zorvik.{name}() takes exactly one argument (2 given)"
    assert _messages(name) == f"Zorvik.{name}() takes exactly one argument (0 given)"
    assert _messages(name, x=1) == f"Zorvik.{name}() takes no keyword arguments"


@pytest.mark.parametrize("name", SEVERAL_PARAMETERS)
def test_binding_messages(name):
    params = PARAMETERS[name]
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
        getattr(Zorvik, name)(*dummies, **{1: 2})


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


@pytest.mark.parametrize("name", SEVERAL_PARAMETERS + ["add_code_after_line"])
def test_two_keywords_of_one_name_give_a_python_functions_type_error(name):
    """A name the positions left open, given twice as a keyword (by a str
    subclass that hashes differently): the TypeError of a def function, never
    a SystemError."""
    if name == "add_code_after_line":
        from reliability_support import require_installer
        function, params = require_installer().add_code_after_line, [
            "file_path", "code_to_add", "target_line"]
    else:
        function, params = getattr(Zorvik, name), PARAMETERS[name]
    last = params[-1]
    positional = list(range(len(params) - 1))
    keywords = {last: 1, OtherHash(last): 2}
    with pytest.raises(TypeError) as expected:
        _python_function(params)(*positional, **keywords)
    with pytest.raises(TypeError) as info:
        function(*positional, **keywords)
    assert str(info.value) == str(expected.value).replace("f()", f"{name}()")
    assert str(info.value) == f"{name}() got multiple values for argument '{last}'"
