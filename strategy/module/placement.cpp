// One chip on the field of an even-money option.
#include "module/functions.hpp"
#include "frame/namespace.hpp"
#include "module/wheel_objects.hpp"

namespace zorvik {

static const char* const place_bet_on_parameters[] = {"casino", "table", "option"};
const Signature<3> place_bet_on_signature{"place_bet_on", place_bet_on_parameters};

Ref place_bet_on(PyObject* module, PyObject* const* args) {
    // Indexed by the same option number as wheel().option_names, so the two must keep one order,
    // or a matched name would click another option's field.
    static constexpr const char* click_for[kOptionCount] = {
        "click_on_red", "click_on_black", "click_on_even",
        "click_on_odd", "click_on_second_half", "click_on_first_half"};
    PyObject* casino = args[0];
    PyObject* table = args[1];
    PyObject* option = args[2];
    // An option that equals none of the names clicks nothing and raises nothing here: the caller
    // gets None, just as after a click.
    for (int o = 0; o < kOptionCount; ++o) {
        if (py_eq(option, wheel().option_names[o])) {
            host(module, click_for[o], casino, table);
            break;
        }
    }
    return Ref::borrow(Py_None);
}

}  // namespace zorvik
