// The spin cycle: one pass per spin until a stop condition fails.
//
// A pass lays a stake only when the table takes bets at its start, and only
// such a pass takes the stake off the balance and settles the spin. A pass
// that found the table closed still follows the table: once the first scan
// has run, a result it sees is put in front of `results` (the history stays
// complete) without being settled or counted as a spin.
#include "frame/checkpoint.hpp"
#include "frame/small_frames.hpp"
#include "session/session.hpp"

namespace zorvik::session {
namespace {

// Loss limit, goal, and table limit, tested in this order.
ZORVIK_NOINLINE bool may_play_on(const Session& s) {
    return keeps_playing(s.money, s.staking, s.bounds) && half_stake_within_table_limit(s);
}

void take_scan(Session& s, PyObject* scan, const Ref& just_start) {
    Ref pair = s.sibling("scan_n_numbers", s.casino, s.table, s.currency, s.balance(),
                         s.bounds.initial_balance, s.results, scan, s.last_option, s.version,
                         just_start);
    auto [option, results] = unpack_pair(pair.get());
    s.option = std::move(option);
    s.results = std::move(results);
    s.winning_even = s.sibling("get_winning_even", s.option);
}

ZORVIK_NOINLINE void first_scan(Session& s) {
    s.last_option = py_str("");
    take_scan(s, s.scan ? Py_True : Py_False, py_int(s.just_start));
}

ZORVIK_NOINLINE void rescan(Session& s) {
    s.last_option = s.option;
    take_scan(s, Py_True, py_int(s.just_start));
    s.scan = false;
}

ZORVIK_NOINLINE void record_curve_point(const Session& s) {
    append_to(s.spins, py_int(s.spin - 1));
    append_to(s.balances, s.balance());
}

ZORVIK_NOINLINE void update_window(const Session& s) {
    s.window("update_graph", py_str("Zorvik"), s.spins, s.balances, s.rounded_stake());
    s.window("keep_alive");
}

// Betting on the spin has closed and the table takes bets again: the spin is over.
ZORVIK_NOINLINE bool spin_is_over(const Session& s) {
    return truthy(s.crandel("bet_time_closed", s.option)) &&
           truthy(s.crandel("can_I_bet", s.option));
}

ZORVIK_NOINLINE void read_result(Session& s) {
    s.result = s.crandel("result_check", py_int(1));
    Ref newest_first = new_list();
    append_to(newest_first, s.result);
    s.results = check(PyNumber_Add(newest_first.get(), s.results.get()));
}

ZORVIK_NOINLINE void play_one_pass(Session& s) {
    const bool laid = truthy(s.crandel("can_I_bet", s.option));
    if (laid) {
        if (s.just_start) first_scan(s);
        record_curve_point(s);
        if (!s.just_start && s.live_stats) update_window(s);
        if (s.scan) rescan(s);
        lay_stake(s);
        take_stake(s.money, s.staking);
    }
    s.sleep(py_int(1));
    if (spin_is_over(s)) {
        if (laid) {
            s.spin += 1;
            read_result(s);
            settle_spin(s);
        } else if (!s.just_start) {
            read_result(s);
        }
    }
    if (laid) s.just_start = 0;
}

}  // namespace

// Element 5 of Crandel.max_bets, asked now.
static Ref table_limit(const Session& s) {
    Ref limits = s.crandel("max_bets");
    return check(PyObject_GetItem(limits.get(), py_int(5).get()));
}

bool half_stake_within_table_limit(const Session& s) {
    return half_stake_within(s.money, s.staking.bet_amount, [&s] { return table_limit(s); });
}

bool half_stake_beyond_table_limit(const Session& s) {
    return half_stake_beyond(s.money, s.staking.bet_amount, [&s] { return table_limit(s); });
}

void run_spin_cycle(Session& s) {
    for (;;) {
        check_signals();
        if (!may_play_on(s)) break;
        play_one_pass(s);
    }
}

}  // namespace zorvik::session
