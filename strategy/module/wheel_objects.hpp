// The wheel's number sets as immutable Python objects, made once by the
// import (module/wheel_objects.cpp) for the rule functions and the runs played
// through Python.
#pragma once

#include "frame/ref.hpp"
#include "rules/wheel.hpp"

namespace zorvik {

struct WheelObjects {
    PyObject* small_ints[37];                 // 0..36
    PyObject* option_names[kOptionCount];     // interned option strings
    PyObject* red_set;                        // frozenset
    PyObject* black_set;                      // frozenset
    PyObject* winning_even[kOptionCount];     // tuples, ascending
    PyObject* column_numbers[4];              // [1..3]: tuples of twelve, ascending
    PyObject* number_to_column;               // dict 1..36 -> column (never exposed)
    PyObject* column_to_numbers;              // dict column -> tuple (never exposed)
    PyObject* first_three;                    // slice(None, 3)
};

// Built by the import, before any function is registered.
void build_wheel_objects();
const WheelObjects& wheel();

inline PyObject* small_int(int n) { return wheel().small_ints[n]; }

}  // namespace zorvik
