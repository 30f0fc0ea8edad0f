// The Zorvik extension module's composition root: its import steps and the
// list of its functions, which bring the layers below together.
#include "analysis/draw_path.hpp"
#include "frame/entry.hpp"
#include "frame/namespace.hpp"
#include "frame/objects.hpp"
#include "frame/single_init.hpp"
#include "module/functions.hpp"
#include "module/wheel_objects.hpp"

#include <cstddef>

namespace zorvik {
namespace {

SingleInit guard{"Zorvik"};

// Registered in this order by the import.
PyMethodDef module_functions[] = {
    unary_method<check_even_bet_loss>("check_even_bet_loss"),
    bound_method<scan_n_numbers, scan_n_numbers_signature>(),
    unary_method<get_winning_even>("get_winning_even"),
    unary_method<get_column>("get_column"),
    unary_method<get_opposite_columns>("get_opposite_columns"),
    bound_method<get_winning_columns, get_winning_columns_signature>(),
    bound_method<place_bet_on, place_bet_on_signature>(),
    bound_method<zorvik_strategy, zorvik_strategy_signature>(),
    bound_method<zorvik_simulator, zorvik_simulator_signature>(),
    bound_method<zorvik_percentage, zorvik_percentage_signature>(),
    bound_method<zorvik_optimal_base_unit, zorvik_optimal_base_unit_signature>(),
    {nullptr, nullptr, 0, nullptr},
};

// The closing null row is not a function, so it is taken off: 12 rows give 11.
constexpr std::size_t kFunctionCount = sizeof(module_functions) / sizeof(module_functions[0]) - 1;
static_assert(kFunctionCount <= kMaxFunctions);

bool import_steps(PyObject* module) {
    bind_attribute(module, "Crandel", check(PyImport_ImportModule("Crandel")));
    bind_attribute(module, "time", check(PyImport_ImportModule("time")));
    Ref random_module = check(PyImport_ImportModule("random"));
    // Bound before the draw path is taken, while Live_Graph is not yet imported by these steps, so
    // the functions of random are taken as they stand at this point.
    bind_attribute(module, "random", random_module);
    // The result is dropped on purpose: when it is false, nothing has been taken,
    // standard_generator returns an empty Ref from then on, and the import still goes on.
    take_draw_path(random_module.get());
    bind_attribute(module, "Live_Graph", check(PyImport_ImportModule("Live_Graph")));
    Ref datetime_module = check(PyImport_ImportModule("datetime"));
    // Binds the class datetime.datetime under the name of its module, as `from datetime import
    // datetime` would.
    bind_attribute(module, "datetime", getattr(datetime_module, "datetime"));
    build_wheel_objects();
    // The function objects point into module_functions rather than copying its rows, so the table
    // must have static storage.
    check_status(PyModule_AddFunctions(module, module_functions));
    // Must follow PyModule_AddFunctions, which creates the function objects and puts them on the
    // module.
    keep_originals(module, module_functions);
    return true;
}

using Definition = SingleInitModule<guard, import_steps>;

}  // namespace
}  // namespace zorvik

PyMODINIT_FUNC PyInit_Zorvik(void) { return zorvik::Definition::init(); }
