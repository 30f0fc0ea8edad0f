// The progression's moves as the exact chain reads them: from a playing state
// of a block, where each move leads (the balance, the last balance, the loss
// count, the bet type), before the stop tests. Kept on its own so that it can
// read the one transition table of the progression instead.
#pragma once

#include "rules/cent_levels.hpp"

#include <array>
#include <optional>

namespace zorvik::exact {

// A playing state within its block (its last_balance is the block's).
struct Local {
    long long balance;  // cents
    long long lost;
    int type;  // BetType
};

// Where a move leads.
struct Step {
    long long balance, last, lost;
    int type;  // BetType
};

// A state's moves by kind (won, for double columns in the first column; won
// in the second column; lost); a kind its bet type does not have is empty.
// `last` is the last balance of the state's block.
std::array<std::optional<Step>, 3> steps_of(const CentLevel& level, const Local& s, long long last);

}  // namespace zorvik::exact
