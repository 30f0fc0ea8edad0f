// What the analysis functions share: one simulated run, and a batch of runs
// played natively from one hold of the generator.
#pragma once

#include "frame/ref.hpp"

#include <optional>

namespace zorvik {

// Zorvik_Simulator's run for the settings base_unit, initial_balance, goal,
// max_loss (borrowed, in that order); true when it reached the goal.
bool simulate(PyObject* module, PyObject* const* settings);

// Runs of a batch played, and how many of them reached the goal.
struct BatchCount {
    long long runs = 0;
    long long reached = 0;
};

// Up to `runs` runs of the original simulator in a row, as Zorvik_Percentage
// calls it, when they can be played natively (plain numbers, the module's own
// column functions, the standard generator). A batch ends early, after at
// least one run, once a check point finds the simulator replaced or the draws
// handed to Python. Nothing when it cannot start; nothing has been drawn then.
std::optional<BatchCount> simulate_natively(PyObject* module, PyObject* const* settings, long long runs);

// Zorvik_Percentage's work, within a call already under way (its check
// points keep the caller's clock).
Ref win_probability(PyObject* module, PyObject* const* args);

}  // namespace zorvik
