// Column selection: the column of a number, the two columns to bet after a
// result, and the numbers two columns cover.
#include "module/functions.hpp"
#include "frame/namespace.hpp"
#include "frame/checkpoint.hpp"
#include "module/wheel_objects.hpp"

namespace zorvik {
namespace {

Ref two_columns(int a, int b) {
    Ref pair = check(PyList_New(2));
    PyList_SET_ITEM(pair.get(), 0, Py_NewRef(small_int(a)));
    PyList_SET_ITEM(pair.get(), 1, Py_NewRef(small_int(b)));
    return pair;
}

// `random.sample([1, 2, 3], 2)` on the module's `random`, as it is now.
Ref random_pair(PyObject* module) {
    Ref population = two_columns(1, 2);
    append_to(population, small_int(3));
    return call_method(global(module, "random"), "sample", population, small_int(2));
}

void extend_with_column(const Ref& numbers, PyObject* column) {
    PyObject* members = PyDict_GetItemWithError(wheel().column_to_numbers, column);
    if (members == nullptr) {
        if (PyErr_Occurred()) throw PyError{};
        return;
    }
    Ref extended = check(PySequence_InPlaceConcat(numbers.get(), members));
}

}  // namespace

Ref get_column(PyObject*, PyObject* result) {
    // An exact int compares equal to the column members by value alone.
    if (PyLong_CheckExact(result)) {
        int overflow = 0;
        const long n = PyLong_AsLongAndOverflow(result, &overflow);
        return Ref::borrow(small_int(overflow == 0 && n >= 0 && n <= 36 ? column_of(static_cast<int>(n)) : 0));
    }
    for (int c = 1; c <= 3; ++c)
        if (py_in(wheel().column_numbers[c], result)) return Ref::borrow(small_int(c));
    return Ref::borrow(small_int(0));
}

Ref get_opposite_columns(PyObject* module, PyObject* results) {
    Ref iterator = check(PyObject_GetIter(results));
    while (PyObject* next = PyIter_Next(iterator.get())) {
        Ref n = Ref::steal(next);
        check_signals();  // an endless iterable of zeros stays interruptible
        if (py_eq(n, small_int(0))) continue;
        PyObject* column = PyDict_GetItemWithError(wheel().number_to_column, n.get());
        if (column == nullptr) {
            if (PyErr_Occurred()) throw PyError{};
            return random_pair(module);
        }
        switch (PyLong_AsLong(column)) {
            case 1: return two_columns(2, 3);
            case 2: return two_columns(1, 3);
            default: return two_columns(1, 2);
        }
    }
    if (PyErr_Occurred()) throw PyError{};
    return random_pair(module);
}

static const char* const winning_columns_parameters[] = {"col1", "col2"};
const Signature<2> get_winning_columns_signature{"get_winning_columns", winning_columns_parameters};

Ref get_winning_columns(PyObject*, PyObject* const* args) {
    Ref numbers = new_list();
    extend_with_column(numbers, args[0]);
    extend_with_column(numbers, args[1]);
    check_status(PyList_Sort(numbers.get()));
    return numbers;
}

}  // namespace zorvik
