/*
 * Sets up one set of settings' levels and graph, and checks whether other settings match.
 */
#include "runs/cent_runs.hpp"

#include <cstring>

namespace zorvik {

// The graph refers to cents_, so cents_ must stay declared before graph_.
CentRuns::CentRuns(const RunSettings<double>& settings)
    : given_(settings),
      cents_(settings.base_unit, settings.initial_balance, settings.goal, settings.max_loss),
      graph_(cents_, kCentSteps, kKeptLevels) {}

bool CentRuns::made_for(const RunSettings<double>& settings) const noexcept {
    const double mine[] = {given_.base_unit, given_.initial_balance, given_.goal, given_.max_loss};
    const double theirs[] = {settings.base_unit, settings.initial_balance, settings.goal, settings.max_loss};
    // Comparing bytes, 0.0 and -0.0 differ, while a NaN matches its own bit pattern.
    return std::memcmp(mine, theirs, sizeof mine) == 0;
}

}  // namespace zorvik
