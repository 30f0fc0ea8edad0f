// Small, exact renderings of Python operations on objects.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace zorvik {

inline Ref py_int(long long value) { return check(PyLong_FromLongLong(value)); }
inline Ref py_float(double value) { return check(PyFloat_FromDouble(value)); }
inline Ref py_str(const char* text) { return check(PyUnicode_FromString(text)); }

// An interned str that lives for the rest of the process.
inline PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw PyError{};
    return s;
}

// `bool(x)`
template <class T>
bool truthy(const T& obj) {
    return check_status(PyObject_IsTrue(as_object(obj))) != 0;
}

// `a == b` in a condition: the rich comparison, then its truth value (no
// identity shortcut, unlike `in`).
template <class A, class B>
bool py_eq(const A& a, const B& b) {
    return truthy(check(PyObject_RichCompare(as_object(a), as_object(b), Py_EQ)));
}

// `a op b` in a condition, op one of Py_LT, Py_LE, Py_GE, ...
template <class A, class B>
bool py_compare(const A& a, const B& b, int op) {
    return truthy(check(PyObject_RichCompare(as_object(a), as_object(b), op)));
}

// `x in container`
template <class C, class X>
bool py_in(const C& container, const X& x) {
    return check_status(PySequence_Contains(as_object(container), as_object(x))) != 0;
}

// `obj.name`
template <class T>
Ref getattr(const T& obj, const char* name) {
    return check(PyObject_GetAttrString(as_object(obj), name));
}

// `callable(*args)`
template <class F, class... A>
Ref call(const F& callable, const A&... args) {
    PyObject* argv[] = {nullptr, as_object(args)...};
    return check(PyObject_Vectorcall(as_object(callable), argv + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name(*args)`
template <class T, class... A>
Ref call_method(const T& obj, const char* name, const A&... args) {
    return call(getattr(obj, name), args...);
}

// A new list of small ints.
template <std::size_t N>
Ref int_list(const std::array<int, N>& values) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_int(values[i]).release());
    return list;
}

// A new empty list; `append_to(list, x)` is `list.append(x)`.
inline Ref new_list() { return check(PyList_New(0)); }
template <class T>
void append_to(const Ref& list, const T& item) {
    check_status(PyList_Append(list.get(), as_object(item)));
}

}  // namespace zorvik
