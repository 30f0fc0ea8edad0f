// The single-zero wheel: its fixed number sets, in plain C++.
#pragma once

#include <array>

namespace zorvik {

inline constexpr std::array<int, 18> kRedNumbers = {1,  3,  5,  7,  9,  12, 14, 16, 18,
                                                    19, 21, 23, 25, 27, 30, 32, 34, 36};
inline constexpr std::array<int, 18> kBlackNumbers = {2,  4,  6,  8,  10, 11, 13, 15, 17,
                                                      20, 22, 24, 26, 28, 29, 31, 33, 35};

// Column of a wheel number 0..36 (0 lies in no column).
constexpr int column_of(int n) { return n >= 1 && n <= 36 ? (n - 1) % 3 + 1 : 0; }

// The numbers of the even-money option "low": 1 to 18.
constexpr bool is_low(int n) { return n >= 1 && n <= 18; }

// Even-money options in their fixed order.
enum Option { kRed, kBlack, kEven, kOdd, kHigh, kLow, kOptionCount };
inline constexpr std::array<const char*, kOptionCount> kOptionNames = {"red", "black", "even",
                                                                      "odd", "high", "low"};

}  // namespace zorvik
