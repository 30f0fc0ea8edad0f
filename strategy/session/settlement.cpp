// Settlement glue: the shared staking progression (rules/progression.hpp) run
// on Python numbers, its croupier answering for the live table through the
// module's own rule functions, looked up at each call, and Python's `in`.
#include "frame/small_frames.hpp"
#include "session/session.hpp"

namespace zorvik::session {
namespace {

// The answers that call into Python stay out of line, so that the
// progression's own frame stays small while they run (see small_frames.hpp).
class LiveCroupier {
public:
    explicit LiveCroupier(Session& s) : s_(s) {}

    ZORVIK_NOINLINE bool wins_even() { return py_in(s_.winning_even, s_.result); }
    ZORVIK_NOINLINE bool wins_columns() { return py_in(s_.winning_columns, s_.result); }
    ZORVIK_NOINLINE bool lies_in_first() { return py_eq(column_of_result(), s_.column_1); }
    ZORVIK_NOINLINE bool lies_in_second() { return py_eq(column_of_result(), s_.column_2); }

    ZORVIK_NOINLINE void enter_columns() {
        Ref pair = s_.sibling("get_opposite_columns", s_.results);
        auto [first, second] = unpack_pair(pair.get());
        s_.column_1 = std::move(first);
        s_.column_2 = std::move(second);
        s_.winning_columns = s_.sibling("get_winning_columns", s_.column_1, s_.column_2);
    }
    void swap_columns() { std::swap(s_.column_1, s_.column_2); }
    void on_reset() { s_.can_I_repeat = false; }
    void on_scan_due() { s_.scan = true; }
    void on_repeat() { s_.can_I_repeat = true; }

private:
    Ref column_of_result() { return s_.sibling("get_column", s_.result); }

    Session& s_;
};
static_assert(Croupier<LiveCroupier>);

}  // namespace

void settle_spin(Session& s) {
    LiveCroupier croupier(s);
    settle(s.money, s.staking, Ref::borrow(s.base_unit), croupier);
}

}  // namespace zorvik::session
