// Spin sources for a simulated run: the wheel number of each spin and what the
// progression asks about it (the table interface of rules/progression.hpp).
//
// The simulator bets "low" on even money and columns 1 and 2 (in either role).
#pragma once

#include "runs/run.hpp"
#include "analysis/shared_generator.hpp"
#include "frame/checkpoint.hpp"
#include "module/functions.hpp"
#include "frame/money.hpp"
#include "rules/money.hpp"
#include "frame/namespace.hpp"
#include "module/wheel_objects.hpp"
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
    for (int n = 0; n <= 36; ++n) low[n] = is_low(n);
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
    int first() const noexcept { return first_; }
    int second() const noexcept { return second_; }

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
// straight from the generator while `random` is the standard one. Nothing is
// held from one spin to the next but Python objects of the run itself.
class PythonSpins {
public:
    // A run that starts with columns 1 and 2; or one that goes on with `first`
    // and `second`, in the column bets when `in_columns`.
    explicit PythonSpins(PyObject* module, int first = 1, int second = 2, bool in_columns = false)
        : module_(module), first_(py_int(first)), second_(py_int(second)) {
        // The numbers the native run entered the columns with, as the
        // module's own function gives them.
        if (in_columns) winning_columns_ = call(original_function("get_winning_columns"), first_, second_);
    }

    void draw() {
        if (CheckPoints::due(kSpinUnits)) CheckPoints::pass();
        if (Ref generator = standard_generator(module_))
            result_ = Ref::borrow(small_int(live_wheel_number(generator.get())));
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
    Ref column_of_result() const { return call(global(module_, "get_column"), result_); }

    // A spin here costs from a few hundred nanoseconds to tens of
    // microseconds: counted high, so that the clock is looked at often enough.
    static constexpr long kSpinUnits = 256;

    PyObject* module_;
    Ref result_;
    Ref first_;
    Ref second_;
    Ref winning_columns_;
};

// The rest of a native run in doubles whose stake has just been taken and
// whose spin is not drawn yet, played as Python plays it.
inline bool finish_through_python(PyObject* module, StakingState<double>& s, const Bounds<double>& bounds,
                                  double base_unit, int first, int second) {
    PythonSpins spins(module, first, second, s.bet_type != BetType::even_bet);
    const DoubleMoney a;
    spins.draw();
    settle(a, s, base_unit, spins);
    return play_on(a, s, bounds, base_unit, spins);
}

// Plays a run in doubles on from `s` with native spins; when a check point
// finds that the draws must go through Python, the run goes on that way from
// where it stands.
template <class Numbers>
bool play_on_natively(StakingState<double>& s, const Bounds<double>& bounds, double base_unit, Numbers& numbers,
                      int first = 1, int second = 2) {
    NativeSpins spins(numbers, first, second);
    try {
        return play_on(DoubleMoney{}, s, bounds, base_unit, spins);
    } catch (const DrawsHandedOver&) {
        return finish_through_python(numbers.module(), s, bounds, base_unit, spins.first(),
                                             spins.second());
    }
}

}  // namespace zorvik
