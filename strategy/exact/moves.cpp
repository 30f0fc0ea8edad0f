/*
 * Lists the moves out of one playing state: the stake is taken off first, then a winning kind adds
 * its payout and a loss adds nothing. Slot 1 is filled for double columns alone.
 */
#include "exact/moves.hpp"

namespace zorvik::exact {

std::array<std::optional<Step>, 3> steps_of(const CentLevel& level, const Local& s, long long last) {
    constexpr int even = static_cast<int>(BetType::even_bet);
    const long long staked = s.balance - level.stake[s.type];
    std::array<std::optional<Step>, 3> to;
    switch (static_cast<BetType>(s.type)) {
        case BetType::even_bet: {
            // With last 10000, a won of 10000 becomes the new last and clears the loss count; 9999
            // keeps both and goes on to simple columns.
            const long long won = staked + level.even_pays();
            // A recovery opens the block of the new balance.
            to[0] = won >= last ? Step{won, won, 0, even}
                                : Step{won, last, s.lost, static_cast<int>(BetType::simple_columns)};
            break;
        }
        case BetType::simple_columns:
            to[0] = Step{staked + level.columns_pay(), last, s.lost, static_cast<int>(BetType::double_columns)};
            break;
        case BetType::double_columns:
            to[0] = Step{staked + level.first_column_pays, last, 0, even};
            // Unlike the first column, a win here keeps the loss count and the bet type.
            to[1] = Step{staked + level.second_column_pays, last, s.lost, static_cast<int>(BetType::double_columns)};
            break;
    }
    to[2] = Step{staked, last, s.lost + 1, even};
    return to;
}

}  // namespace zorvik::exact
