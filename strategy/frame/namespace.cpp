#include "namespace.hpp"

#include "functions.hpp"

namespace zorvik {

Ref global(PyObject* module, const char* name) {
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

bool global_is(PyObject* module, const char* name, PyObject* original) {
    PyObject* found = PyDict_GetItemString(PyModule_GetDict(module), name);
    return found != nullptr && found == original;
}

bool is_original_function(PyObject* module, const char* name) {
    PyObject* original = original_function(name);
    return original != nullptr && global_is(module, name, original);
}

void print_line(PyObject* module, const char* text) {
    call(global(module, "print"), py_str(text));
}

}  // namespace zorvik
