// The staking progression's moves, once: for each bet type and each way its
// spin can end, what the settlement does. Every engine reads these moves:
// the live settlement and the runs in doubles through `settle`
// (rules/progression.hpp), the runs in cents through the steps of their
// graph (runs/cent_graph.hpp), and the exact chain.
//
// Standard library only, and constexpr throughout, so that what reads the
// moves may compile its own form of them.
#pragma once

#include <array>
#include <cstdint>

namespace zorvik {

enum class BetType { even_bet, simple_columns, double_columns };
inline constexpr int kBetTypes = 3;

// How a spin ended for the bet laid on it. For the even-money bet and simple
// columns only `lost` and `won` occur; double columns tell which column won
// (`won` there is a number among the winning ones but in neither column).
enum class SpinOutcome : std::uint8_t { lost, won, won_first, won_second };
inline constexpr int kSpinOutcomes = 4;

// The rows of the settlement.
enum class SettleCase : std::uint8_t {
    E1,  // even money won, the balance recovered: reset
    E2,  // even money won short of recovery: on to the columns
    E3,  // even money lost
    S1,  // simple columns won: on to double columns, the winner first
    S2,  // simple columns lost
    D1,  // double columns won on the first (heavy) column: reset
    D2,  // ... on the second (light) column: the same bet again
    D3,  // ... in neither column: nothing
    D4,  // double columns lost
};
inline constexpr int kSettleCases = 9;

// What a win returns, in terms of the spin's stake.
enum class Credit : std::uint8_t {
    none,
    twice,               // round(2 * stake, 2)
    one_and_a_half,      // round((3 * stake) / 2, 2)
    first_column,        // round(3 * ((2 * stake) / 3), 2)
    second_column,       // round(3 * (stake / 3), 2)
};
inline constexpr int kCredits = 5;

// The loss count afterwards.
enum class LossCount : std::uint8_t { kept, raised, cleared };

// The next stake: kept; (losses + 1) units with the new count; one unit; or a
// credit's amount (Credit::twice or Credit::one_and_a_half of the stake).
enum class NextStake : std::uint8_t { kept, by_losses, one_unit, twice, one_and_a_half };

// When the even-money option is chosen afresh.
enum class Rescan : std::uint8_t { never, always, every_third_loss };

struct Transition {
    BetType from;
    Credit credit;
    // Taken only when the balance after the credit is at least
    // round(last_balance, 2); short of that the spin settles as `otherwise`.
    bool needs_recovery;
    SettleCase otherwise;
    bool recovers;        // last_balance <- round(balance, 2)
    BetType to;
    LossCount losses;
    NextStake stake;
    bool resets;          // back to one unit: no repeat pending, a rescan
    Rescan rescan;
    bool repeats;         // the same bet laid again (the host's repeat button)
    bool enters_columns;  // the two columns chosen afresh
    bool winner_first;    // the column just won becomes the first
};

namespace moves_detail {
constexpr Transition row(BetType from, Credit credit, BetType to, LossCount losses, NextStake stake) {
    return {from, credit, false, SettleCase::E1, false, to, losses, stake,
            false, Rescan::never, false, false, false};
}
constexpr Transition reset(Transition t) {
    t.resets = true;
    t.rescan = Rescan::always;
    return t;
}
constexpr Transition loss(BetType from) {
    Transition t = row(from, Credit::none, BetType::even_bet, LossCount::raised, NextStake::by_losses);
    t.rescan = Rescan::every_third_loss;
    return t;
}
}  // namespace moves_detail

// By SettleCase. The exact chain checks at compile time that it can follow
// these moves (`unfollowable`, exact/chain_moves.hpp).
inline constexpr std::array<Transition, kSettleCases> kTransitions = [] {
    using namespace moves_detail;
    constexpr BetType even = BetType::even_bet, simple = BetType::simple_columns, twice = BetType::double_columns;
    std::array<Transition, kSettleCases> t{};
    t[0] = reset(row(even, Credit::twice, even, LossCount::cleared, NextStake::one_unit));
    t[0].needs_recovery = true;
    t[0].otherwise = SettleCase::E2;
    t[0].recovers = true;
    t[1] = row(even, Credit::twice, simple, LossCount::kept, NextStake::twice);
    t[1].enters_columns = true;
    t[2] = loss(even);
    t[3] = row(simple, Credit::one_and_a_half, twice, LossCount::kept, NextStake::one_and_a_half);
    t[3].winner_first = true;
    t[4] = loss(simple);
    t[5] = reset(row(twice, Credit::first_column, even, LossCount::cleared, NextStake::one_unit));
    t[6] = row(twice, Credit::second_column, twice, LossCount::kept, NextStake::kept);
    t[6].repeats = true;
    t[7] = row(twice, Credit::none, twice, LossCount::kept, NextStake::kept);
    t[8] = loss(twice);
    return t;
}();

// The row a spin takes, before the recovery test (E1 stands for both even-money
// wins; `needs_recovery` decides between E1 and E2). By BetType, then SpinOutcome.
inline constexpr std::array<std::array<SettleCase, kSpinOutcomes>, kBetTypes> kCaseOf{{
    {SettleCase::E3, SettleCase::E1, SettleCase::E1, SettleCase::E1},
    {SettleCase::S2, SettleCase::S1, SettleCase::S1, SettleCase::S1},
    {SettleCase::D4, SettleCase::D3, SettleCase::D1, SettleCase::D2},
}};

constexpr const Transition& transition(SettleCase c) { return kTransitions[static_cast<int>(c)]; }

constexpr SettleCase case_of(BetType type, SpinOutcome outcome) {
    return kCaseOf[static_cast<int>(type)][static_cast<int>(outcome)];
}

// The case a spin settles as by `moves`, once the balance after its credit is
// known (`recovered`: at least round(last_balance, 2)).
constexpr SettleCase settled_case(BetType type, SpinOutcome outcome, bool recovered,
                                  const std::array<Transition, kSettleCases>& moves = kTransitions) {
    const SettleCase c = case_of(type, outcome);
    const Transition& t = moves[static_cast<int>(c)];
    return t.needs_recovery && !recovered ? t.otherwise : c;
}

// The loss count after a move from `lost`.
constexpr long long losses_after(const Transition& t, long long lost) {
    return t.losses == LossCount::raised ? lost + 1 : t.losses == LossCount::cleared ? 0 : lost;
}

// Whether a move from `lost` losses asks for a new even-money option.
constexpr bool rescans(const Transition& t, long long lost) {
    return t.rescan == Rescan::always || (t.rescan == Rescan::every_third_loss && losses_after(t, lost) % 3 == 0);
}

}  // namespace zorvik
