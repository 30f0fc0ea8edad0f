// Zorvik_Strategy: one automated session at a live table, from the light wait
// to the stored and mailed report.
#include "module/functions.hpp"
#include "session/session.hpp"

#include <memory>

namespace zorvik {

static const char* const zorvik_strategy_parameters[] = {"casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "number", "to_addr", "version", "liveStats"};
const Signature<11> zorvik_strategy_signature{"Zorvik_Strategy", zorvik_strategy_parameters};

// An exception from any stage ends the session where it stands: nothing is
// stored or mailed, and what the host already did stays done.
// The session state lives on the heap: host callbacks may start further
// sessions from inside this one.
Ref zorvik_strategy(PyObject* module, PyObject* const* args) {
    auto s = std::make_unique<session::Session>();
    s->module = module;
    session::start_session(*s, args);
    session::run_spin_cycle(*s);
    session::close_session(*s);
    return Ref::borrow(Py_None);
}

}  // namespace zorvik
