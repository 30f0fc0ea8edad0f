// Check points of native loops.
//
// A Python loop runs pending signal handlers (and a garbage collection the
// interpreter has scheduled) at every backward jump. A native loop whose body
// may call nothing but C functions (host operations such as `operator.eq`, a
// C `time.sleep`) never reaches that point on its own, so Ctrl-C or a handler
// that raises would not stop it. Each pass of such a loop calls
// `check_signals()`; Python code may run there, like at any call into the
// interpreter.
#pragma once

#include "ref.hpp"

namespace zorvik {

// Runs pending signal handlers; an exception they raise ends the call.
inline void check_signals() { check_status(PyErr_CheckSignals()); }

}  // namespace zorvik
