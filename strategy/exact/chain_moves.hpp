// The progression's moves as the exact chain reads them, from their one
// definition (rules/moves.hpp): from a playing state of a block, where
// each kind of spin leads (the balance, the last balance, the loss count, the
// bet type) and how likely it is, before the stop tests.
//
// The chain keeps no order of the two columns: both hold 12 numbers, so which
// one is first changes no probability, and the moves' winner-first and
// enter-columns flags, like its calls to the host (reset, rescan, repeat),
// move nothing the chain follows.
#pragma once

#include "rules/simulator_bets.hpp"
#include "rules/cent_levels.hpp"
#include "rules/moves.hpp"

#include <array>
#include <optional>

namespace zorvik::exact {

using Moves = std::array<Transition, kSettleCases>;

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

// The kinds of spin the chain tells apart, by the outcome that stands for
// each: won (for double columns: in the first column), won in the second
// column, lost. A kind a bet type does not have is empty.
inline constexpr int kKinds = 3;
constexpr std::array<std::optional<SpinOutcome>, kKinds> kinds_of(BetType type) {
    if (type == BetType::double_columns) return {SpinOutcome::won_first, SpinOutcome::won_second, SpinOutcome::lost};
    return {SpinOutcome::won, std::nullopt, SpinOutcome::lost};
}

// The wheel numbers of each kind, for the simulator's bets (rules/simulator_bets.hpp):
// those whose spin settles as the kind's row.
constexpr std::array<int, kKinds> numbers_of_kinds(BetType type) {
    std::array<int, kKinds> count{};
    const auto kinds = kinds_of(type);
    for (int n = 0; n <= 36; ++n) {
        const SettleCase c = case_of(type, cent_outcome(cent_state(static_cast<int>(type), false), n));
        for (int k = 0; k < kKinds; ++k)
            if (kinds[k] && case_of(type, *kinds[k]) == c) ++count[k];
    }
    return count;
}

// Probability of each kind by bet type; a loss takes what the wins leave.
inline constexpr std::array<std::array<double, kKinds>, kBetTypes> kChance = [] {
    std::array<std::array<double, kKinds>, kBetTypes> chance{};
    for (int type = 0; type < kBetTypes; ++type) {
        const std::array<int, kKinds> count = numbers_of_kinds(static_cast<BetType>(type));
        if (count[0] + count[1] + count[2] != 37) throw "a number the chain's kinds miss";
        chance[type] = {count[0] / 37.0, count[1] / 37.0, 1.0 - (count[0] / 37.0 + count[1] / 37.0)};
    }
    return chance;
}();

// Why the chain cannot follow `moves`, or nullptr when it can. It relies on
// three things. A last balance never falls: a move that sets it is taken
// only once the balance has recovered, so that the blocks solve in the order
// of their last balance. A win on the light column leaves the state as it
// is (the spins push plays it as a pause). Every other move that may stay
// within its block climbs the order of loss count, then bet type, or goes
// back to the block's reset (no losses, the even-money bet), so that the
// rows of a block sort into the order its solve takes them in.
constexpr const char* unfollowable(const Moves& moves) {
    for (int type = 0; type < kBetTypes; ++type) {
        const auto bet = static_cast<BetType>(type);
        for (const std::optional<SpinOutcome>& kind : kinds_of(bet)) {
            if (!kind) continue;
            for (const bool recovered : {false, true}) {
                const Transition& t = moves[static_cast<int>(settled_case(bet, *kind, recovered, moves))];
                if (t.recovers && !recovered) return "a move that lowers the last balance";
                if (*kind == SpinOutcome::won_second) {
                    if (t.to != bet || t.losses != LossCount::kept || t.stake != NextStake::kept || t.recovers ||
                        t.credit != Credit::second_column)
                        return "a light-column win that moves the state";
                    continue;
                }
                const bool climbs = t.losses == LossCount::raised ||
                                    (t.losses == LossCount::kept && static_cast<int>(t.to) > type);
                const bool resets = t.losses == LossCount::cleared && t.to == BetType::even_bet;
                if (!climbs && !resets) return "a move back within a block";
            }
        }
    }
    return nullptr;
}

static_assert(unfollowable(kTransitions) == nullptr, "the exact chain cannot follow the progression's moves");

// A state's moves by kind under `moves`; `last` is the last balance of the
// state's block.
std::array<std::optional<Step>, kKinds> steps_of(const Moves& moves, const CentLevel& level, const Local& s,
                                                 long long last);

}  // namespace zorvik::exact
