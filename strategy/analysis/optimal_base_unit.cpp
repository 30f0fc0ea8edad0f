// Zorvik_Optimal_Base_Unit: the table's base unit with the best win probability.
#include "analysis/analysis.hpp"
#include "frame/checkpoint.hpp"
#include "module/functions.hpp"
#include "frame/namespace.hpp"

namespace zorvik {

static const char* const zorvik_optimal_base_unit_parameters[] = {"casino", "table", "currency", "initial_balance", "goal", "max_loss", "username"};
const Signature<7> zorvik_optimal_base_unit_signature{"Zorvik_Optimal_Base_Unit", zorvik_optimal_base_unit_parameters};

namespace {

// Looking at one base unit that is not tried costs a few hundred nanoseconds.
constexpr long kUnitUnits = 32;

// base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss
bool worth_trying(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
    return py_compare(base_unit, goal, Py_LE) && py_compare(base_unit, initial_balance, Py_LE) &&
           py_compare(base_unit, max_loss, Py_LE);
}

// Zorvik_Percentage(base_unit, initial_balance, goal, max_loss, username, True)
// through whatever the name holds now; the original is called directly.
Ref percentage_of(PyObject* module, PyObject* base_unit, PyObject* const* args) {
    PyObject* percentage_args[] = {base_unit, args[3], args[4], args[5], args[6], Py_True};
    Ref percentage = global(module, "Zorvik_Percentage");
    if (still_original(percentage, "Zorvik_Percentage"))
        return win_probability(module, percentage_args);
    return check(PyObject_Vectorcall(percentage.get(), percentage_args, 6, nullptr));
}

}  // namespace

Ref zorvik_optimal_base_unit(PyObject* module, PyObject* const* args) {
    CheckPoints::begin_call();
    PyObject* initial_balance = args[3];
    PyObject* goal = args[4];
    PyObject* max_loss = args[5];
    print_line(module, "Please wait while calculating the optimal base unit ...");

    Ref percentages = new_list();
    Ref base_units = host(module, "get_base_units", args[0], args[1], args[2]);
    Ref units = check(PyObject_GetIter(base_units.get()));
    static PyObject* const untried = py_float(0.0).release();
    while (PyObject* next = PyIter_Next(units.get())) {
        Ref base_unit = Ref::steal(next);
        // The host may offer any number of units; nothing is held here.
        if (CheckPoints::due(kUnitUnits)) CheckPoints::pass();
        if (worth_trying(base_unit.get(), initial_balance, goal, max_loss))
            append_to(percentages, percentage_of(module, base_unit.get(), args));
        else
            append_to(percentages, untried);
    }
    if (PyErr_Occurred()) throw PyError{};

    Ref max_percentage = call(global(module, "max"), percentages);
    Ref index = call_method(percentages, "index", max_percentage);
    Ref chosen = check(PyObject_GetItem(base_units.get(), index.get()));
    return check(PyTuple_Pack(2, chosen.get(), max_percentage.get()));
}

}  // namespace zorvik
