// Simulated runs in whole cents, one spin at a time from two tables: the
// levels of the settings (rules/cent_levels.hpp: stakes, returns and balance
// limits by loss count) and the steps, compiled from the progression's moves
// (rules/moves.hpp): for each bet type, order of the two columns and wheel
// number, what the spin credits and where it leads. A spin is then one draw,
// one settlement and one stop test, with no branch that follows the wheel.
//
// The simulator bets "low" on even money and columns 1 and 2, in either role.
// Standard library only.
#pragma once

#include "rules/cent_levels.hpp"
#include "rules/moves.hpp"
#include "rules/wheel_numbers.hpp"

#include <array>
#include <cstdint>

namespace zorvik {

// The state of a run's bets in one small number: bet type * 2, plus 1 while
// column 2 is the first column.
constexpr int kCentStates = kBetTypes * 2;
constexpr int cent_state(int type, bool swapped) { return type * 2 + static_cast<int>(swapped); }
constexpr int type_of_state(int state) { return state >> 1; }
constexpr int first_column_of_state(int state) { return (state & 1) != 0 ? 2 : 1; }
constexpr int second_column_of_state(int state) { return (state & 1) != 0 ? 1 : 2; }

// Where a spin leads.
struct CentNext {
    std::uint8_t state;     // see cent_state
    std::uint8_t clears;    // 1: back to no losses
    std::uint8_t raises;    // 1: one loss more
    std::uint8_t recovers;  // 1: last_balance <- balance
};

// What a spin does: it credits what the row `pays` returns at the level, and
// leads to next[1] when it recovers (the balance after the credit at least
// last_balance, asked only when `needs_recovery`), else to next[0].
struct CentStep {
    std::uint8_t pays;  // SettleCase
    std::uint8_t needs_recovery;
    std::array<CentNext, 2> next;
};

using CentSteps = std::array<std::array<CentStep, 37>, kCentStates>;

// How the spin of `number` ends for the bets of `state`.
constexpr SpinOutcome cent_outcome(int state, int number) {
    const int type = type_of_state(state);
    if (type == static_cast<int>(BetType::even_bet)) return is_low(number) ? SpinOutcome::won : SpinOutcome::lost;
    const int column = column_of(number);
    if (column == first_column_of_state(state)) return SpinOutcome::won_first;
    if (column == second_column_of_state(state)) return SpinOutcome::won_second;
    return SpinOutcome::lost;
}

constexpr CentNext cent_next(int state, SpinOutcome outcome, const Transition& t) {
    const bool swaps = t.winner_first && outcome == SpinOutcome::won_second;
    return {static_cast<std::uint8_t>(cent_state(static_cast<int>(t.to), ((state & 1) != 0) != swaps)),
            static_cast<std::uint8_t>(t.losses == LossCount::cleared),
            static_cast<std::uint8_t>(t.losses == LossCount::raised), static_cast<std::uint8_t>(t.recovers)};
}

constexpr CentSteps make_cent_steps(const std::array<Transition, kSettleCases>& moves) {
    CentSteps steps{};
    for (int state = 0; state < kCentStates; ++state) {
        for (int number = 0; number <= 36; ++number) {
            const SpinOutcome outcome = cent_outcome(state, number);
            const SettleCase taken = case_of(static_cast<BetType>(type_of_state(state)), outcome);
            const Transition& t = moves[static_cast<int>(taken)];
            const Transition& short_of = t.needs_recovery ? moves[static_cast<int>(t.otherwise)] : t;
            CentStep& step = steps[state][number];
            step.pays = static_cast<std::uint8_t>(taken);
            step.needs_recovery = static_cast<std::uint8_t>(t.needs_recovery);
            step.next = {cent_next(state, outcome, short_of), cent_next(state, outcome, t)};
        }
    }
    return steps;
}

// The steps of the progression's own moves.
inline constexpr CentSteps kCentSteps = make_cent_steps(kTransitions);

// A run between two spins.
struct CentRunState {
    long long balance;
    long long last_balance;
    long long lost;
    int state;
};

// `condition ? if_true : if_false` worked out with masks, as compilers tend to
// branch on the plain form.
inline long long pick(bool condition, long long if_true, long long if_false) noexcept {
    return if_false ^ ((if_true ^ if_false) & -static_cast<long long>(condition));
}
template <class T>
const T* pick(bool condition, const T* if_true, const T* if_false) noexcept {
    const auto t = reinterpret_cast<std::uintptr_t>(if_true), f = reinterpret_cast<std::uintptr_t>(if_false);
    return reinterpret_cast<const T*>(f ^ ((t ^ f) & (std::uintptr_t{0} - condition)));
}

// The levels a run reads, [begin, end); `more(lost, levels)` makes sure the
// level of `lost` is among them (they may move), false when it cannot be.
struct CentLevelSpan {
    const CentLevel* begin;
    const CentLevel* end;
};

enum class CentRunEnd { stopped, past_levels };

// Plays `run` on until the stop test ends it (`stopped`: its balance tells
// whether it reached the goal) or it needs a level `more` cannot give
// (`past_levels`). `numbers.next()` spins the wheel; whatever it throws
// leaves `run` as it stood, its stake taken and its spin not drawn.
template <class Numbers, class More>
CentRunEnd play_cents(const CentSteps& steps, const CentLevels& cents, CentLevelSpan& levels, More&& more,
                      CentRunState& run, Numbers& numbers) {
    long long balance = run.balance;
    long long last_balance = run.last_balance;
    const CentLevel* at = levels.begin + run.lost;
    int state = run.state;
    auto keep = [&] {
        run = {balance, last_balance, at - levels.begin, state};
    };
    try {
        for (;;) {
            const int type = type_of_state(state);
            if (!cents.plays(*at, type, balance)) break;
            balance -= at->stake[type];
            const CentStep& step = steps[state][numbers.next()];
            const long long after = balance + at->pays[step.pays];
            const int recovered = step.needs_recovery & static_cast<int>(after >= last_balance);
            const CentNext& next = step.next[recovered];
            balance = after;
            last_balance = pick(next.recovers != 0, after, last_balance);
            at = pick(next.clears != 0, levels.begin, at) + next.raises;
            state = next.state;
            if (at == levels.end) {
                const long long lost = at - levels.begin;
                if (!more(lost, levels)) {
                    at = levels.begin + lost;
                    keep();
                    return CentRunEnd::past_levels;
                }
                at = levels.begin + lost;
            }
        }
    } catch (...) {
        keep();
        throw;
    }
    keep();
    return CentRunEnd::stopped;
}

}  // namespace zorvik
