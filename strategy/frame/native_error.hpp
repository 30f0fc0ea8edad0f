// The one translation of a C++ exception into a Python exception, for the
// boundaries where C++ code returns to the interpreter (entry.hpp, the
// module's import in single_init.hpp).
#pragma once

#include "ref.hpp"

#include <exception>
#include <new>

namespace zorvik {

// Sets the Python exception for the C++ exception being handled; called only
// from within a handler. `PyError` means one is set already; std::bad_alloc
// becomes MemoryError; any other std::exception a SystemError that says
// `where` it came from and carries its own text; anything else a SystemError
// that says only where.
inline void set_error_for_current_exception(const char* where) noexcept {
    try {
        throw;
    } catch (const PyError&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "%s: %s", where, e.what());
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "%s: unknown C++ exception", where);
    }
}

}  // namespace zorvik
