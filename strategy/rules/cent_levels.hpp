// The staking progression of rules/progression.hpp in whole cents, for one set
// of settings: per loss count, the stake of each bet type, the least balance
// that may lay it, and what a win pays.
//
// Why whole cents are exact: every balance is round(..., 2) of something, so
// it is the double nearest to some whole number of cents c, and every stake
// and payout is too. While amounts stay below 2^40 in magnitude (true of
// every run whose four settings lie within 2^35: stakes stay below four times
// that, payouts below two stakes), such a double lies within 2^-13 of c / 100,
// so the float sum or difference of two of them lies within 2^-11 of the
// exact sum of cents, far from any half cent: round(sum, 2) is the double
// nearest to that sum of cents. Distinct cents give distinct doubles in this
// range, so comparing balances is comparing cents, and a comparison of a
// balance with a float bound (the goal, or the loss limit for a stake) is
// comparing its cents with the least cents that pass it.
//
// The levels are made by the shared progression on Python floats: each asks
// `settle` what a spin moves, and `stake_is_allowed` and `goal_not_reached`
// where their limits lie. Standard library only.
#pragma once

#include "rules/progression.hpp"

#include <array>

namespace zorvik {

// The float Python holds for an amount of `cents`: the double nearest to it.
inline double value_of(long long cents) noexcept { return static_cast<double>(cents) / 100.0; }

// Loss count `lost`: the stake of each bet type, the least balance at which
// it may be laid, and what each row of the settlement returns.
struct CentLevel {
    std::array<long long, kBetTypes> stake;          // by BetType
    std::array<long long, kBetTypes> least_balance;  // by BetType
    std::array<long long, kSettleCases> pays;        // by SettleCase, on the stake of its bet type
};

class CentLevels {
public:
    // The largest setting the levels may be made for.
    static constexpr double kSettingLimit = 34359738368.0;  // 2^35

    // Settings as the caller gave them, each within kSettingLimit in magnitude;
    // `moves` the progression's own unless a probe asks for another.
    CentLevels(double base_unit, double initial_balance, double goal, double max_loss,
               const std::array<Transition, kSettleCases>& moves = kTransitions);

    const Bounds<double>& bounds() const noexcept { return bounds_; }  // rounded, as Python holds them
    long long initial_cents() const noexcept { return initial_cents_; }
    long long goal_cents() const noexcept { return goal_cents_; }  // the least balance that has reached the goal

    // The stake of each bet type after `lost` losses, as Python holds it.
    std::array<double, kBetTypes> stakes_of(long long lost) const;
    CentLevel level(long long lost) const;

    // The stop test in cents (that of rules/progression.hpp): a balance plays
    // a stake whose least balance is `least_balance` (CentLevel::least_balance).
    bool plays(long long least_balance, long long balance) const noexcept {
        return (balance >= least_balance) & (balance < goal_cents_);
    }
    bool reached_goal(long long balance) const noexcept { return balance >= goal_cents_; }

private:
    long long least_allowed_balance(double stake) const;

    double base_unit_;
    const std::array<Transition, kSettleCases>* moves_;
    Bounds<double> bounds_;
    long long initial_cents_;
    long long goal_cents_;
};

}  // namespace zorvik
