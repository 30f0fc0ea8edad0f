// Placeholder: the installer module; its body comes with the installer work.
#include "frame/single_init.hpp"

namespace {

zorvik::SingleInit guard{"Add_strategy_Zorvik"};

PyObject* create(PyObject* spec, PyModuleDef*) { return guard.create(spec); }
int exec(PyObject* module) {
    return guard.exec(module, [](PyObject*) { return true; });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "Add_strategy_Zorvik", nullptr, 0, nullptr, slots, nullptr, nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_Add_strategy_Zorvik(void) { return PyModuleDef_Init(&definition); }
