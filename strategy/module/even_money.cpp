// Even-money options: which ones lost on the latest three spins, and the
// numbers on which each one wins.
#include "module/functions.hpp"
#include "frame/objects.hpp"
#include "frame/checkpoint.hpp"
#include "module/wheel_objects.hpp"

namespace zorvik {
namespace {

// `lo <= n <= hi`, chained as Python evaluates it.
bool in_range(PyObject* n, int lo, int hi) {
    return py_compare(small_int(lo), n, Py_LE) && py_compare(n, small_int(hi), Py_LE);
}

// The option's win test on one result, with the interpreter's operators.
bool wins(int option, PyObject* n) {
    const WheelObjects& w = wheel();
    switch (option) {
        // `n in red_numbers` through the set's own `in` (PySet_Contains skips
        // it): a set element is looked up as a frozenset, an unhashable one
        // raises TypeError.
        case kRed: return py_in(w.red_set, n);
        case kBlack: return py_in(w.black_set, n);
        case kEven:
            return py_eq(check(PyNumber_Remainder(n, small_int(2))), small_int(0)) &&
                   py_compare(n, small_int(0), Py_NE);
        case kOdd: return py_eq(check(PyNumber_Remainder(n, small_int(2))), small_int(1));
        case kHigh: return in_range(n, 19, 36);
        default: return in_range(n, 1, 18);
    }
}

// True when `option` wins on none of `spins` (zeros are passed over).
bool lost_every_spin(int option, PyObject* spins) {
    Ref iterator = check(PyObject_GetIter(spins));
    while (PyObject* next = PyIter_Next(iterator.get())) {
        Ref n = Ref::steal(next);
        check_signals();
        if (py_eq(n, small_int(0))) continue;
        if (wins(option, n.get())) return false;
    }
    if (PyErr_Occurred()) throw PyError{};
    return true;
}

}  // namespace

Ref check_even_bet_loss(PyObject*, PyObject* results) {
    Ref latest = check(PyObject_GetItem(results, wheel().first_three));
    Ref losing = new_list();
    for (int option = 0; option < kOptionCount; ++option)
        if (lost_every_spin(option, latest.get())) append_to(losing, wheel().option_names[option]);
    return losing;
}

Ref get_winning_even(PyObject*, PyObject* option) {
    for (int o = 0; o < kOptionCount; ++o)
        if (py_eq(option, wheel().option_names[o]))
            return check(PySequence_List(wheel().winning_even[o]));
    return new_list();
}

}  // namespace zorvik
