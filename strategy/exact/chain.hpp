// The whole outcome of a simulated run, worked out instead of sampled.
//
// A run of the progression is a finite absorbing Markov chain over the states
// (balance, last_balance, lost_on_even, bet_type); the stake is a function of
// the last two (rules/cent_levels.hpp, in whole cents). A spin moves a state
// by the progression's moves (rules/moves.hpp, read in
// chain_moves.hpp) with probability 18/37 (the even-money bet won) or 19/37, and a
// column bet with 12/37 for each column or 13/37 (lost): which two columns
// are bet does not matter, both hold 12 numbers.
//
// last_balance never falls, so the states of one last_balance form a block
// that the mass enters at one state and leaves for good. The blocks are built
// (their reachable states enumerated) and solved in the order of their last
// balance: where the mass ends, the expected spins and stakes come from each
// block's forward equations (solver.hpp); worker threads build and prepare
// the next blocks meanwhile (pipeline.hpp). The distribution of the bets
// (one a spin) comes from pushing the mass forward spin by spin, block by
// block, until what still plays in a block is below a tolerance
// (bets_distribution.hpp). The figures are the same whatever the number of
// threads.
#pragma once

#include "rules/moves.hpp"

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
    double memory_budget;    // bytes the chain may hold at once (the block being worked on, the endings)
    double tolerance;        // per block: the mass the solve may leave unsettled, relative to what entered
    double bets_tolerance;  // per block: the spin-by-spin push stops once less than this share of what
                             // entered still plays; 0: no distribution of the bets
    double bets_work_limit;  // the push may update states this many times in all, then throws
    std::array<Transition, kSettleCases> moves = kTransitions;  // the progression's own unless a probe asks
    int threads = 0;  // threads to work on, the caller's among them; 0: as many as suit the machine
};

enum class Ending : std::uint8_t { won, lost, table_limit };

struct ChainOutcome {
    long long states = 0;                                 // reachable states, the ending ones included
    long long largest_block = 0;                          // states of the largest block: what memory holds at once
    std::array<double, 3> endings{};                      // by Ending
    std::vector<std::pair<long long, double>> finals;     // final balance in cents, probability; increasing
    double expected_bets = 0;
    double wagered_cents = 0;                             // expected sum of stakes laid
    double unsettled = 0;                                 // bound on the mass the solve got wrong
    std::vector<double> bets;                             // probability of ending after n bets, by n
    double still_playing = 0;                             // mass the spin-by-spin push dropped
    long long held_peak = 0;  // the most bytes its buffers held at once, on all of its threads
    double rows_passed = 0;   // rows read by the passes through the blocks (the solve's, GMRES's among them)
};

// Thrown when more states are reachable than the budget allows.
struct StateBudgetExceeded {
    enum class Found : std::uint8_t {
        counting,         // states_seen states were reached
        before_building,  // a lower bound worked out before building shows it
        memory,           // states_seen states were reached when the memory budget ran out
    };
    long long states_seen;
    long long budget;
    Found found;
};

// Memory the chain's own thread holds for each state of the block being
// worked on (its states, index, rows, the solve's and the push's buffers at
// their peak, with a margin for vectors that grow)
// and for each ending state (its index entry and mass): whether a chain fits
// its memory budget. What the worker threads hold besides is counted as it
// is allocated, and kept within the same budget (memory.hpp).
inline constexpr double kBytesPerBlockState = 192;
inline constexpr double kBytesPerEnding = 96;

// Thrown when the distribution of the bets would take more work than allowed.
struct BetsWorkExceeded {
    double limit;
};

// Called often during the solve with the work done since the last call, in
// units of about ten nanoseconds, and the states of the blocks done so far
// (built, solved and, with the distribution of the bets, pushed); it may throw to stop the solve.
using Poll = std::function<void(long units, long long states_done)>;

ChainOutcome solve_chain(const ChainSettings& settings, const Poll& poll);

// A lower bound on the chain's states from the settings alone, worked out in a
// moment (the solve refuses a chain by it before building anything), counted
// up to `enough` and a little beyond.
long long chain_states_at_least(const ChainSettings& settings, long long enough);

}  // namespace zorvik
