// Work that must run while an exception may be pending (cleanup on the way
// out of a failed call): the pending exception is set aside for the scope's
// length and set again at its end, and whatever the work raised meanwhile is
// dropped, so that the caller's exception is the one that passes on.
#pragma once

#include "ref.hpp"

namespace zorvik {

class ErrorSetAside {
public:
    ErrorSetAside() noexcept : pending_(PyErr_GetRaisedException()) {}
    ~ErrorSetAside() {
        PyErr_Clear();
        PyErr_SetRaisedException(pending_);
    }
    ErrorSetAside(const ErrorSetAside&) = delete;
    ErrorSetAside& operator=(const ErrorSetAside&) = delete;

private:
    PyObject* pending_;  // owned; handed back at the end
};

}  // namespace zorvik
