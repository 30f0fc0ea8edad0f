// The whole outcome of a simulated run, worked out instead of sampled.
//
// A run of the progression is a finite absorbing Markov chain over the states
// (balance, last_balance, lost_on_even, bet_type); the stake is a function of
// the last two (rules/cent_levels.hpp, in whole cents). A spin moves a state
// on with probability 18/37 (the even-money bet won) or 19/37, and a column
// bet with 12/37 for each column or 13/37 (lost): which two columns are bet
// does not matter, both hold 12 numbers.
//
// The reachable states are enumerated breadth first from the first one, then
// the probability mass is pushed forward spin by spin until what still plays
// is below a tolerance. That gives the distribution of the number of spins as
// well as where the mass ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace zorvik {

struct ChainSettings {
    double base_unit, initial_balance, goal, max_loss;  // as the caller gave them
    std::optional<double> table_limit;  // round(bet_amount / 2, 2) above it ends the run
    long long max_states;
    double tolerance;  // the mass still playing at which the propagation stops
};

enum class Ending : std::uint8_t { won, lost, table_limit };

struct ChainOutcome {
    long long states = 0;                                 // reachable states, the ending ones included
    std::array<double, 3> endings{};                      // by Ending
    std::vector<std::pair<long long, double>> finals;     // final balance in cents, probability; increasing
    std::vector<double> spins;                            // probability of ending after n spins, by n
    double wagered_cents = 0;                             // expected sum of stakes laid
    double still_playing = 0;                             // mass left when the propagation stopped
};

// Thrown when more states are reachable than the budget allows.
struct StateBudgetExceeded {
    long long states_seen;
    long long budget;
};

// `poll` is called now and then during long work; it may throw to stop it.
ChainOutcome solve_chain(const ChainSettings& settings, const std::function<void()>& poll);

}  // namespace zorvik
