// Laying the stake of the current bet type. The host composes each amount
// into a chip plan (chip value -> number of chips, in click order); the
// session selects each chip value and clicks its chips one by one.
#include "frame/checkpoint.hpp"
#include "frame/small_frames.hpp"
#include "session/session.hpp"

namespace zorvik::session {
namespace {

ZORVIK_NOINLINE Ref chip_plan(const Session& s, const Ref& amount) {
    return s.crandel("find_best_combination", s.currency, amount, s.version);
}

// Lays every item of `plan`; `click_chip` lays one chip of the selected value.
template <class ClickChip>
void lay_plan(const Session& s, const Ref& plan, ClickChip click_chip) {
    Ref items = call_method(plan, "items");
    Ref iterator = check(PyObject_GetIter(items.get()));
    while (PyObject* next = PyIter_Next(iterator.get())) {
        Ref item = Ref::steal(next);
        check_signals();
        auto [base_unit_1, count] = unpack_pair(item.get());
        s.crandel("click_at_base_unit", s.currency, base_unit_1, s.balance(),
                  s.bounds.initial_balance, s.version);
        // As `range(count)`: a count that is not an integer fails here.
        Ref clicks = check(PyNumber_Index(count.get()));
        const long long click_count = PyLong_AsLongLong(clicks.get());
        if (click_count == -1 && PyErr_Occurred()) throw PyError{};
        for (long long click = 0; click < click_count; ++click) {
            check_signals();
            click_chip();
            s.sleep(py_float(0.01));
        }
    }
    if (PyErr_Occurred()) throw PyError{};
}

ZORVIK_NOINLINE void lay_on_option(const Session& s, const Ref& plan) {
    lay_plan(s, plan, [&] { s.sibling("place_bet_on", s.casino, s.table, s.option); });
}

ZORVIK_NOINLINE void lay_on_column(const Session& s, const Ref& plan, const Ref& column) {
    lay_plan(s, plan, [&] { s.crandel("click_on_column", column); });
}

}  // namespace

void lay_stake(Session& s) {
    const PyMoney& m = s.money;
    const Ref& bet_amount = s.staking.bet_amount;
    switch (s.staking.bet_type) {
        case BetType::even_bet:
            lay_on_option(s, chip_plan(s, m.round2(bet_amount)));
            break;
        case BetType::simple_columns: {
            Ref half = chip_plan(s, m.round2(m.div(bet_amount, m.constant(2))));
            lay_on_column(s, half, s.column_1);
            lay_on_column(s, half, s.column_2);
            break;
        }
        case BetType::double_columns:
            if (s.can_I_repeat) {
                s.crandel("click_at_repeat", s.bounds.initial_balance, s.version);
                s.sleep(py_float(0.05));
                s.can_I_repeat = false;
            } else {
                Ref two_thirds = m.div(m.mul(m.constant(2), bet_amount), m.constant(3));
                lay_on_column(s, chip_plan(s, m.round2(two_thirds)), s.column_1);
                Ref one_third = m.div(bet_amount, m.constant(3));
                lay_on_column(s, chip_plan(s, m.round2(one_third)), s.column_2);
            }
            break;
    }
}

}  // namespace zorvik::session
