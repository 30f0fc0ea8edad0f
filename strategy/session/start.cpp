// Session start: the money settings rounded to cents, the session state set
// up, the light wait, and the live window when it is asked for.
#include "frame/checkpoint.hpp"
#include "frame/small_frames.hpp"
#include "session/session.hpp"

namespace zorvik::session {
namespace {

// A stake that rounds to nothing never moves the balance toward a bound, and
// a negative one would ask the host for negative chips: refuse it before the
// host is touched. `not (x > 0)` also refuses nan.
void require_positive_stake(const Session& s) {
    if (!s.money.gt(s.staking.bet_amount, s.money.constant(0))) {
        PyErr_Format(PyExc_ValueError,
                     "base_unit %R rounds to %R, which is not above 0: the session cannot stake it",
                     s.base_unit, s.staking.bet_amount.get());
        throw PyError{};
    }
}

// While the host's light test holds: mute once, and speak the host's message
// twice, 7 s apart, once.
ZORVIK_NOINLINE void wait_out_the_light(const Session& s) {
    bool mute_called = false;
    bool message_told = false;
    for (;;) {
        check_signals();
        if (!truthy(s.crandel("is_light"))) break;
        if (!mute_called) {
            s.crandel("mute");
            mute_called = true;
        }
        if (!message_told) {
            host(s.module, "speak_message");
            s.sleep(py_int(7));
            host(s.module, "speak_message");
            message_told = true;
        }
    }
}

ZORVIK_NOINLINE void open_live_window(Session& s) {
    const Ref& initial_balance = s.bounds.initial_balance;
    s.live_graph = call(getattr(global(s.module, "Live_Graph"), "LiveGraph"), py_str("Live Stats"),
                        py_str("Zorvik"), py_str("assets/Crandel_logo.ico"), initial_balance);
    Ref first_spin = new_list();
    append_to(first_spin, py_int(0));
    Ref first_balance = new_list();
    append_to(first_balance, initial_balance);
    s.window("update_graph", py_str("Zorvik"), first_spin, first_balance, py_int(0));
    s.window("keep_alive");
}

// Everything before the light wait, out of line: its temporaries are gone
// before the first host callback.
ZORVIK_NOINLINE void set_up(Session& s, PyObject* const* args) {
    s.casino = args[0];
    s.table = args[1];
    s.currency = args[2];
    s.base_unit = args[3];
    s.to_addr = args[8];
    s.version = args[9];
    // args[7], `number`, takes no part in the session.

    s.start = call_method(global(s.module, "time"), "time");
    Ref initial_balance = s.money.round2(args[4]);
    Ref max_loss = s.money.round2(args[6]);
    Ref goal = s.money.round2(args[5]);
    s.bounds = Bounds<Ref>{initial_balance, goal, max_loss};
    s.results = new_list();
    s.staking = StakingState<Ref>{initial_balance, initial_balance, s.money.round2(s.base_unit),
                                  BetType::even_bet, 0};
    require_positive_stake(s);

    s.option = py_str("");
    s.spins = new_list();
    s.balances = new_list();
}

}  // namespace

void start_session(Session& s, PyObject* const* args) {
    set_up(s, args);
    wait_out_the_light(s);
    s.live_stats = truthy(args[10]);
    if (s.live_stats) open_live_window(s);
}

}  // namespace zorvik::session
