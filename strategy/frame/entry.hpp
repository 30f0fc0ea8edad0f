// Entry points: the only place where C++ exceptions turn back into a NULL
// result with a Python exception set.
#pragma once

#include "binder.hpp"
#include "guards.hpp"
#include "native_error.hpp"
#include "ref.hpp"
#include "small_frames.hpp"

#include <type_traits>

namespace zorvik {

template <class Body>
PyObject* run_body(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_error_for_current_exception("internal error in a Zorvik function");
        return nullptr;
    }
}

// Host callbacks, stand-ins and special methods can call back into the
// module, so every call counts toward the interpreter's recursion limit, as
// a Python function's call would: deep re-entry ends in RecursionError before
// it runs out of native stack.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    const RecursionLevel level("");
    return level.entered() ? run_body(body) : nullptr;
}

// A one-parameter function: METH_O, so the interpreter itself raises its own
// messages for a wrong count or a keyword.
using UnaryImpl = Ref (*)(PyObject* module, PyObject* arg);

template <UnaryImpl Impl>
PyObject* unary_entry(PyObject* module, PyObject* arg) noexcept {
    return guarded([&] { return Impl(module, arg); });
}

// A function of several parameters: METH_FASTCALL | METH_KEYWORDS through the
// shared binder; `args` holds one borrowed object per parameter, in order.
using BoundImpl = Ref (*)(PyObject* module, PyObject* const* args);

template <BoundImpl Impl, const auto& Sig>
ZORVIK_NOINLINE PyObject* keyword_entry(PyObject* module, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* bound[std::remove_cvref_t<decltype(Sig)>::count];
    if (!bind_arguments(Sig, args, nargs, kwnames, bound)) return nullptr;
    return guarded([&] { return Impl(module, bound); });
}

// A call by position alone passes its arguments on as they are: no copy on
// the stack of a function that may be re-entered many levels deep.
template <BoundImpl Impl, const auto& Sig>
PyObject* bound_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    const bool positional = kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0;
    if (positional && nargs == static_cast<Py_ssize_t>(Sig.count))
        return guarded([&] { return Impl(module, args); });
    return keyword_entry<Impl, Sig>(module, args, nargs, kwnames);
}

template <UnaryImpl Impl>
inline PyMethodDef unary_method(const char* name) {
    return {name, reinterpret_cast<PyCFunction>(unary_entry<Impl>), METH_O, nullptr};
}

// `Sig`: a Signature<N> (binder.hpp) of static storage.
template <BoundImpl Impl, const auto& Sig>
inline PyMethodDef bound_method() {
    return {Sig.name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bound_entry<Impl, Sig>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace zorvik
