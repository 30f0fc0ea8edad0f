// A probe of the entry boundary (frame/entry.hpp), for tests/test_native_faults.py:
// the extension module `entry_probe`.
//
//   fail(how)        ends as `how` names: a C++ exception of a kind
//                    ("logic_error", "system_error", "bad_alloc", "not_std",
//                    "bad_text": a text that is not UTF-8), a Python exception
//                    ("python"), or None returned ("none");
//   widest(p0, ..., p15)
//                    the most parameters a signature may have, bound by
//                    position or keyword: returns them as a tuple, in order.
#include "frame/entry.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

using namespace zorvik;

Ref fail(PyObject*, PyObject* how) {
    const char* name = PyUnicode_AsUTF8(how);
    if (name == nullptr) throw PyError{};
    auto is = [&](const char* s) { return std::strcmp(name, s) == 0; };
    if (is("logic_error")) throw std::logic_error("a move back within a block");
    if (is("system_error")) throw std::system_error(EAGAIN, std::generic_category(), "thread start");
    if (is("bad_alloc")) throw std::bad_alloc();
    if (is("not_std")) throw 42;
    if (is("bad_text")) throw std::runtime_error("bad \xff text");
    if (is("python")) {
        PyErr_SetString(PyExc_KeyError, "set by Python");
        throw PyError{};
    }
    return Ref::borrow(Py_None);
}

constexpr const char* kWidestParameters[] = {"p0", "p1", "p2",  "p3",  "p4",  "p5",  "p6",  "p7",
                                             "p8", "p9", "p10", "p11", "p12", "p13", "p14", "p15"};
constexpr Signature kWidest{"widest", kWidestParameters};
static_assert(kWidest.count == kMaxParameters);

Ref widest(PyObject*, PyObject* const* args) {
    Ref all = check(PyTuple_New(static_cast<Py_ssize_t>(kWidest.count)));
    for (std::size_t i = 0; i < kWidest.count; ++i)
        PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i), Ref::borrow(args[i]).release());
    return all;
}

PyMethodDef methods[] = {
    unary_method<fail>("fail"),
    bound_method<widest, kWidest>(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "entry_probe", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_entry_probe(void) { return PyModule_Create(&definition); }
