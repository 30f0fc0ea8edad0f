// Session close: the last curve point, the outcome, the stored curve and
// summary record, the mailed report, and the live window's run.
#include "frame/small_frames.hpp"
#include "session/session.hpp"

// The built-in sender comes from the build (the ZORVIK_FROM_ADDR cache
// variable of CMakeLists.txt), so the deployment setting lives in one place.
#ifndef ZORVIK_FROM_ADDR_DEFAULT
#error "ZORVIK_FROM_ADDR_DEFAULT must be set by the build"
#endif

namespace zorvik::session {
namespace {

// The outcome rules mirror the stop conditions: the first that holds decides.
// Each is its own comparison (>=, <, >), not the negation of a stop test:
// money that compares false every way (nan) is neither won nor lost.
ZORVIK_NOINLINE const char* outcome(const Session& s) {
    const PyMoney& m = s.money;
    const Bounds<Ref>& b = s.bounds;
    if (goal_reached(m, s.balance(), b)) return "Won";
    if (m.lt(s.balance(), least_balance_for_stake(m, s.staking, b)) &&
        py_compare(s.balance(), b.initial_balance, Py_NE))
        return "Lost";
    if (half_stake_beyond_table_limit(s)) return "Table Limit";
    return "Tied";
}

// Crandel.format_time(int(time.time() - start))
ZORVIK_NOINLINE Ref session_duration(const Session& s) {
    Ref end = call_method(global(s.module, "time"), "time");
    Ref elapsed = check(PyNumber_Subtract(end.get(), s.start.get()));
    return host(s.module, "format_time", check(PyNumber_Long(elapsed.get())));
}

// datetime.now().date() as dd/mm/yyyy
ZORVIK_NOINLINE Ref today(const Session& s) {
    Ref now = call_method(global(s.module, "datetime"), "now");
    Ref current_date = call_method(now, "date");
    return call_method(current_date, "strftime", py_str("%d/%m/%Y"));
}

// The sender of the report mail: ZORVIK_FROM_ADDR from the environment when it
// holds an address, else the address built in.
Ref sender_address() {
    Ref environment = getattr(check(PyImport_ImportModule("os")), "environ");
    Ref configured = call_method(environment, "get", py_str("ZORVIK_FROM_ADDR"));
    if (configured.get() != Py_None && truthy(configured)) return configured;
    return py_str(ZORVIK_FROM_ADDR_DEFAULT);
}

ZORVIK_NOINLINE Ref summary_record(const Session& s, const Ref& formatted_date, const Ref& total_time) {
    Ref record = new_list();
    for (const Ref& item :
         {formatted_date, Ref::borrow(s.casino), py_str("Zorvik"), Ref::borrow(s.base_unit),
          s.bounds.initial_balance, s.bounds.goal, s.balance(), s.result, total_time})
        append_to(record, item);
    return record;
}

ZORVIK_NOINLINE void send_report(const Session& s, const Ref& total_time) {
    Ref positional = check(PyTuple_Pack(11, s.casino, s.table, s.to_addr, s.result.get(),
                                        s.currency, s.base_unit, s.bounds.initial_balance.get(),
                                        s.balance().get(), s.bounds.goal.get(), total_time.get(),
                                        py_str("Zorvik").get()));
    Ref keywords = check(PyDict_New());
    check_status(PyDict_SetItemString(keywords.get(), "from_addr", sender_address().get()));
    Ref send_email = getattr(global(s.module, "Crandel"), "send_email");
    check(PyObject_Call(send_email.get(), positional.get(), keywords.get()));
}

ZORVIK_NOINLINE void show_last_point(const Session& s) {
    s.window("update_graph", py_str("Zorvik"), s.spins, s.balances, py_int(0));
    s.window("keep_alive");
}

ZORVIK_NOINLINE void store_report(const Session& s, const Ref& formatted_date,
                                  const Ref& total_time) {
    host(s.module, "save_balance", s.spins);
    host(s.module, "save_balance", s.balances);
    host(s.module, "save_data", summary_record(s, formatted_date, total_time));
}

}  // namespace

void close_session(Session& s) {
    append_to(s.spins, py_int(s.spin - 1));
    append_to(s.balances, s.balance());
    if (s.live_stats) show_last_point(s);
    s.result = py_str(outcome(s));
    Ref total_time = session_duration(s);
    store_report(s, today(s), total_time);
    send_report(s, total_time);
    if (s.live_stats) s.window("run");
}

}  // namespace zorvik::session
