// The staking progression over any money arithmetic: the moves of
// rules/moves.hpp played on the state of a run, and the stop test. One
// definition shared by the live session and the simulator.
//
// `Arith` supplies the money type and Python's operations on it:
//   using Money = ...;
//   Money constant(int) const;             // a literal such as 2 or 3
//   Money count(long long) const;          // the loss count as a number
//   Money add(a, b), sub(a, b), mul(a, b), div(a, b) const;   // + - * /
//   Money round2(x) const;                 // round(x, 2)
//   bool ge(a, b), lt(a, b), le(a, b) const;   // >=, <, <=
//
// `Croupier` (below) answers for the spin just drawn and takes the side
// effects that differ between live play, simulation and the probes of the
// levels.
#pragma once

#include <type_traits>

#include "rules/moves.hpp"

#include <concepts>

namespace zorvik {

// What settle() asks of the spin just drawn, and what it tells of the moves
// it makes. Every adapter is held to it where it is defined.
template <class C>
concept Croupier = requires(C& c) {
    // Membership of the result: the even-money option, the two columns.
    { c.wins_even() } -> std::convertible_to<bool>;
    { c.wins_columns() } -> std::convertible_to<bool>;
    // get_column(result) == column_1 / column_2.
    { c.lies_in_first() } -> std::convertible_to<bool>;
    { c.lies_in_second() } -> std::convertible_to<bool>;
    c.enter_columns();  // even-money win short of recovery: pick the two columns
    c.swap_columns();   // make column_1 the column that has just won
    c.on_reset();       // back to one unit: no repeat pending
    c.on_scan_due();    // a new even-money option is due
    c.on_repeat();      // light-column win: lay the same bet again
};

inline const char* bet_type_name(BetType type) {
    switch (type) {
        case BetType::even_bet: return "even bet";
        case BetType::simple_columns: return "simple columns";
        default: return "double columns";
    }
}

template <class Money>
struct StakingState {
    Money balance;
    Money last_balance;
    Money bet_amount;
    BetType bet_type = BetType::even_bet;
    long long lost_on_even = 0;
};

// The rounded money settings a run is bounded by.
template <class Money>
struct Bounds {
    Money initial_balance;
    Money goal;
    Money max_loss;
};

// The two bound tests made before every stake: the next stake keeps the
// balance at or above the loss limit, and the goal is not reached yet.
//
// Every operation may call into the caller's number types, so each expression
// is worked out one operation at a time, in the order Python evaluates it (the
// order of a call's arguments is left to the compiler).
//
// (initial_balance - max_loss) + round(bet_amount, 2): the least balance that
// may take the next stake.
template <class Arith>
typename Arith::Money least_balance_for_stake(const Arith& a, const StakingState<typename Arith::Money>& s,
                                              const Bounds<typename Arith::Money>& b) {
    auto loss_limit = a.sub(b.initial_balance, b.max_loss);
    auto stake = a.round2(s.bet_amount);
    return a.add(loss_limit, stake);
}
template <class Arith>
bool stake_is_allowed(const Arith& a, const StakingState<typename Arith::Money>& s,
                      const Bounds<typename Arith::Money>& b) {
    return a.ge(s.balance, least_balance_for_stake(a, s, b));
}
template <class Arith>
bool goal_not_reached(const Arith& a, const StakingState<typename Arith::Money>& s,
                      const Bounds<typename Arith::Money>& b) {
    return a.lt(s.balance, a.add(b.initial_balance, b.goal));
}

// The stop test made before every stake: both bound tests, the second only if
// the first holds. A run ends at the first state that fails it.
template <class Arith>
bool keeps_playing(const Arith& a, const StakingState<typename Arith::Money>& s,
                   const Bounds<typename Arith::Money>& b) {
    return stake_is_allowed(a, s, b) && goal_not_reached(a, s, b);
}
// Whether a run that has stopped reached its goal.
template <class Arith>
bool goal_reached(const Arith& a, const typename Arith::Money& balance, const Bounds<typename Arith::Money>& b) {
    return a.ge(balance, a.add(b.initial_balance, b.goal));
}

// A limit given as a value, or as a function that asks for it.
template <class Limit>
decltype(auto) asked(Limit& limit) {
    if constexpr (std::is_invocable_v<Limit&>) {
        return limit();
    } else {
        return (limit);
    }
}

// The table limit's test: half the stake, rounded, is at most the limit. A
// limit that must be asked for is asked only once half the stake is worked
// out, as Python evaluates the comparison's left side first.
template <class Arith, class Limit>
bool half_stake_within(const Arith& a, const typename Arith::Money& stake, Limit&& limit) {
    auto half = a.round2(a.div(stake, a.constant(2)));
    return a.le(half, asked(limit));
}
// The close's reverse test (strict): half the stake is above the limit.
template <class Arith, class Limit>
bool half_stake_beyond(const Arith& a, const typename Arith::Money& stake, Limit&& limit) {
    auto half = a.round2(a.div(stake, a.constant(2)));
    return a.gt(half, asked(limit));
}

// balance <- round(balance - round(bet_amount, 2), 2)
template <class Arith>
void take_stake(const Arith& a, StakingState<typename Arith::Money>& s) {
    s.balance = a.round2(a.sub(s.balance, a.round2(s.bet_amount)));
}

// How the spin just drawn ended for a bet of `type`, asking `croupier` only
// what the settlement needs and in the order it needs it (the light column of
// a simple-columns win is asked later, for the swap).
template <Croupier C>
SpinOutcome outcome_of_spin(BetType type, C& croupier) {
    switch (type) {
        case BetType::even_bet: return croupier.wins_even() ? SpinOutcome::won : SpinOutcome::lost;
        case BetType::simple_columns: return croupier.wins_columns() ? SpinOutcome::won : SpinOutcome::lost;
        default:
            if (!croupier.wins_columns()) return SpinOutcome::lost;
            if (croupier.lies_in_first()) return SpinOutcome::won_first;
            return croupier.lies_in_second() ? SpinOutcome::won_second : SpinOutcome::won;
    }
}

// What a win returns on `stake`, the operations in the order written.
template <class Arith>
typename Arith::Money credit_on(const Arith& a, Credit credit, const typename Arith::Money& stake) {
    switch (credit) {
        case Credit::twice: return a.round2(a.mul(a.constant(2), stake));
        case Credit::one_and_a_half: return a.round2(a.div(a.mul(a.constant(3), stake), a.constant(2)));
        case Credit::first_column:
            return a.round2(a.mul(a.constant(3), a.div(a.mul(a.constant(2), stake), a.constant(3))));
        case Credit::second_column: return a.round2(a.mul(a.constant(3), a.div(stake, a.constant(3))));
        default: return a.constant(0);
    }
}

// Settles the spin just drawn by the moves of `moves` (the progression's own
// unless a probe asks for another); `s.bet_amount` is still the stake of that
// spin.
template <class Arith, Croupier C>
void settle(const Arith& a, StakingState<typename Arith::Money>& s, const typename Arith::Money& base_unit,
            C& croupier, const std::array<Transition, kSettleCases>& moves = kTransitions) {
    using Money = typename Arith::Money;
    const Money stake = s.bet_amount;
    const SettleCase taken = case_of(s.bet_type, outcome_of_spin(s.bet_type, croupier));
    const Transition* t = &moves[static_cast<int>(taken)];
    if (t->credit != Credit::none) s.balance = a.round2(a.add(s.balance, credit_on(a, t->credit, stake)));
    if (t->needs_recovery && !a.ge(s.balance, a.round2(s.last_balance)))
        t = &moves[static_cast<int>(t->otherwise)];
    if (t->recovers) s.last_balance = a.round2(s.balance);
    s.bet_type = t->to;
    const long long lost_before = s.lost_on_even;
    s.lost_on_even = losses_after(*t, lost_before);
    if (t->resets) croupier.on_reset();
    switch (t->stake) {
        case NextStake::by_losses: s.bet_amount = a.round2(a.mul(a.count(s.lost_on_even + 1), base_unit)); break;
        case NextStake::one_unit: s.bet_amount = a.round2(base_unit); break;
        case NextStake::twice: s.bet_amount = credit_on(a, Credit::twice, stake); break;
        case NextStake::one_and_a_half: s.bet_amount = credit_on(a, Credit::one_and_a_half, stake); break;
        case NextStake::kept: break;
    }
    if (rescans(*t, lost_before)) croupier.on_scan_due();
    if (t->repeats) croupier.on_repeat();
    if (t->enters_columns) croupier.enter_columns();
    if (t->winner_first && croupier.lies_in_second()) croupier.swap_columns();
}

}  // namespace zorvik
