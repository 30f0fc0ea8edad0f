// round(x, 2) for a Python float, exactly as CPython computes it: the exact
// binary value rounded to the nearest hundredth (ties to even), then the
// double nearest to that decimal.
#pragma once

#include <charconv>
#include <cmath>
#include <system_error>

namespace zorvik {

// The exact route: a correctly rounded decimal string and back.
inline double round2_exact(double x) {
    char text[400];
    auto printed = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, 2);
    double value = x;
    std::from_chars(text, printed.ptr, value);
    return value;
}

// The integer nearest to y, ties to even, for |y| < 2^51: adding 1.5 * 2^52
// leaves no fraction bits, and the default rounding of that sum does exactly
// this. The sign is y's, so that a result of zero keeps it as Python does.
inline double nearest_integer(double y) {
    constexpr double kShift = 6755399441055744.0;
    return std::copysign((y + kShift) - kShift, y);
}

inline double round2(double x) {
    if (!std::isfinite(x)) return x;
    const double y = x * 100.0;
    // Below 2^40 a product's rounding error is under 2^-13, so unless y lies
    // within 2^-10 of a half-way point its nearest integer is that of the
    // exact 100·x; r / 100 is then the double nearest to the decimal r/100.
    if (std::fabs(y) < 1099511627776.0) {
        const double r = nearest_integer(y);
        if (std::fabs(std::fabs(y - r) - 0.5) > 0.0009765625) return r / 100.0;
    }
    return round2_exact(x);
}

}  // namespace zorvik
