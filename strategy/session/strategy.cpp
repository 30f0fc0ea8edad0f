// Placeholder until this function is built.
#include "frame/functions.hpp"

namespace zorvik {

static const char* const zorvik_strategy_parameters[] = {"casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "number", "to_addr", "version", "liveStats"};
const Signature zorvik_strategy_signature{"Zorvik_Strategy", zorvik_strategy_parameters, 11};

Ref zorvik_strategy(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "Zorvik_Strategy is not built yet");
    throw PyError{};
}

}  // namespace zorvik
