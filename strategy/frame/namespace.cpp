/*
 * Tests by object identity whether a module global still holds its import-time function.
 */
#include "namespace.hpp"

#include "functions.hpp"

namespace zorvik {

bool global_is(PyObject* module, const char* name, PyObject* original) {
    PyObject* found = PyDict_GetItemString(PyModule_GetDict(module), name);
    return found != nullptr && found == original;
}

bool is_original_function(PyObject* module, const char* name) {
    PyObject* original = original_function(name);
    // No original exists before registration or for unlisted names, giving false.
    return original != nullptr && global_is(module, name, original);
}

}  // namespace zorvik
