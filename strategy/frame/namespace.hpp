// Names looked up in the module's namespace at the moment of use, the way a
// Python function resolves its globals: the module dict, then builtins, else
// NameError. Replacing `Zorvik.time` or `Zorvik.Crandel` therefore takes
// effect on the next lookup.
#pragma once

#include "objects.hpp"

namespace zorvik {

// `name` as a global of `module` (a new reference). Inline, like print_line,
// so that the installer module can use it without linking the strategy's code.
inline Ref global(PyObject* module, const char* name) {
    Ref key = py_str(name);
    PyObject* globals = PyModule_GetDict(module);  // borrowed, never NULL for a module
    PyObject* found = PyDict_GetItemWithError(globals, key.get());
    if (found == nullptr && !PyErr_Occurred())
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.get());
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw PyError{};
    }
    return Ref::borrow(found);
}

// True when `module.name` is still the very object `original`.
bool global_is(PyObject* module, const char* name, PyObject* original);

// True while the module's function `name` is still the one the import
// registered, so a native shortcut may stand in for calling it.
bool is_original_function(PyObject* module, const char* name);

// `Crandel.<operation>` looked up now, then called with positional arguments.
template <class... A>
Ref host(PyObject* module, const char* operation, const A&... args) {
    return call(getattr(global(module, "Crandel"), operation), args...);
}

// `print(text)` through the builtin (or whatever `print` resolves to).
template <class Text>
void print_object(PyObject* module, const Text& text) {
    call(global(module, "print"), text);
}
inline void print_line(PyObject* module, const char* text) { print_object(module, py_str(text)); }

}  // namespace zorvik
