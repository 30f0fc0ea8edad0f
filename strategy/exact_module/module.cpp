// zorvik_host._exact: the exact outcome of a simulated run (see
// exact/chain.hpp). The exact engine's one hand-over to Python: its entry goes
// through the shared exception boundary and argument binder (frame/entry.hpp).
//
// solve(base_unit, balance, goal, max_loss, table_limit, max_states, tolerance,
// bets_tolerance, bets_work_limit, memory_budget, progress, threads) takes
// plain floats (table_limit may be None) that the Python wrapper
// (zorvik_host/exact.py) has checked, a callable or None that is given the
// states done now and then, and the threads to work on (0: as many as suit
// the machine; the figures are the same whatever the number); it returns a dict: states, largest_block,
// endings (won, lost, table limit), finals [(balance, probability)],
// expected_bets, wagered, unsettled, bets [probability by number of bets
// settled; empty with bets_tolerance 0], still_playing, held_peak (the most bytes
// its buffers held at once, on all of its threads).
//
// What the host checks a setting by before anything is played, taken from the
// strategy's own rules so that it is written once: SETTING_LIMIT (the largest
// setting in magnitude that the engines take in exact cents) and
// half_stake_within(stake, table_limit) (the table limit's test).
#include "exact/chain.hpp"
#include "frame/checkpoint.hpp"
#include "frame/entry.hpp"
#include "frame/objects.hpp"
#include "frame/ref.hpp"
#include "rules/cent_levels.hpp"
#include "rules/money.hpp"
#include "rules/progression.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <thread>

