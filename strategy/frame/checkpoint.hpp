// Check points of native loops: the places where a loop lets the interpreter
// do what it does between two bytecodes of a Python loop. There signal
// handlers run, so do finalizers and pending calls, a thread that has waited
// for the interpreter lock gets it, and an exception that another thread set
// for this one is raised.
//
// Two kinds of loop. One whose every pass calls the host or sleeps (the
// table scan, the light wait, the spin cycle, the rule functions' walks over
// an argument) calls `check_signals()` once a pass: its body may call nothing
// but C functions (a C `time.sleep`, `operator.eq` as a host operation),
// which never run pending handlers on their own, so without it Ctrl-C or a
// handler that raises could not stop the loop. A pure computation (the
// analysis batches) counts its work with `CheckPoints` instead:
//
// Loops count their work with `CheckPoints::due(units)`; a steady clock is
// looked at only every kUnitsPerLook units, so the common path costs a
// decrement. The count and the clock belong to the thread, so the loops one
// call runs one after the other (batch after batch, run after run) share them.
// When `due` says so, the loop puts back everything Python may see, calls
// `pass()`, and afterwards trusts nothing it saw before.
#pragma once

#include "ref.hpp"

#include <chrono>

namespace zorvik {

// Runs pending signal handlers; an exception they raise ends the call.
inline void check_signals() { check_status(PyErr_CheckSignals()); }

class CheckPoints {
public:
    // Signal handlers run at least this often while a loop works.
    static constexpr std::chrono::microseconds kLongest{5000};
    // The shortest spacing, however small the switch interval is set.
    static constexpr std::chrono::microseconds kShortest{100};
    // A unit is about ten nanoseconds of native work; this many of them are
    // well under kShortest.
    static constexpr long kUnitsPerLook = 1024;

    // A call from Python begins: its clock starts at its first look.
    static void begin_call() noexcept {
        Clock& c = clock();
        c.started = false;
        c.left = kUnitsPerLook;
    }

    // True when a check point is due after `units` more units of work.
    static bool due(long units) noexcept {
        Clock& c = clock();
        c.left -= units;
        return c.left <= 0 && look(c);
    }

    // One check point. Throws PyError when what ran there raised.
    static void pass() {
        // Calling a Python function runs the interpreter's own pending work
        // at its first instruction, as between two bytecodes of a Python
        // loop: signal handlers, a request for the lock from a thread that
        // has waited a switch interval (the lock is then handed over and taken
        // back), scheduled garbage collection, pending calls, asynchronous
        // exceptions. Signals are then looked at once more in case the
        // interpreter left them for later.
        check(PyObject_CallNoArgs(interpreter_turn()));
        check_signals();
        Clock& c = clock();
        c.interval = spacing();
        c.since = std::chrono::steady_clock::now();
        c.left = kUnitsPerLook;
    }

private:
    struct Clock {
        long left = kUnitsPerLook;
        bool started = false;
        std::chrono::steady_clock::time_point since{};
        std::chrono::microseconds interval = kLongest;
    };

    static Clock& clock() noexcept {
        thread_local Clock of_this_thread;
        return of_this_thread;
    }

    static bool look(Clock& c) noexcept {
        c.left = kUnitsPerLook;
        const auto now = std::chrono::steady_clock::now();
        if (!c.started) {
            c.started = true;
            c.since = now;
            c.interval = spacing();
            return false;
        }
        return now - c.since >= c.interval;
    }

    // The interpreter's switch interval within [kShortest, kLongest].
    static std::chrono::microseconds spacing() noexcept {
        const auto switch_interval = std::chrono::microseconds(_PyEval_GetSwitchInterval());
        if (switch_interval < kShortest) return kShortest;
        return switch_interval < kLongest ? switch_interval : kLongest;
    }

    // A Python function that does nothing, made at the first check point of
    // the process. No static initialiser makes it: a signal handler that ran
    // while one did would enter this again (and the runtime aborts a
    // recursive static initialisation). Making it runs no Python code anyway,
    // and a call re-entered meanwhile that made its own leaves this one's be.
    static PyObject* interpreter_turn() {
        static PyObject* function = nullptr;  // constant-initialised: no guard
        if (function == nullptr) {
            Ref made = make_turn();
            if (function == nullptr) function = made.release();  // kept for the life of the process
        }
        return function;
    }

    // `lambda: None` compiled (not evaluated), and made a function of its code.
    static Ref make_turn() {
        Ref expression = check(Py_CompileString("lambda: None", "<check point>", Py_eval_input));
        Ref constants = check(PyObject_GetAttrString(expression.get(), "co_consts"));
        Ref globals = check(PyDict_New());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
            PyObject* constant = PyTuple_GET_ITEM(constants.get(), i);
            if (PyCode_Check(constant)) return check(PyFunction_New(constant, globals.get()));
        }
        PyErr_SetString(PyExc_SystemError, "no code for the check point's function");
        throw PyError{};
    }
};

}  // namespace zorvik
