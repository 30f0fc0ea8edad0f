// Names looked up in the module's namespace at the moment of use, the way a
// Python function resolves its globals: the module dict, then builtins, else
// NameError. Replacing `Zorvik.time` or `Zorvik.Crandel` therefore takes
// effect on the next lookup.
#pragma once

#include "objects.hpp"

namespace zorvik {

// `name` as a global of `module` (a new reference). Inline, like print_line,
// so that the installer module can use it without linking the strategy's code.
// The interned str of a name given as a string literal, made once per literal
// (the cache is keyed by the literal's address; callers run under the GIL).
inline PyObject* name_key(const char* name) {
    struct Entry {
        const char* literal;
        PyObject* key;
    };
    static Entry cache[64];
    static int used = 0;
    for (int i = 0; i < used; ++i)
        if (cache[i].literal == name) return cache[i].key;
    PyObject* key = interned(name);  // kept for the life of the process
    if (used < 64) cache[used++] = {name, key};
    return key;
}

inline Ref global(PyObject* module, const char* name) {
    PyObject* key = name_key(name);
    PyObject* globals = PyModule_GetDict(module);  // borrowed, never NULL for a module
    PyObject* found = PyDict_GetItemWithError(globals, key);
    if (found == nullptr && !PyErr_Occurred())
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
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
