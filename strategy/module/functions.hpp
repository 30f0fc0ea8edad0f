// The module's eleven functions, as the layers that define them (module/ the
// rule functions, session/, analysis/) and the module's composition root
// (Zorvik.cpp) share them. One-parameter functions take their argument
// directly; the others take one borrowed object per parameter, in order.
#pragma once

#include "frame/binder.hpp"
#include "frame/ref.hpp"

#include <cstddef>

namespace zorvik {

Ref check_even_bet_loss(PyObject* module, PyObject* results);
Ref get_winning_even(PyObject* module, PyObject* option);
Ref get_column(PyObject* module, PyObject* result);
Ref get_opposite_columns(PyObject* module, PyObject* results);

Ref scan_n_numbers(PyObject* module, PyObject* const* args);
Ref get_winning_columns(PyObject* module, PyObject* const* args);
Ref place_bet_on(PyObject* module, PyObject* const* args);
Ref zorvik_strategy(PyObject* module, PyObject* const* args);
Ref zorvik_simulator(PyObject* module, PyObject* const* args);
Ref zorvik_percentage(PyObject* module, PyObject* const* args);
Ref zorvik_optimal_base_unit(PyObject* module, PyObject* const* args);

extern const Signature<10> scan_n_numbers_signature;
extern const Signature<2> get_winning_columns_signature;
extern const Signature<3> place_bet_on_signature;
extern const Signature<11> zorvik_strategy_signature;
extern const Signature<4> zorvik_simulator_signature;
extern const Signature<6> zorvik_percentage_signature;
extern const Signature<7> zorvik_optimal_base_unit_signature;

// The most functions a module's list may register.
inline constexpr std::size_t kMaxFunctions = 16;

// Keeps what `module` holds now under each name of `functions` (the list the
// import registered, of at most kMaxFunctions entries, ended by a null name,
// that outlives the process) as the original of that name. Run by the
// import, once the functions are registered.
void keep_originals(PyObject* module, const PyMethodDef* functions);

// The module's function `name` as the import registered it (borrowed, held
// for the life of the process).
PyObject* original_function(const char* name);

// Whether a native shortcut may stand in for calling the module's function
// `name`: true while it is still the one the import registered. Asked of
// what `module.name` holds now (looked up as a Python function looks up a
// global: a key's __eq__ may run, and what it raises passes on), or of what
// such a lookup already found.
bool still_original(PyObject* module, const char* name);
bool still_original(const Ref& found, const char* name);

}  // namespace zorvik
