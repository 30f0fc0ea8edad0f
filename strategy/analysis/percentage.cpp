// Zorvik_Percentage: the share of 1000 simulated runs that reach the goal.
#include "analysis/analysis.hpp"
#include "frame/checkpoint.hpp"
#include "module/functions.hpp"
#include "frame/namespace.hpp"
#include "rules/round2.hpp"

namespace zorvik {

static const char* const zorvik_percentage_parameters[] = {"base_unit", "initial_balance", "goal", "max_loss", "username", "already_checked"};
const Signature<6> zorvik_percentage_signature{"Zorvik_Percentage", zorvik_percentage_parameters};

namespace {

constexpr long long kRepetitions = 1000;

// One run through whatever `Zorvik_Simulator` is now: its answer == "yes".
bool replaced_run_reached(const Ref& simulator, PyObject* const* settings) {
    static PyObject* const yes = interned("yes");
    Ref answer = call(simulator, settings[0], settings[1], settings[2], settings[3]);
    return py_eq(answer, yes);
}

}  // namespace

Ref win_probability(PyObject* module, PyObject* const* args) {
    PyObject* const* settings = args;  // base_unit, initial_balance, goal, max_loss
    if (!truthy(args[5])) print_line(module, "Please wait while calculating the probability ...");

    long long reached = 0;
    long long done = 0;
    while (done < kRepetitions) {
        Ref simulator = global(module, "Zorvik_Simulator");
        if (!still_original(simulator, "Zorvik_Simulator")) {
            reached += replaced_run_reached(simulator, settings);
            ++done;
            continue;
        }
        // Python code runs in a native batch only at its check points, which
        // look the simulator up again for the runs after them.
        if (auto batch = simulate_natively(module, settings, kRepetitions - done)) {
            reached += batch->reached;
            done += batch->runs;
            continue;
        }
        reached += simulate(module, settings);
        ++done;
    }
    // round(result * 100 / repetition, 2): both ints are exact as doubles, and
    // a true division of two such ints is the IEEE quotient.
    return py_float(round2(static_cast<double>(reached * 100) / static_cast<double>(kRepetitions)));
}

Ref zorvik_percentage(PyObject* module, PyObject* const* args) {
    CheckPoints::begin_call();
    return win_probability(module, args);
}

}  // namespace zorvik
