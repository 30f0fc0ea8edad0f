// `first, second = value` for the pairs a session unpacks (what
// scan_n_numbers and get_opposite_columns return, each item of a chip plan):
// exact tuples and lists are read in place, anything else is iterated, at most
// one item past the second. A wrong count is a ValueError, "too many values to
// unpack (expected 2)" past two and "need more than N value(s) to unpack" short
// of them; a value that cannot be iterated, the TypeError the interpreter's
// own unpacking raises.
#include "session/session.hpp"

namespace zorvik::session {
namespace {

[[noreturn]] void wrong_count(Py_ssize_t got) {
    if (got > 2)
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                     got == 1 ? "" : "s");
    throw PyError{};
}

}  // namespace

std::pair<Ref, Ref> unpack_pair(PyObject* value) {
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        if (size != 2) wrong_count(size);
        PyObject** items = PySequence_Fast_ITEMS(value);
        return {Ref::borrow(items[0]), Ref::borrow(items[1])};
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        // As the interpreter's own unpacking words it for what cannot be iterated at all.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        throw PyError{};
    }
    Ref items[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        items[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!items[i]) {
            if (PyErr_Occurred()) throw PyError{};
            wrong_count(i);
        }
    }
    if (Ref extra = Ref::steal(PyIter_Next(iterator.get()))) wrong_count(3);
    if (PyErr_Occurred()) throw PyError{};
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace zorvik::session
