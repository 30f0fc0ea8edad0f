// Spin sources for a simulated run: the wheel number of each spin and what the
// progression asks about it (the table interface of rules/progression.hpp).
//
// The simulator bets "low" on even money and columns 1 and 2 (in either role).
#pragma once

#include "analysis/shared_generator.hpp"
#include "frame/namespace.hpp"
#include "rules/wheel.hpp"

#include <array>
#include <utility>

namespace zorvik {

inline constexpr std::array<signed char, 37> kColumnOf = [] {
    std::array<signed char, 37> columns{};
    for (int n = 0; n <= 36; ++n) columns[n] = static_cast<signed char>(column_of(n));
    return columns;
}();

// The numbers the "low" even-money bet wins on: 1 to 18.
inline constexpr std::array<bool, 37> kIsLow = [] {
    std::array<bool, 37> low{};
    for (int n = 1; n <= 18; ++n) low[n] = true;
    return low;
}();

// Everything native: the module's own `get_winning_columns` and `get_column`,
// and draws from `numbers.next()` (a NumberStream on the standard generator).
template <class Numbers>
class NativeSpins {
public:
    explicit NativeSpins(Numbers& draws, int first = 1, int second = 2) noexcept
        : draws_(draws), first_(first), second_(second) {}

    void draw() {
        const int number = draws_.next();
        const int column = kColumnOf[number];
        low_ = kIsLow[number];
        in_first_ = column == first_;
        in_second_ = column == second_;
    }

    bool wins_even() const noexcept { return low_; }
    // get_winning_columns(column_1, column_2) covers exactly the numbers of
    // those two columns, and swapping them keeps that set.
    bool wins_columns() const noexcept { return in_first_ | in_second_; }
    bool lies_in_first() const noexcept { return in_first_; }
    bool lies_in_second() const noexcept { return in_second_; }
    void enter_columns() noexcept {}
    void swap_columns() noexcept { std::swap(first_, second_); }
    void on_reset() noexcept {}
    void on_scan_due() noexcept {}
    void on_repeat() noexcept {}

private:
    Numbers& draws_;
    bool low_ = false;
    bool in_first_ = false;
    bool in_second_ = false;
    int first_;
    int second_;
};

// A run as Python would play it when something in the module's namespace has
// been replaced: `random.randint(0, 36)`, `get_winning_columns` and
// `get_column` are looked up and called at every use. Draws still come
// straight from the generator while `random` is the standard one.
class PythonSpins {
public:
    explicit PythonSpins(PyObject* module)
        : module_(module), first_(Ref::borrow(small_int(1))), second_(Ref::borrow(small_int(2))) {}

    void draw() {
        if (--until_check_ == 0) {
            until_check_ = kCheckEvery;
            check_status(PyErr_CheckSignals());
        }
        if (PyObject* generator = standard_generator(module_))
            result_ = Ref::borrow(small_int(live_wheel_number(generator)));
        else
            result_ = call_method(global(module_, "random"), "randint", small_int(0), small_int(36));
    }

    bool wins_even() const { return py_in(wheel().winning_even[kLow], result_); }
    bool wins_columns() const { return py_in(winning_columns_, result_); }
    bool lies_in_first() const { return py_eq(column_of_result(), first_); }
    bool lies_in_second() const { return py_eq(column_of_result(), second_); }
    void enter_columns() { winning_columns_ = call(global(module_, "get_winning_columns"), first_, second_); }
    void swap_columns() noexcept { std::swap(first_, second_); }
    void on_reset() noexcept {}
    void on_scan_due() noexcept {}
    void on_repeat() noexcept {}

private:
    static constexpr long long kCheckEvery = 1 << 16;

    Ref column_of_result() const { return call(global(module_, "get_column"), result_); }

    PyObject* module_;
    Ref result_;
    Ref first_;
    Ref second_;
    Ref winning_columns_;
    long long until_check_ = kCheckEvery;
};

}  // namespace zorvik
