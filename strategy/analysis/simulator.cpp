// Placeholder until this function is built.
#include "frame/functions.hpp"

namespace zorvik {

static const char* const zorvik_simulator_parameters[] = {"base_unit", "initial_balance", "goal", "max_loss"};
const Signature zorvik_simulator_signature{"Zorvik_Simulator", zorvik_simulator_parameters, 4};

Ref zorvik_simulator(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "Zorvik_Simulator is not built yet");
    throw PyError{};
}

}  // namespace zorvik
