// The table scan: follows the live table spin by spin, reading each new result
// into the results list, until an even-money option qualifies that is not the
// one bet last.
#include "module/functions.hpp"
#include "frame/namespace.hpp"
#include "frame/checkpoint.hpp"
#include "frame/small_frames.hpp"

namespace zorvik {

static const char* const scan_n_numbers_parameters[] = {"casino", "table", "currency", "balance", "initial_balance", "results", "scan", "last_option", "version", "just_start"};
const Signature<10> scan_n_numbers_signature{"scan_n_numbers", scan_n_numbers_parameters};

namespace {

struct ScanCall {
    PyObject* module;
    PyObject* casino;
    PyObject* table;
    PyObject* currency;
    PyObject* balance;
    PyObject* initial_balance;
    PyObject* version;
};

// `[value] + results`: the newest result in front of a new list.
Ref put_in_front(const Ref& value, const Ref& results) {
    Ref head = new_list();
    append_to(head, value);
    return check(PyNumber_Add(head.get(), results.get()));
}

Ref read_result(const ScanCall& c, int index) {
    return host(c.module, "result_check", c.casino, c.table, py_int(index));
}

// One chip of the smallest base unit on black, taken back at once: keeps the
// table from idling out while no bet qualifies.
ZORVIK_NOINLINE void touch_table(const ScanCall& c) {
    Ref base_units_available = host(c.module, "get_base_units", c.casino, c.table, c.currency);
    Ref smallest = call(global(c.module, "min"), base_units_available);
    host(c.module, "click_at_base_unit", c.casino, c.table, c.currency, smallest, c.balance,
         c.initial_balance, c.version);
    host(c.module, "click_on_black", c.casino, c.table);
    call_method(global(c.module, "time"), "sleep", py_float(0.1));
    host(c.module, "click_at_undo", c.casino, c.table, c.balance, c.initial_balance);
}

// What changes from one pass to the next. `casino == "Stake_us"` and
// `just_start == True` are asked where the first pass first needs them
// (after the table was asked for a difference), so that a comparison that
// raises does so after the host calls that come before it.
struct ScanState {
    Ref results;
    PyObject* scan;
    PyObject* last_option;
    PyObject* just_start_argument;
    bool compared = false;
    bool stake_us = false;
    bool just_start = false;
};

// One pass of the scan, out of line so that its temporaries are gone between
// passes: the pair (option, results) once an option qualifies, else empty.
ZORVIK_NOINLINE Ref scan_pass(const ScanCall& c, ScanState& st) {
    PyObject* module = c.module;
    host(module, "can_I_bet", c.casino, c.table);
    // Asked on every casino; only "Stake_us" heeds the answer.
    Ref answer = host(module, "is_there_a_difference", c.casino, c.table);
    if (!st.compared) st.stake_us = py_eq(c.casino, py_str("Stake_us"));
    const bool difference = st.stake_us && truthy(answer);
    if (difference) host(module, "save_last_results", c.casino, c.table);
    if (!st.compared) {
        st.just_start = py_eq(st.just_start_argument, Py_True);
        st.compared = true;
    }

    if (st.just_start && !st.stake_us) {
        for (int i = 1; i <= 3; ++i) call_method(st.results, "append", read_result(c, i));
        st.just_start = false;
    } else if (st.just_start) {
        st.results = put_in_front(read_result(c, 1), st.results);
        st.just_start = false;
    } else if ((!st.stake_us || difference) && py_eq(st.scan, Py_False)) {
        st.results = put_in_front(read_result(c, 1), st.results);
    }
    st.scan = Py_False;

    Ref options = call(global(module, "check_even_bet_loss"), st.results);
    if (py_in(options, st.last_option)) call_method(options, "remove", st.last_option);
    if (truthy(options)) {
        // `options[0]`: a subscript, as on whatever the rule function returned.
        Ref first = check(PyObject_GetItem(options.get(), py_int(0).get()));
        return check(PyTuple_Pack(2, first.get(), st.results.get()));
    }

    if (!st.stake_us) touch_table(c);
    host(module, "bet_time_closed", c.casino, c.table);
    return Ref{};
}

}  // namespace

Ref scan_n_numbers(PyObject* module, PyObject* const* args) {
    const ScanCall c{module, args[0], args[1], args[2], args[3], args[4], args[8]};
    ScanState state{Ref::borrow(args[5]), args[6], args[7], args[9]};

    host(module, "save_last_results", c.casino, c.table);
    for (;;) {
        check_signals();
        if (Ref pair = scan_pass(c, state)) return pair;
    }
}

}  // namespace zorvik
