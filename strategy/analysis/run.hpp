// One simulated run of the staking progression, over any money arithmetic and
// any source of spins (see spins.hpp).
#pragma once

#include "rules/progression.hpp"

// The whole progression inlined into the run loop keeps the run's state in
// registers, which makes a spin about a third cheaper. Compilers without such
// an attribute decide for themselves.
#if defined(__GNUC__)
#define ZORVIK_INLINE_ALL_CALLS __attribute__((flatten))
#else
#define ZORVIK_INLINE_ALL_CALLS
#endif

namespace zorvik {

// The four settings of a run as the caller gave them.
template <class Money>
struct RunSettings {
    Money base_unit;
    Money initial_balance;
    Money goal;
    Money max_loss;
};

// Plays on from `s` until a bound stops the run; true when it reached the goal.
//
// `Spins` is a progression table (rules/progression.hpp) that also has
// `draw()`, which spins the wheel once.
template <class Arith, class Spins>
ZORVIK_INLINE_ALL_CALLS bool play_on(const Arith& a, StakingState<typename Arith::Money>& s,
                                     const Bounds<typename Arith::Money>& bounds,
                                     const typename Arith::Money& base_unit, Spins& spins) {
    while (stake_is_allowed(a, s, bounds) && goal_not_reached(a, s, bounds)) {
        const auto before = s.balance;
        take_stake(a, s);
        // Stakes are positive here, so only a balance too large for the stake
        // to change stays put: it can never reach a bound, and the run is lost.
        if (!a.lt(s.balance, before)) return false;
        spins.draw();
        settle(a, s, base_unit, spins);
    }
    return a.ge(s.balance, a.add(bounds.initial_balance, bounds.goal));
}

// A whole run from the settings; true when it reached the goal.
template <class Arith, class Spins>
ZORVIK_INLINE_ALL_CALLS bool run_reaches_goal(const Arith& a, const RunSettings<typename Arith::Money>& given,
                                               Spins& spins) {
    using Money = typename Arith::Money;
    const Money initial_balance = a.round2(given.initial_balance);
    const Money max_loss = a.round2(given.max_loss);
    const Money goal = a.round2(given.goal);
    const Bounds<Money> bounds{initial_balance, goal, max_loss};
    StakingState<Money> s{initial_balance, initial_balance, a.round2(given.base_unit)};

    if (!(stake_is_allowed(a, s, bounds) && goal_not_reached(a, s, bounds)))
        return a.ge(s.balance, a.add(initial_balance, goal));
    // A unit that rounds to 0.00 or less never moves the balance toward a
    // bound (and a negative one would "win" by losing): the run is lost.
    if (!a.gt(a.round2(given.base_unit), a.constant(0))) return false;
    return play_on(a, s, bounds, given.base_unit, spins);
}

}  // namespace zorvik
