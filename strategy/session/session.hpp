// One live session of Zorvik_Strategy: the state its four stages share and
// the stages themselves (start.cpp, spin_cycle.cpp with stake.cpp,
// settlement.cpp, close.cpp).
//
// Money values are the Python objects the caller passed and Python's
// arithmetic made of them (PyMoney), so an int balance stays an int wherever
// it leaves the session. Host operations, the live window, `time`,
// `datetime` and the module's own functions are looked up at each use.
#pragma once

#include "frame/money.hpp"
#include "frame/namespace.hpp"
#include "rules/progression.hpp"

#include <utility>

namespace zorvik::session {

struct Session {
    PyObject* module = nullptr;

    // The caller's values, borrowed for the length of the call.
    PyObject* casino = nullptr;
    PyObject* table = nullptr;
    PyObject* currency = nullptr;
    PyObject* base_unit = nullptr;  // unrounded: loss stakes are computed from it, and it is reported as is
    PyObject* to_addr = nullptr;
    PyObject* version = nullptr;
    bool live_stats = false;

    PyMoney money;
    Bounds<Ref> bounds;         // initial_balance, goal, max_loss, rounded to cents
    StakingState<Ref> staking;  // balance, last_balance, bet_amount, bet_type, lost_on_even

    Ref start;                  // time.time() at entry
    Ref results;                // wheel numbers, newest first
    Ref option;                 // the even-money option of the even bet
    Ref last_option;            // the option the next scan must not offer again
    Ref winning_even;           // numbers on which `option` wins
    Ref column_1, column_2;     // column_1 carries two thirds of a "double columns" stake
    Ref winning_columns;        // numbers of both columns
    Ref result;                 // the latest wheel number
    bool can_I_repeat = false;  // the next "double columns" stake is the host's repeat
    bool scan = false;          // the next betting pass scans for a new option
    long long just_start = 1;   // 1 until the end of the pass that ran the first scan
    long long spin = 1;         // one more than the number of settled spins
    Ref spins, balances;        // the balance curve
    Ref live_graph;             // the live statistics window, when liveStats is truthy

    // `Crandel.<operation>(casino, table, *rest)`
    template <class... A>
    Ref crandel(const char* operation, const A&... rest) const {
        return host(module, operation, casino, table, rest...);
    }
    // The module's own function `name`, as the namespace holds it now.
    template <class... A>
    Ref sibling(const char* name, const A&... args) const {
        return call(global(module, name), args...);
    }
    template <class... A>
    void window(const char* method, const A&... args) const {
        call_method(live_graph, method, args...);
    }
    void sleep(const Ref& seconds) const { call_method(global(module, "time"), "sleep", seconds); }

    const Ref& balance() const { return staking.balance; }
    Ref rounded_stake() const { return money.round2(staking.bet_amount); }
};

// Start: parameters, normalised money settings, light wait, live window.
void start_session(Session& s, PyObject* const* args);
// The main loop, one pass per spin, until a stop condition fails.
void run_spin_cycle(Session& s);
// Lays the stake of the current bet type through the host.
void lay_stake(Session& s);
// Credits the spin just read and moves the staking progression on.
void settle_spin(Session& s);
// Outcome, stored curve and record, mailed report, the window's run.
void close_session(Session& s);

// round(bet_amount / 2, 2) within element 5 of Crandel.max_bets (asked now).
bool half_stake_within_table_limit(const Session& s);
// round(bet_amount / 2, 2) above element 5 of Crandel.max_bets (asked now).
bool half_stake_beyond_table_limit(const Session& s);

// `first, second = value`, with the messages of a failed two-value unpacking.
std::pair<Ref, Ref> unpack_pair(PyObject* value);

}  // namespace zorvik::session