namespace zorvik {
namespace {

PyObject* budget_error = nullptr;  // _exact.StateBudgetExceeded, owned by the module
PyObject* bets_error = nullptr;   // _exact.BetsWorkExceeded (a RuntimeError), likewise

void set_item(const Ref& dict, const char* key, const Ref& value) {
    check_status(PyDict_SetItemString(dict.get(), key, value.get()));
}

Ref as_dict(const ChainOutcome& out) {
    Ref endings = check(PyTuple_New(3));
    for (Py_ssize_t i = 0; i < 3; ++i) PyTuple_SET_ITEM(endings.get(), i, py_float(out.endings[i]).release());
    Ref finals = check(PyList_New(static_cast<Py_ssize_t>(out.finals.size())));
    for (std::size_t i = 0; i < out.finals.size(); ++i) {
        Ref pair = check(PyTuple_New(2));
        PyTuple_SET_ITEM(pair.get(), 0, py_float(value_of(out.finals[i].first)).release());
        PyTuple_SET_ITEM(pair.get(), 1, py_float(out.finals[i].second).release());
        PyList_SET_ITEM(finals.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    Ref bets = check(PyList_New(static_cast<Py_ssize_t>(out.bets.size())));  // by number of bets settled
    for (std::size_t i = 0; i < out.bets.size(); ++i)
        PyList_SET_ITEM(bets.get(), static_cast<Py_ssize_t>(i), py_float(out.bets[i]).release());
    Ref dict = check(PyDict_New());
    set_item(dict, "states", py_int(out.states));
    set_item(dict, "largest_block", py_int(out.largest_block));
    set_item(dict, "endings", endings);
    set_item(dict, "finals", finals);
    set_item(dict, "bets", bets);
    set_item(dict, "expected_bets", py_float(out.expected_bets));
    set_item(dict, "wagered", py_float(out.wagered_cents / 100.0));
    set_item(dict, "unsettled", py_float(out.unsettled));
    set_item(dict, "still_playing", py_float(out.still_playing));
    set_item(dict, "held_peak", py_int(out.held_peak));
    return dict;
}

double as_double(PyObject* x) {
    const double value = PyFloat_AsDouble(x);
    if (value == -1.0 && PyErr_Occurred()) throw PyError{};
    return value;
}

const char* found_name(StateBudgetExceeded::Found found) {
    switch (found) {
        case StateBudgetExceeded::Found::before_building: return "before_building";
        case StateBudgetExceeded::Found::memory: return "memory";
        case StateBudgetExceeded::Found::counting: break;
    }
    return "counting";
}

// The interpreter lock given up for the length of a scope, and taken back
// for a while when the scope asks for it.
class LockReleased {
public:
    // Asked for with the lock held.
    LockReleased() : on_main_thread_(_PyOS_IsMainThread() != 0), state_(PyEval_SaveThread()) {}
    ~LockReleased() { take_back(); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

    class Held {
    public:
        explicit Held(LockReleased& scope) : scope_(scope) { scope_.take_back(); }
        ~Held() { scope_.state_ = PyEval_SaveThread(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        LockReleased& scope_;
    };

private:
    // Once the interpreter is shutting down, a thread other than the one
    // that shuts it down (the main thread) is ended on the spot when it asks
    // for the lock (pthread_exit), which would unwind this module's frames
    // without running their handlers and abort the process: such a thread
    // waits for the process to end instead.
    void take_back() {
        while (!on_main_thread_ && is_finalizing()) std::this_thread::sleep_for(std::chrono::hours(1));
        PyEval_RestoreThread(state_);
    }
    static bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing() != 0;
#else
        return _Py_IsFinalizing() != 0;
#endif
    }

    bool on_main_thread_;
    PyThreadState* state_;
};

// The chain is pure computation on its own data: it runs without the lock,
// so that other threads run alongside. Its check points take the lock back
// and do what the batch runs' check points do (frame/checkpoint.hpp): signal
// handlers, the interpreter's pending work, a thread that waits for the
// lock, an asynchronous exception for this thread. An exception raised
// there stops the solve.
ChainOutcome solve_without_the_lock(const ChainSettings& settings, const Ref& progress) {
    // A clock's first look reads the switch interval, which needs the lock:
    // it is made here, and again after each check point, where a call that
    // re-entered the module may have restarted the clock of this thread.
    auto start_clock = [] { CheckPoints::due(CheckPoints::kUnitsPerLook); };
    CheckPoints::begin_call();
    start_clock();
    LockReleased released;
    return solve_chain(settings, [&](long units, long long states_done) {
        if (!CheckPoints::due(units)) return;
        LockReleased::Held held(released);
        CheckPoints::pass();
        if (progress) check(PyObject_CallOneArg(progress.get(), py_int(states_done).get()));
        start_clock();
    });
}

constexpr long long kMostThreads = 1024;

constexpr const char* kSolveParameters[] = {
    "base_unit", "balance", "goal", "max_loss", "table_limit", "max_states", "tolerance",
    "bets_tolerance", "bets_work_limit", "memory_budget", "progress", "threads",
};
constexpr Signature kSolve{"solve", kSolveParameters};

// The settings of a run from the first five arguments (base_unit, balance, goal,
// max_loss, table_limit), as both functions take them; their range is checked
// once every argument has been read (check_range), as Python would.
ChainSettings run_settings(PyObject* const* args) {
    ChainSettings s{};
    s.base_unit = as_double(args[0]);
    s.initial_balance = as_double(args[1]);
    s.goal = as_double(args[2]);
    s.max_loss = as_double(args[3]);
    if (args[4] != Py_None) s.table_limit = as_double(args[4]);
    return s;
}

void check_range(const ChainSettings& s) {
    for (double x : {s.base_unit, s.initial_balance, s.goal, s.max_loss})
        if (!(std::fabs(x) <= CentLevels::kSettingLimit)) {
            PyErr_SetString(PyExc_ValueError, "setting beyond the range of exact cents");
            throw PyError{};
        }
}

long long state_count(PyObject* x) {
    const long long n = PyLong_AsLongLong(x);
    if (n == -1 && PyErr_Occurred()) throw PyError{};
    return n;
}

Ref solve(PyObject*, PyObject* const* args) {
    ChainSettings s = run_settings(args);
    s.max_states = state_count(args[5]);
    s.tolerance = as_double(args[6]);
    s.bets_tolerance = as_double(args[7]);
    s.bets_work_limit = as_double(args[8]);
    s.memory_budget = as_double(args[9]);
    const Ref progress = args[10] == Py_None ? Ref() : Ref::borrow(args[10]);
    // long long, not long: 64 bits on every platform (long is 32 on Windows).
    const long long threads = PyLong_AsLongLong(args[11]);
    if (threads == -1 && PyErr_Occurred()) throw PyError{};
    if (progress && !PyCallable_Check(progress.get())) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        throw PyError{};
    }
    check_range(s);
    if (!(s.tolerance > 0) || !(s.bets_tolerance >= 0) || !(s.bets_work_limit >= 0) ||
        !(s.memory_budget > 0) || s.max_states < 1 || s.max_states > 2147483646 || threads < 0 ||
        threads > kMostThreads) {
        PyErr_SetString(PyExc_ValueError, "tolerances, max_states or threads out of range");
        throw PyError{};
    }
    s.threads = static_cast<int>(threads);
    try {
        return as_dict(solve_without_the_lock(s, progress));
    } catch (const StateBudgetExceeded& e) {
        PyErr_SetObject(budget_error,
                        check(Py_BuildValue("(LLs)", e.states_seen, e.budget, found_name(e.found))).get());
        throw PyError{};
    } catch (const BetsWorkExceeded& e) {
        char message[160];  // PyErr_Format knows no floats
        std::snprintf(message, sizeof message,
                      "the distribution of the number of bets needs more than %.3g state updates; "
                      "leave it out (bets_tolerance 0) for the other figures", e.limit);
        PyErr_SetString(bets_error, message);
        throw PyError{};
    }
}

constexpr const char* kLeastParameters[] = {
    "base_unit", "balance", "goal", "max_loss", "table_limit", "enough",
};
constexpr Signature kLeast{"states_at_least", kLeastParameters};

// states_at_least(base_unit, balance, goal, max_loss, table_limit, enough): a
// lower bound on the states of solve's chain, counted up to `enough` (1 to
// 2**31 - 2) and a little beyond, worked out at once from the settings alone.
Ref states_at_least(PyObject*, PyObject* const* args) {
    const ChainSettings s = run_settings(args);
    const long long enough = state_count(args[5]);
    check_range(s);
    if (enough < 1 || enough > 2147483646) {
        PyErr_SetString(PyExc_ValueError, "enough out of range");
        throw PyError{};
    }
    return py_int(chain_states_at_least(s, enough));
}

constexpr const char* kWithinParameters[] = {"stake", "table_limit"};
constexpr Signature kWithin{"half_stake_within", kWithinParameters};

// half_stake_within(stake, table_limit): whether a session lays `stake` at a
// table with this column limit (rules/progression.hpp).
Ref half_stake_within_limit(PyObject*, PyObject* const* args) {
    const double stake = as_double(args[0]);
    const double limit = as_double(args[1]);
    return check(PyBool_FromLong(half_stake_within(DoubleMoney{}, stake, limit)));
}

PyMethodDef methods[] = {
    bound_method<solve, kSolve>(),
    bound_method<states_at_least, kLeast>(),
    bound_method<half_stake_within_limit, kWithin>(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "zorvik_host._exact", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zorvik

PyMODINIT_FUNC PyInit__exact(void) {
    using namespace zorvik;
    methods[0].ml_doc = "The exact outcome of a run: see zorvik_host.exact.solve.";
    methods[1].ml_doc = "A lower bound on the states of the run's chain: see zorvik_host.exact.states_at_least.";
    methods[2].ml_doc = "Whether half the stake, rounded to the cent, is at most the table limit.";
    Ref module = Ref::steal(PyModule_Create(&definition));
    if (!module) return nullptr;
    if (budget_error == nullptr) {
        budget_error = PyErr_NewException("zorvik_host._exact.StateBudgetExceeded", PyExc_RuntimeError, nullptr);
        if (budget_error == nullptr) return nullptr;
    }
    if (PyModule_AddObjectRef(module.get(), "StateBudgetExceeded", budget_error) < 0) return nullptr;
    if (bets_error == nullptr) {
        bets_error = PyErr_NewException("zorvik_host._exact.BetsWorkExceeded", PyExc_RuntimeError, nullptr);
        if (bets_error == nullptr) return nullptr;
    }
    if (PyModule_AddObjectRef(module.get(), "BetsWorkExceeded", bets_error) < 0) return nullptr;
    const Ref limit = Ref::steal(PyFloat_FromDouble(CentLevels::kSettingLimit));
    if (!limit || PyModule_AddObjectRef(module.get(), "SETTING_LIMIT", limit.get()) < 0) return nullptr;
    return module.release();
}
