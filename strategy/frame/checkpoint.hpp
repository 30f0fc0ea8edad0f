// Check points of native loops: the places where a loop lets the interpreter
// do what it does between two bytecodes of a Python loop. There signal
// handlers run, so do finalizers and pending calls, a thread that has waited
// for the interpreter lock gets it, and an exception that another thread set
// for this one is raised.
//
// A loop counts its work with `due(units)`, which looks at a steady clock only
// every so many units, so the common path costs a decrement. When `due` says
// so, the loop puts back everything Python may see, calls `pass()`, and
// afterwards trusts nothing it saw before.
#pragma once

#include "ref.hpp"

#include <chrono>

namespace zorvik {

class CheckPoints {
public:
    // Signal handlers run at least this often while a loop works.
    static constexpr std::chrono::microseconds kLongest{5000};
    // The shortest spacing, however small the switch interval is set.
    static constexpr std::chrono::microseconds kShortest{100};

    // `units_per_look`: work units between two looks at the clock, chosen so
    // that they take well under kShortest.
    explicit CheckPoints(long units_per_look) noexcept : units_per_look_(units_per_look), left_(units_per_look) {}

    // True when a check point is due after `units` more units of work.
    bool due(long units = 1) noexcept {
        left_ -= units;
        return left_ <= 0 && look();
    }

    // One check point. Throws PyError when what ran there raised.
    void pass() {
        // Calling a Python function runs the interpreter's own pending work
        // at its first instruction, as between two bytecodes of a Python
        // loop: signal handlers, a request for the lock from a thread that
        // has waited a switch interval (the lock is then handed over and taken
        // back), scheduled garbage collection, pending calls, asynchronous
        // exceptions. Signals are then looked at once more in case the
        // interpreter left them to another thread.
        check(PyObject_CallNoArgs(interpreter_turn()));
        check_status(PyErr_CheckSignals());
        interval_ = spacing();
        since_ = Clock::now();
        left_ = units_per_look_;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool look() noexcept {
        left_ = units_per_look_;
        const Clock::time_point now = Clock::now();
        if (!started_) {
            started_ = true;
            since_ = now;
            interval_ = spacing();
            return false;
        }
        return now - since_ >= interval_;
    }

    // The interpreter's switch interval within [kShortest, kLongest].
    static std::chrono::microseconds spacing() noexcept {
        const auto switch_interval = std::chrono::microseconds(_PyEval_GetSwitchInterval());
        if (switch_interval < kShortest) return kShortest;
        return switch_interval < kLongest ? switch_interval : kLongest;
    }

    // A Python function that does nothing, made once.
    static PyObject* interpreter_turn() {
        static PyObject* const function = [] {
            Ref globals = check(PyDict_New());
            Ref code = check(Py_CompileString("lambda: None", "<check point>", Py_eval_input));
            return check(PyEval_EvalCode(code.get(), globals.get(), globals.get())).release();
        }();
        return function;
    }

    long units_per_look_;
    long left_;
    bool started_ = false;
    Clock::time_point since_{};
    std::chrono::microseconds interval_ = kLongest;
};

}  // namespace zorvik
