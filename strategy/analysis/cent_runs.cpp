/*
 * Fills the table of levels by loss count that CentRuns::play reads, growing it on demand, and
 * tells whether it was made for given settings.
 */
#include "analysis/cent_runs.hpp"

#include <cstring>

namespace zorvik {

CentRuns::CentRuns(const RunSettings<double>& settings)
    : given_(settings),
      cents_(settings.base_unit, settings.initial_balance, settings.goal, settings.max_loss) {
    levels_.reserve(64);
    // play reads level 0 before it asks for any other, so the table is never empty.
    levels_.push_back(cents_.level(0));
}

bool CentRuns::made_for(const RunSettings<double>& settings) const noexcept {
    const double mine[] = {given_.base_unit, given_.initial_balance, given_.goal, given_.max_loss};
    const double theirs[] = {settings.base_unit, settings.initial_balance, settings.goal, settings.max_loss};
    // Comparing bytes tells 0.0 from -0.0 and lets a NaN match itself, unlike ==.
    return std::memcmp(mine, theirs, sizeof mine) == 0;
}

void CentRuns::keep_levels_up_to(long long lost, const Level*& levels, const Level*& levels_end) {
    // With only level 0 kept, a `lost` of 3 adds levels 1 to 3.
    while (static_cast<long long>(levels_.size()) <= lost)
        levels_.push_back(cents_.level(static_cast<long long>(levels_.size())));
    // push_back may have moved the storage, so both of the caller's pointers are set afresh.
    levels = levels_.data();
    levels_end = levels + levels_.size();
}

}  // namespace zorvik
