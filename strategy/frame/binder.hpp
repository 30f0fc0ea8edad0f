// Argument binding shared by every function of more than one parameter: each
// parameter by position or by keyword, all required, with the interpreter's
// own TypeError texts.
//
// Header-only so that both extension modules compile it into themselves; the
// installer links against nothing of the strategy module.
#pragma once

#include "ref.hpp"

#include <bitset>
#include <cstddef>

namespace zorvik {

// The most parameters a signature may have: what the binder's record of the
// keywords it has seen holds. Each binding's own buffer is sized from its
// signature (a call by keyword copies the arguments into it, on the stack of
// a call that may be re-entered many levels deep).
inline constexpr std::size_t kMaxParameters = 16;

// A function's name and its parameters in order. The count is part of the
// type: a declaration `extern const Signature<3> f_signature;` states it, and
// the definition only compiles from a list of exactly that many names.
template <std::size_t N>
struct Signature {
    static_assert(N >= 1 && N <= kMaxParameters, "a signature the binder cannot hold");
    static constexpr std::size_t count = N;
    const char* name;
    const char* const (&parameters)[N];
};

template <std::size_t N>
Signature(const char*, const char* const (&)[N]) -> Signature<N>;

namespace binder_detail {

// What the binding reads of a signature, whatever its count.
struct Names {
    const char* name;
    const char* const* parameters;
    Py_ssize_t count;
};

inline bool raise_count(const Names& sig, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, "exactly", sig.count, sig.count == 1 ? "" : "s", given);
    return false;
}

// Index of the parameter named `key`, or -1.
inline Py_ssize_t parameter_index(const Names& sig, PyObject* key) {
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        if (PyUnicode_CompareWithASCIIString(key, sig.parameters[i]) == 0) return i;
    return -1;
}

// The value of keyword `name` among the call's keywords, or NULL.
inline PyObject* keyword_value(const char* name, PyObject* const* kwvalues, PyObject* kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0)
            return kwvalues[k];
    }
    return nullptr;
}

// Step 3 of the binding: the keywords in the call's order, each a string
// naming a parameter that neither a position nor an earlier keyword filled.
// Raises for the first one that is not, as a Python function would; true
// when every keyword fits.
inline bool keywords_fit(const Names& sig, Py_ssize_t nargs, PyObject* kwnames) {
    std::bitset<kMaxParameters> named;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        Py_ssize_t index = parameter_index(sig, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.name, key);
            return false;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
            return false;
        }
        // Two keywords of one name: equal strings that are distinct dict keys
        // (a str subclass hashing differently), or a hand-made vectorcall.
        if (named.test(static_cast<std::size_t>(index))) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                         sig.name, key);
            return false;
        }
        named.set(static_cast<std::size_t>(index));
    }
    return true;
}

// bind_arguments below, for a signature of any count: `bound` holds sig.count.
inline bool bind(const Names& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** bound) noexcept {
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs > sig.count || (nargs < sig.count && nkw == 0)) return raise_count(sig, nargs);

    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    Py_ssize_t taken = 0;
    for (Py_ssize_t i = nargs; i < sig.count; ++i) {
        PyObject* value = keyword_value(sig.parameters[i], args + nargs, kwnames);
        if (value == nullptr) return raise_count(sig, i);
        bound[i] = value;
        ++taken;
    }
    // Every keyword that fits fills a distinct open parameter, so keywords
    // beyond those taken always include one that does not fit.
    return nkw == taken || keywords_fit(sig, nargs, kwnames);
}

}  // namespace binder_detail

// Fills `bound`, one slot per parameter of `sig`, with borrowed references.
// Returns false with a TypeError set when the call does not fit.
template <std::size_t N>
bool bind_arguments(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject* (&bound)[N]) noexcept {
    return binder_detail::bind({sig.name, sig.parameters, static_cast<Py_ssize_t>(N)}, args, nargs,
                               kwnames, bound);
}

}  // namespace zorvik
