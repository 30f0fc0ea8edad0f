/*
 * Works out where each kind of spin leads from one playing state: the stake comes off once, then
 * each kind adds its payout and follows its table row.
 */
#include "exact/chain_moves.hpp"

namespace zorvik::exact {

std::array<std::optional<Step>, kKinds> steps_of(const Moves& moves, const CentLevel& level, const Local& s,
                                                 long long last) {
    const auto type = static_cast<BetType>(s.type);
    const long long staked = s.balance - level.stake[s.type];
    const auto kinds = kinds_of(type);
    std::array<std::optional<Step>, kKinds> to;
    for (int k = 0; k < kKinds; ++k) {
        if (!kinds[k]) continue;
        const long long after = staked + level.pays[static_cast<int>(case_of(type, *kinds[k]))];
        // Equality counts as back at last: with last 10000, an after of 10000 passes true, 9999
        // false.
        const Transition& t = moves[static_cast<int>(settled_case(type, *kinds[k], after >= last, moves))];
        to[k] = Step{after, t.recovers ? after : last, losses_after(t, s.lost), static_cast<int>(t.to)};
    }
    return to;
}

}  // namespace zorvik::exact
