// Money arithmetic for the staking progression (rules/progression.hpp).
//
// `PyMoney` works on Python numbers through the number protocol, so ints stay
// ints, floats stay floats and any other number type behaves as in Python.
// `DoubleMoney` is the fast engine; it gives the same answers as long as every
// number involved is a float, or an int below 2**53 in magnitude. `CentMoney`
// gives exactly DoubleMoney's answers, faster.
#pragma once

#include <cmath>

#include "frame/objects.hpp"
#include "rules/round2.hpp"

namespace zorvik {

struct PyMoney {
    using Money = Ref;

    PyMoney() : round_(builtin_round()), two_(py_int(2)) {}

    Money constant(int n) const { return py_int(n); }
    Money count(long long n) const { return py_int(n); }
    Money add(const Ref& a, const Ref& b) const { return check(PyNumber_Add(a.get(), b.get())); }
    Money sub(const Ref& a, const Ref& b) const { return check(PyNumber_Subtract(a.get(), b.get())); }
    Money mul(const Ref& a, const Ref& b) const { return check(PyNumber_Multiply(a.get(), b.get())); }
    Money div(const Ref& a, const Ref& b) const { return check(PyNumber_TrueDivide(a.get(), b.get())); }
    Money round2(const Ref& x) const { return call(round_, x, two_); }
    bool ge(const Ref& a, const Ref& b) const { return py_compare(a, b, Py_GE); }
    bool lt(const Ref& a, const Ref& b) const { return py_compare(a, b, Py_LT); }
    bool le(const Ref& a, const Ref& b) const { return py_compare(a, b, Py_LE); }
    bool gt(const Ref& a, const Ref& b) const { return py_compare(a, b, Py_GT); }

    // round(x, 2) of any object, as the builtin does it.
    Money round2(PyObject* x) const { return call(round_, x, two_); }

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

// DoubleMoney with the cents kept alongside, for runs whose amounts all stay
// below 2^40 in magnitude (true of every run whose four settings lie within
// 2^35: stakes stay below four times that, payouts below two stakes).
//
// Balances and stakes are rounded after every change, so nearly every
// addition is of two values that are each the double nearest to some whole
// number of cents. Below 2^40 such a double lies within 2^-13 of its cents, so
// the float sum or difference lies within 2^-11 of the exact sum of cents, far
// from any half cent: round(sum, 2) is the double nearest to that sum of
// cents, found from integers alone. The same holds for doubling. The stakes
// round(k * base_unit, 2) are remembered for the first few k. Products and
// quotients are done in doubles exactly as DoubleMoney does them. `value` is
// always the very double Python would hold (a zero may lose its sign, which
// no comparison sees), so comparisons are on it.
class CentMoney {
public:
    enum class Kind : unsigned char {
        whole,          // a small int constant or count: value == cents
        rounded,        // value is the double nearest to cents / 100
        summed,         // value is a sum of two rounded values; cents is its exact sum
        unit,           // the run's base unit
        unit_multiple,  // cents times the base unit
        other,          // only value is known
    };
    struct Money {
        double value;
        long long cents;
        Kind kind;
    };

    // The largest setting a run may have.
    static constexpr double kSettingLimit = 34359738368.0;  // 2^35

    explicit CentMoney(double base_unit)
        : unit_value_(base_unit), unit_rounded_(of_double(base_unit)) {}

    // The base unit, and any other amount, as the caller gave it.
    Money unit() const { return {unit_value_, 1, Kind::unit}; }
    Money given(double value) const { return {value, 0, Kind::other}; }

    Money constant(int n) const { return {static_cast<double>(n), n, Kind::whole}; }
    Money count(long long n) const { return {static_cast<double>(n), n, Kind::whole}; }
    Money add(const Money& a, const Money& b) const {
        if (a.kind == Kind::rounded && b.kind == Kind::rounded)
            return {a.value + b.value, a.cents + b.cents, Kind::summed};
        return {a.value + b.value, 0, Kind::other};
    }
    Money sub(const Money& a, const Money& b) const {
        if (a.kind == Kind::rounded && b.kind == Kind::rounded)
            return {a.value - b.value, a.cents - b.cents, Kind::summed};
        return {a.value - b.value, 0, Kind::other};
    }
    Money mul(const Money& a, const Money& b) const {
        if (a.kind == Kind::whole) {
            if (b.kind == Kind::unit) return {a.value * b.value, a.cents, Kind::unit_multiple};
            // Doubling is exact and commutes with rounding to the nearest double.
            if (b.kind == Kind::rounded && a.cents == 2) return {2.0 * b.value, 2 * b.cents, Kind::summed};
        }
        return {a.value * b.value, 0, Kind::other};
    }
    Money div(const Money& a, const Money& b) const { return {a.value / b.value, 0, Kind::other}; }
    // Every result says `rounded` in so many words, so that after inlining the
    // compiler sees the kind of every amount of the run as a constant.
    Money round2(const Money& x) const {
        switch (x.kind) {
            case Kind::rounded: return {x.value, x.cents, Kind::rounded};  // round(x, 2) is x itself
            case Kind::summed: return of_cents(x.cents);
            case Kind::unit: return {unit_rounded_.value, unit_rounded_.cents, Kind::rounded};
            case Kind::unit_multiple: return unit_multiple(x);
            default: return of_double(x.value);
        }
    }
    bool ge(const Money& a, const Money& b) const { return a.value >= b.value; }
    bool lt(const Money& a, const Money& b) const { return a.value < b.value; }
    bool le(const Money& a, const Money& b) const { return a.value <= b.value; }
    bool gt(const Money& a, const Money& b) const { return a.value > b.value; }

private:
    static constexpr long long kCentsLimit = 109951162777600LL;  // 2^40 * 100
    static constexpr int kRemembered = 64;

    // Only reached if a run broke the range this engine is chosen for.
    [[noreturn]] static void out_of_range() {
        PyErr_SetString(PyExc_SystemError, "amount out of the range of exact cents");
        throw PyError{};
    }

    static Money of_cents(long long cents) {
        if (cents >= kCentsLimit || cents <= -kCentsLimit) out_of_range();
        return {static_cast<double>(cents) / 100.0, cents, Kind::rounded};
    }

    // round(x, 2), with its cents.
    static Money of_double(double x) {
        const double rounded = zorvik::round2(x);
        const double cents = nearest_integer(rounded * 100.0);
        if (!(std::fabs(cents) < static_cast<double>(kCentsLimit))) out_of_range();
        return {rounded, static_cast<long long>(cents), Kind::rounded};
    }

    // round(k * base_unit, 2), k == x.cents, x.value the product.
    Money unit_multiple(const Money& x) const {
        const long long k = x.cents;
        if (k < 0 || k >= kRemembered) return of_double(x.value);
        for (; known_ <= k; ++known_)
            multiples_[known_] = of_double(static_cast<double>(known_) * unit_value_);
        return {multiples_[k].value, multiples_[k].cents, Kind::rounded};
    }

    double unit_value_;
    Money unit_rounded_;
    mutable Money multiples_[kRemembered];
    mutable long long known_ = 0;
};

}  // namespace zorvik
