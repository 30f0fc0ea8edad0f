// Money arithmetic on Python numbers for the staking progression
// (rules/progression.hpp; rules/money.hpp is the same in doubles).
//
// `PyMoney` works through the number protocol, so ints stay ints, floats stay
// floats and any other number type behaves as in Python.
#pragma once

#include "frame/objects.hpp"
#include "frame/small_frames.hpp"

namespace zorvik {

// Out of line: the progression that uses it calls back into Python (number
// types of the caller's, the host, the module's own functions), and inlined
// these would fill its frame with temporaries (see frame/small_frames.hpp).
struct PyMoney {
    using Money = Ref;

    PyMoney() : round_(builtin_round()), two_(py_int(2)) {}

    ZORVIK_NOINLINE Money constant(int n) const { return py_int(n); }
    ZORVIK_NOINLINE Money count(long long n) const { return py_int(n); }
    ZORVIK_NOINLINE Money add(const Ref& a, const Ref& b) const {
        return check(PyNumber_Add(a.get(), b.get()));
    }
    ZORVIK_NOINLINE Money sub(const Ref& a, const Ref& b) const {
        return check(PyNumber_Subtract(a.get(), b.get()));
    }
    ZORVIK_NOINLINE Money mul(const Ref& a, const Ref& b) const {
        return check(PyNumber_Multiply(a.get(), b.get()));
    }
    ZORVIK_NOINLINE Money div(const Ref& a, const Ref& b) const {
        return check(PyNumber_TrueDivide(a.get(), b.get()));
    }
    ZORVIK_NOINLINE Money round2(const Ref& x) const { return call(round_, x, two_); }
    ZORVIK_NOINLINE bool ge(const Ref& a, const Ref& b) const { return py_compare(a, b, Py_GE); }
    ZORVIK_NOINLINE bool lt(const Ref& a, const Ref& b) const { return py_compare(a, b, Py_LT); }
    ZORVIK_NOINLINE bool le(const Ref& a, const Ref& b) const { return py_compare(a, b, Py_LE); }
    ZORVIK_NOINLINE bool gt(const Ref& a, const Ref& b) const { return py_compare(a, b, Py_GT); }

    // round(x, 2) of any object, as the builtin does it.
    ZORVIK_NOINLINE Money round2(PyObject* x) const { return call(round_, x, two_); }

private:
    static Ref builtin_round() {
        PyObject* found = PyDict_GetItemString(PyEval_GetBuiltins(), "round");
        if (found == nullptr) {
            PyErr_SetString(PyExc_NameError, "name 'round' is not defined");
            throw PyError{};
        }
        return Ref::borrow(found);
    }

    Ref round_;
    Ref two_;
};

}  // namespace zorvik
