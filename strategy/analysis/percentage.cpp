// Placeholder until this function is built.
#include "frame/functions.hpp"

namespace zorvik {

static const char* const zorvik_percentage_parameters[] = {"base_unit", "initial_balance", "goal", "max_loss", "username", "already_checked"};
const Signature zorvik_percentage_signature{"Zorvik_Percentage", zorvik_percentage_parameters, 6};

Ref zorvik_percentage(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "Zorvik_Percentage is not built yet");
    throw PyError{};
}

}  // namespace zorvik
