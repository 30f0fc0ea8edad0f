#include "exact/state_graph.hpp"

#include "rules/money.hpp"  // DoubleMoney, the session's float arithmetic, for the table limit

namespace zorvik::exact {

void Levels::add(long long lost) {
    levels_.push_back(cents_.level(lost));
    std::array<bool, 3> over{};
    if (limit_) {
        const DoubleMoney a;
        const std::array<double, 3> stakes = cents_.stakes_of(lost);
        for (int type = 0; type < 3; ++type)
            over[type] = !half_stake_within(a, stakes[type], *limit_);
    }
    over_limit_.push_back(over);
}


// A lower bound on the playing states, worked out in a moment from the
// levels alone, so that a chain far over the budget is refused before it is
// built. From the first state, a win at no losses raises the balance by the
// same amount d and opens the block of that balance: every last balance from
// the start up to the goal in steps of d has a block. In each, a loss after a
// loss from its first state leads to a state of its own for as long as the
// stop tests let the run on; they let it on at least as long as from the
// start, the lowest first state. Counts up to `enough` and a little beyond.
long long states_at_least(BlockBuilder& builder, Levels& levels, long long start, long long enough) {
    constexpr int even = static_cast<int>(BetType::even_bet);
    const CentLevel& first = levels.at(0);
    const long long rise = first.pays[static_cast<int>(SettleCase::E1)] - first.stake[even];
    const long long goal = levels.cents().goal_cents();
    if (builder.ending_of(start, 0, even) || rise <= 0 || start >= goal) return 1;
    const long long blocks = (goal - start + rise - 1) / rise;
    long long chain = 0;  // the states of the losing streak from the start
    for (long long lost = 0, balance = start; !builder.ending_of(balance, lost, even); ++lost) {
        ++chain;
        if (chain > enough / blocks) break;  // enough already
        balance -= levels.at(lost).stake[even];
    }
    return blocks > enough / chain ? enough + 1 : blocks * chain;
}

}  // namespace zorvik::exact
