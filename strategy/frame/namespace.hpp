// Names looked up in the module's namespace at the moment of use, the way a
// Python function resolves its globals: the module dict, then builtins, else
// NameError. Replacing `Zorvik.time` or `Zorvik.Crandel` therefore takes
// effect on the next lookup.
#pragma once

#include "objects.hpp"

namespace zorvik {

// Inline, like print_line, so that the installer module can use these without
// linking the strategy's code.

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

// `dict[key]` as a new reference, none when missing. The lookup may run a
// key's __eq__ (what it raises passes on), so the found object is held at once.
inline Ref dict_entry(PyObject* dict, PyObject* key) {
    Ref found = Ref::borrow(PyDict_GetItemWithError(dict, key));
    if (!found && PyErr_Occurred()) throw PyError{};
    return found;
}

// `name` in `module`'s own namespace, none when it is not there.
inline Ref module_entry(PyObject* module, const char* name) {
    return dict_entry(PyModule_GetDict(module), name_key(name));  // a module's dict, borrowed
}

// `name` as a global of `module` (a new reference).
inline Ref global(PyObject* module, const char* name) {
    Ref found = module_entry(module, name);
    if (!found) found = dict_entry(PyEval_GetBuiltins(), name_key(name));
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw PyError{};
    }
    return found;
}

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
