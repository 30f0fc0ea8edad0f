// What the analysis functions share: one simulated run, and a batch of runs
// played natively from one hold of the generator.
#pragma once

#include "frame/ref.hpp"

#include <optional>

namespace zorvik {

// Zorvik_Simulator's run for the settings base_unit, initial_balance, goal,
// max_loss (borrowed, in that order); true when it reached the goal.
bool simulate(PyObject* module, PyObject* const* settings);

// `runs` runs of the original simulator, when they can be played natively from
// start to end (plain numbers, the module's own column functions, the standard
// generator): the number that reached the goal. Otherwise nothing, and nothing
// has been drawn.
std::optional<long long> simulate_natively(PyObject* module, PyObject* const* settings, long long runs);

}  // namespace zorvik
