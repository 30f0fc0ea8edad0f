// Runs in doubles played natively: the wheel numbers come from a number
// source (`numbers.next()`), and the croupier answers for the simulator's
// bets (rules/simulator_bets.hpp) from each number alone.
//
// A number source may stop giving numbers in the middle of a run, when the
// rest of it must draw elsewhere (through Python): it throws DrawsHandedOver,
// and the run is thrown on as a HandedOverRun, for the caller to finish.
#pragma once

#include "rules/money.hpp"
#include "rules/wheel.hpp"
#include "runs/run.hpp"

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

// The module's own `get_winning_columns` and `get_column` in C++, on the
// numbers of `numbers.next()`.
template <class Numbers>
class NativeCroupier {
public:
    explicit NativeCroupier(Numbers& numbers, int first = 1, int second = 2) noexcept
        : numbers_(numbers), first_(first), second_(second) {}

    void spin() {
        const int number = numbers_.next();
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
    Numbers& numbers_;
    bool low_ = false;
    bool in_first_ = false;
    bool in_second_ = false;
    int first_;
    int second_;
};
namespace native_croupier_detail {
struct SomeNumbers {
    int next();
};
}  // namespace native_croupier_detail
static_assert(SpinningCroupier<NativeCroupier<native_croupier_detail::SomeNumbers>>);

// Thrown by a number source's `next()` when the rest of the run must draw
// elsewhere: the run's stake is taken, its spin not drawn.
struct DrawsHandedOver {};

// A run in doubles: where it stands, what bounds it and its unit (as the
// caller gave it), and its two columns.
struct RunInDoubles {
    StakingState<double> state;
    Bounds<double> bounds;
    double base_unit;
    int first = 1;
    int second = 2;
};

// Thrown on where the draws of a run were handed over: the run as it stood,
// its stake taken, its spin not drawn.
struct HandedOverRun {
    RunInDoubles run;
};

// Plays `run` on until a bound stops it; true when it reached the goal.
template <class Numbers>
bool play_on_natively(RunInDoubles run, Numbers& numbers) {
    NativeCroupier croupier(numbers, run.first, run.second);
    try {
        return play_on(DoubleMoney{}, run.state, run.bounds, run.base_unit, croupier);
    } catch (const DrawsHandedOver&) {
        run.first = croupier.first();
        run.second = croupier.second();
        throw HandedOverRun{run};
    }
}

}  // namespace zorvik
