// Argument binding shared by every function of more than one parameter: each
// parameter by position or by keyword, all required, with the interpreter's
// own TypeError texts.
#pragma once

#include "ref.hpp"

namespace zorvik {

inline constexpr Py_ssize_t kMaxParameters = 11;

struct Signature {
    const char* name;
    const char* const* parameters;
    Py_ssize_t count;
};

// Fills `bound[0..sig.count)` with borrowed references. Returns false with a
// TypeError set when the call does not fit.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** bound) noexcept;

}  // namespace zorvik
