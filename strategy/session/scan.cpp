// Placeholder until this function is built.
#include "frame/functions.hpp"

namespace zorvik {

static const char* const scan_n_numbers_parameters[] = {"casino", "table", "currency", "balance", "initial_balance", "results", "scan", "last_option", "version", "just_start"};
const Signature scan_n_numbers_signature{"scan_n_numbers", scan_n_numbers_parameters, 10};

Ref scan_n_numbers(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "scan_n_numbers is not built yet");
    throw PyError{};
}

}  // namespace zorvik
