// The croupier of a simulated run through Python (rules/progression.hpp):
// the wheel number of each spin, and what the progression asks about it, as
// the module's namespace gives them. Also the hand-over: a native run whose
// draws must go on through Python is finished here.
//
// The simulator bets "low" on even money and columns 1 and 2 (in either role).
#pragma once

#include "analysis/shared_generator.hpp"
#include "frame/checkpoint.hpp"
#include "frame/money.hpp"
#include "frame/namespace.hpp"
#include "module/functions.hpp"
#include "module/wheel_objects.hpp"
#include "rules/money.hpp"
#include "rules/wheel.hpp"
#include "runs/native_croupier.hpp"
#include "runs/run.hpp"

#include <utility>

namespace zorvik {

// A run as Python would play it when something in the module's namespace has
// been replaced: `random.randint(0, 36)`, `get_winning_columns` and
// `get_column` are looked up and called at every use. Draws still come
// straight from the generator while `random` is the standard one. Nothing is
// held from one spin to the next but Python objects of the run itself.
class PythonCroupier {
public:
    // A run that starts with columns 1 and 2; or one that goes on with `first`
    // and `second`, in the column bets when `in_columns`.
    explicit PythonCroupier(PyObject* module, int first = 1, int second = 2, bool in_columns = false)
        : module_(module), first_(py_int(first)), second_(py_int(second)) {
        // The numbers the native run entered the columns with, as the
        // module's own function gives them.
        if (in_columns) winning_columns_ = call(original_function("get_winning_columns"), first_, second_);
    }

    void spin() {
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
static_assert(SpinningCroupier<PythonCroupier>);

// The rest of a native run whose draws were handed over, played as Python
// plays it. The run is taken by reference: passed by value, it would be
// copied onto the stack at the call, and the batch loop around the call
// would lose a register to the frame pointer that needs.
inline bool finish_through_python(PyObject* module, const RunInDoubles& rest) {
    PythonCroupier croupier(module, rest.first, rest.second, rest.state.bet_type != BetType::even_bet);
    const DoubleMoney a;
    StakingState<double> s = rest.state;
    croupier.spin();
    settle(a, s, rest.base_unit, croupier);
    return play_on(a, s, rest.bounds, rest.base_unit, croupier);
}

// A native run, `play()`; finished through Python where its draws are
// handed over.
template <class Play>
ZORVIK_ALWAYS_INLINE bool play_natively_or_through_python(PyObject* module, Play&& play) {
    try {
        return play();
    } catch (const HandedOverRun& handed_over) {
        return finish_through_python(module, handed_over.run);
    }
}

}  // namespace zorvik
