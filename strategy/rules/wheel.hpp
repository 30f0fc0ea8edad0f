// The single-zero wheel: its fixed number sets, as plain C++ for native code
// and as immutable Python objects (made once at import) for the rule functions.
#pragma once

#include "frame/ref.hpp"

#include <array>

namespace zorvik {

inline constexpr std::array<int, 18> kRedNumbers = {1,  3,  5,  7,  9,  12, 14, 16, 18,
                                                    19, 21, 23, 25, 27, 30, 32, 34, 36};
inline constexpr std::array<int, 18> kBlackNumbers = {2,  4,  6,  8,  10, 11, 13, 15, 17,
                                                      20, 22, 24, 26, 28, 29, 31, 33, 35};

// Column of a wheel number 0..36 (0 lies in no column).
constexpr int column_of(int n) { return n >= 1 && n <= 36 ? (n - 1) % 3 + 1 : 0; }

// Even-money options in their fixed order.
enum Option { kRed, kBlack, kEven, kOdd, kHigh, kLow, kOptionCount };
inline constexpr std::array<const char*, kOptionCount> kOptionNames = {"red", "black", "even",
                                                                      "odd", "high", "low"};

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
