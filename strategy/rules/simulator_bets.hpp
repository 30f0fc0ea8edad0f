// The simulator's bets, and how a wheel number settles them. The simulator
// bets "low" on even money and columns 1 and 2, in either role; the state of
// its bets is one small number: bet type * 2, plus 1 while column 2 is the
// first column. Standard library only.
#pragma once

#include "rules/moves.hpp"
#include "rules/wheel.hpp"

namespace zorvik {

constexpr int kCentStates = kBetTypes * 2;
constexpr int cent_state(int type, bool swapped) { return type * 2 + static_cast<int>(swapped); }
constexpr int type_of_state(int state) { return state >> 1; }
constexpr int first_column_of_state(int state) { return (state & 1) != 0 ? 2 : 1; }
constexpr int second_column_of_state(int state) { return (state & 1) != 0 ? 1 : 2; }

// How the spin of `number` ends for the bets of `state`.
constexpr SpinOutcome cent_outcome(int state, int number) {
    const int type = type_of_state(state);
    if (type == static_cast<int>(BetType::even_bet)) return is_low(number) ? SpinOutcome::won : SpinOutcome::lost;
    const int column = column_of(number);
    if (column == first_column_of_state(state)) return SpinOutcome::won_first;
    if (column == second_column_of_state(state)) return SpinOutcome::won_second;
    return SpinOutcome::lost;
}

}  // namespace zorvik
