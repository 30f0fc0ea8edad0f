// Owned references and the error convention of the C++ side.
//
// `Ref` owns one strong reference (or none). Code that gets a new reference
// from the C API wraps it at once with `check`, which throws `PyError` when the
// call failed; the exception travels to the function's entry point (entry.hpp),
// which returns NULL with the Python exception still set. Business logic
// therefore never sees a NULL and never counts references by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zorvik {

// Thrown when a Python exception has been set and the current call must end.
struct PyError {};

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Take over a reference the caller owns.
    static Ref steal(PyObject* obj) noexcept {
        Ref r;
        r.ptr_ = obj;
        return r;
    }
    // Add a reference to a borrowed object.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    PyObject* ptr_ = nullptr;
};

// Wrap a new reference; NULL means the call failed with an exception set.
inline Ref check(PyObject* obj) {
    if (obj == nullptr) throw PyError{};
    return Ref::steal(obj);
}

// Status results of the C API: -1 means an exception is set.
inline int check_status(int status) {
    if (status < 0) throw PyError{};
    return status;
}

// Anything that names a Python object: a borrowed pointer or a Ref.
inline PyObject* as_object(PyObject* obj) noexcept { return obj; }
inline PyObject* as_object(const Ref& ref) noexcept { return ref.get(); }

}  // namespace zorvik
