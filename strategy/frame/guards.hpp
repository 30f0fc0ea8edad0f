// Scoped guards against re-entry: a call back into Python may call the
// module again, level after level, from anywhere the interpreter runs code.
#pragma once

#include "ref.hpp"

namespace zorvik {

// One level of the interpreter's recursion count for the scope, as a Python
// function's call takes one: deep re-entry ends in RecursionError before the
// native stack runs out. `entered()` is false (RecursionError set) at the limit.
class RecursionLevel {
public:
    explicit RecursionLevel(const char* where) noexcept : entered_(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionLevel() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;

    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

// Something kept between calls that one call uses at a time: `taken()` tells
// a call re-entered meanwhile (from a check point, a handler, a finalizer) to
// make its own instead.
class InUse {
public:
    explicit InUse(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    ~InUse() { flag_ = false; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    bool& flag_;
};

}  // namespace zorvik
