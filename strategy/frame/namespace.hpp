// Names looked up in the module's namespace at the moment of use, the way a
// Python function resolves its globals: the module dict, then builtins, else
// NameError. Replacing `Zorvik.time` or `Zorvik.Crandel` therefore takes
// effect on the next lookup.
#pragma once

#include "objects.hpp"

namespace zorvik {

// `name` as a global of `module` (a new reference).
Ref global(PyObject* module, const char* name);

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
void print_line(PyObject* module, const char* text);

}  // namespace zorvik
