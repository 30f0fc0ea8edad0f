// Money arithmetic in doubles for the staking progression
// (rules/progression.hpp; frame/money.hpp is the same on Python numbers).
//
// `DoubleMoney` is the fast engine: it gives Python's answers as long as every
// number involved is a float, or an int below 2**53 in magnitude.
#pragma once

#include "rules/round2.hpp"

namespace zorvik {

struct DoubleMoney {
    using Money = double;

    double constant(int n) const { return n; }
    double count(long long n) const { return static_cast<double>(n); }
    double add(double a, double b) const { return a + b; }
    double sub(double a, double b) const { return a - b; }
    double mul(double a, double b) const { return a * b; }
    double div(double a, double b) const { return a / b; }
    double round2(double x) const { return zorvik::round2(x); }
    bool ge(double a, double b) const { return a >= b; }
    bool lt(double a, double b) const { return a < b; }
    bool le(double a, double b) const { return a <= b; }
    bool gt(double a, double b) const { return a > b; }
};

}  // namespace zorvik
