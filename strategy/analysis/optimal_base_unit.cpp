// Placeholder until this function is built.
#include "frame/functions.hpp"

namespace zorvik {

static const char* const zorvik_optimal_base_unit_parameters[] = {"casino", "table", "currency", "initial_balance", "goal", "max_loss", "username"};
const Signature zorvik_optimal_base_unit_signature{"Zorvik_Optimal_Base_Unit", zorvik_optimal_base_unit_parameters, 7};

Ref zorvik_optimal_base_unit(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "Zorvik_Optimal_Base_Unit is not built yet");
    throw PyError{};
}

}  // namespace zorvik
