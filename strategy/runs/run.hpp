// One simulated run of the staking progression, over any money arithmetic and
// any croupier that spins the wheel (runs/native_croupier.hpp,
// analysis/python_croupier.hpp).
#pragma once

#include "rules/compiler.hpp"
#include "rules/progression.hpp"

#include <optional>

// The whole progression inlined into the run loop keeps the run's state in
// registers, which makes a spin about a third cheaper. Compilers without such
// an attribute decide for themselves.
#if defined(__GNUC__) && !ZORVIK_MSVC
#define ZORVIK_INLINE_ALL_CALLS __attribute__((flatten))
#else
#define ZORVIK_INLINE_ALL_CALLS
#endif

namespace zorvik {

// A croupier (rules/progression.hpp) that also spins the wheel: `spin()`
// draws the next number, which the answers of the croupier are then about.
template <class C>
concept SpinningCroupier = Croupier<C> && requires(C& c) { c.spin(); };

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
// The run is played as written however large the balance, as Python plays
// it. A stake too small to change a large balance does not end it: losses
// raise the stake until one moves the balance. Ending early would only be
// sound once no stake the loss test still allows, nor any return of one,
// could move the balance, and with a positive unit that does not happen in
// floats: the test allows stakes up to the balance's distance from the loss
// limit plus about half a unit in the balance's last place, and the largest
// such stake, or its return (twice the stake), moves the balance.
template <class Arith, SpinningCroupier C>
ZORVIK_INLINE_ALL_CALLS bool play_on(const Arith& a, StakingState<typename Arith::Money>& s,
                                     const Bounds<typename Arith::Money>& bounds,
                                     const typename Arith::Money& base_unit, C& croupier) {
    while (keeps_playing(a, s, bounds)) {
        take_stake(a, s);
        croupier.spin();
        settle(a, s, base_unit, croupier);
    }
    return goal_reached(a, s.balance, bounds);
}

// The start of a run from the settings: its bounds, its first state, and its
// answer when that is decided before the first spin.
template <class Arith>
struct RunStart {
    using Money = typename Arith::Money;
    Bounds<Money> bounds;
    StakingState<Money> state;
    std::optional<bool> decided;
};

template <class Arith>
ZORVIK_INLINE_ALL_CALLS RunStart<Arith> start_run(const Arith& a, const RunSettings<typename Arith::Money>& given) {
    using Money = typename Arith::Money;
    const Money initial_balance = a.round2(given.initial_balance);
    const Money max_loss = a.round2(given.max_loss);
    const Money goal = a.round2(given.goal);
    RunStart<Arith> start{{initial_balance, goal, max_loss},
                          {initial_balance, initial_balance, a.round2(given.base_unit)},
                          std::nullopt};
    if (!keeps_playing(a, start.state, start.bounds))
        start.decided = goal_reached(a, start.state.balance, start.bounds);
    // A unit that rounds to 0.00 or less never moves the balance toward a
    // bound (and a negative one would "win" by losing): the run is lost.
    else if (!a.gt(a.round2(given.base_unit), a.constant(0)))
        start.decided = false;
    return start;
}

// A whole run from the settings; true when it reached the goal.
template <class Arith, SpinningCroupier C>
ZORVIK_INLINE_ALL_CALLS bool run_reaches_goal(const Arith& a, const RunSettings<typename Arith::Money>& given,
                                               C& croupier) {
    RunStart<Arith> start = start_run(a, given);
    if (start.decided) return *start.decided;
    return play_on(a, start.state, start.bounds, given.base_unit, croupier);
}

}  // namespace zorvik
