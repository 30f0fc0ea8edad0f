// Simulated runs in whole cents, one spin at a time. Two tables are made into
// one graph: the levels of the settings (rules/cent_levels.hpp: stakes,
// returns and balance limits by loss count) and the steps, compiled from the
// progression's moves (rules/moves.hpp) and the simulator's bets
// (rules/simulator_bets.hpp): for each state of the bets and wheel number,
// what the spin credits and where it leads. A spin is then one draw, one
// settlement and one stop test, with no branch that follows the wheel.
//
// Standard library only.
#pragma once

#include "rules/cent_levels.hpp"
#include "rules/compiler.hpp"
#include "rules/moves.hpp"
#include "rules/simulator_bets.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

// The step's two conditional moves in inline assembly where the compiler
// takes it; plain C++ elsewhere (a probe may ask for that form by defining 0).
#ifndef ZORVIK_CMOV_ASM
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !ZORVIK_MSVC
#define ZORVIK_CMOV_ASM 1
#else
#define ZORVIK_CMOV_ASM 0
#endif
#endif

namespace zorvik {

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

// The wheel number as far as the steps look at it: whether it is "low", and
// its column. Numbers of one feature settle every bet alike.
constexpr int kFeatures = 8;
constexpr int feature_of(int number) { return static_cast<int>(is_low(number)) | column_of(number) << 1; }
inline constexpr std::array<std::uint8_t, 37> kFeatureOf = [] {
    std::array<std::uint8_t, 37> features{};
    for (int n = 0; n <= 36; ++n) features[n] = static_cast<std::uint8_t>(feature_of(n));
    return features;
}();

// Numbers of one feature end every bet alike, so one edge per feature serves them all.
constexpr bool features_settle_alike() {
    for (int state = 0; state < kCentStates; ++state)
        for (int n = 0; n <= 36; ++n)
            for (int m = 0; m <= 36; ++m)
                if (feature_of(n) == feature_of(m) && cent_outcome(state, n) != cent_outcome(state, m)) return false;
    return true;
}
static_assert(features_settle_alike());

// How many wheel numbers have each feature (a spin's chance of it, in 37ths).
inline constexpr std::array<int, kFeatures> kNumbersOfFeature = [] {
    std::array<int, kFeatures> count{};
    for (int n = 0; n <= 36; ++n) ++count[feature_of(n)];
    return count;
}();

// The graph a run walks: one node per loss count and state, holding the
// stake, the least balance that may lay it, and for each feature of the
// number drawn what the spin moves the balance by and which node comes next.
// The next node is picked by one comparison, of the balance's shortfall below
// last_balance with a bound of the edge, so that a spin is one load that
// waits on the last, a comparison and a select.
struct CentNode;
struct alignas(32) CentEdge {
    long long net;  // the spin's return less its stake
    // The way on is to[1], which recovers (last_balance <- balance), when
    // `limit` >= the shortfall before the stake: for a spin that recovers
    // only once the balance is back at last_balance, its net; else a bound
    // above or below every shortfall.
    long long limit;
    std::array<const CentNode*, 2> to;
};
struct alignas(32) CentNode {
    std::array<CentEdge, kFeatures> edge;
    // The stop test: a balance plays on from here when it lies in
    // [least_balance, least_balance + playing_span), i.e. when it may lay the
    // stake and has not reached the goal. No balance does while the node's
    // level is not made yet, so that the stop test is also the test for a
    // level to make.
    long long least_balance;
    unsigned long long playing_span;
    long long stake;
    std::int32_t lost;
    std::int16_t state;
    bool made;
};

class CentGraph {
public:
    // Levels are made as runs reach them, up to `max_levels`. Throws
    // std::invalid_argument for steps whose recovery the edges cannot say.
    CentGraph(const CentLevels& cents, const CentSteps& steps, long long max_levels);

    const CentLevels& cents() const noexcept { return cents_; }
    // A node of a level made (the first always is).
    const CentNode* node(long long lost, int state) const noexcept { return &(*levels_[lost])[state]; }

    // Makes the level of `node`, one not made yet that the edges of the last
    // level made lead to; false past the most kept. Nodes never move.
    bool make(const CentNode* node);

private:
    using Level = std::array<CentNode, kCentStates>;
    CentNode* node_of(long long lost, int state) noexcept { return &(*levels_[lost])[state]; }
    void add_unmade_level();
    void fill_level(long long lost);

    const CentLevels& cents_;
    const CentSteps& steps_;
    long long max_levels_;
    std::vector<std::unique_ptr<Level>> levels_;  // the last one not made
};

inline CentGraph::CentGraph(const CentLevels& cents, const CentSteps& steps, long long max_levels)
    : cents_(cents), steps_(steps), max_levels_(max_levels) {
    // The edges say a recovery by the comparison alone: a step that asks for
    // one must lead to a recovery when it comes, and to none short of it.
    for (const auto& of_state : steps)
        for (const CentStep& step : of_state)
            if (step.needs_recovery != 0 ? step.next[1].recovers == 0 || step.next[0].recovers != 0
                                         : step.next[1].recovers != step.next[0].recovers)
                throw std::invalid_argument("a step whose recovery the graph cannot follow");
    add_unmade_level();
    add_unmade_level();
    fill_level(0);
}

inline bool CentGraph::make(const CentNode* node) {
    const long long lost = node->lost;
    if (lost >= max_levels_) return false;
    add_unmade_level();
    fill_level(lost);
    return true;
}

inline void CentGraph::add_unmade_level() {
    auto level = std::make_unique<Level>();
    const long long lost = static_cast<long long>(levels_.size());
    for (int state = 0; state < kCentStates; ++state) {
        CentNode& node = (*level)[state];
        node.least_balance = std::numeric_limits<long long>::max();
        node.playing_span = 0;
        node.lost = static_cast<std::int32_t>(lost);
        node.state = static_cast<std::int16_t>(state);
        node.made = false;
    }
    levels_.push_back(std::move(level));
}

// Fills in the last level but one, whose edges may lead to the last.
inline void CentGraph::fill_level(long long lost) {
    const CentLevel level = cents_.level(lost);
    for (int state = 0; state < kCentStates; ++state) {
        CentNode& node = (*levels_[lost])[state];
        const int type = type_of_state(state);
        node.stake = level.stake[type];
        node.least_balance = level.least_balance[type];
        const long long goal = cents_.goal_cents();
        node.playing_span = goal > node.least_balance
                                ? static_cast<unsigned long long>(goal) - static_cast<unsigned long long>(node.least_balance)
                                : 0;
        for (int number = 36; number >= 0; --number) {
            const CentStep& step = steps_[state][number];
            CentEdge& edge = node.edge[kFeatureOf[number]];
            edge.net = level.pays[step.pays] - node.stake;
            if (step.needs_recovery != 0)
                edge.limit = edge.net;
            else
                edge.limit = step.next[0].recovers != 0 ? std::numeric_limits<long long>::max()
                                                       : std::numeric_limits<long long>::min();
            for (int k = 0; k < 2; ++k) {
                const CentNext& next = step.next[k];
                const long long to = next.clears != 0 ? 0 : lost + next.raises;
                edge.to[k] = node_of(to, next.state);
            }
        }
        node.made = true;
    }
}

// A run between two spins.
struct CentRunState {
    long long balance;
    long long last_balance;
    long long lost;
    int state;
};

// The way on from `edge`: the node and the shortfall after the spin. Where
// the compiler takes it, two conditional moves make the choice, since a branch
// on it would follow the wheel, which no branch predictor can.
ZORVIK_ALWAYS_INLINE void step_on(const CentEdge& edge, const CentNode*& at, long long& shortfall) noexcept {
#if ZORVIK_CMOV_ASM
    static constexpr long long kCleared = 0;
    const CentNode* next = edge.to[0];
    long long after = shortfall - edge.net;
    __asm__("cmpq %[shortfall], %[limit]\n\t"
            "cmovgeq %[recovered], %[next]\n\t"
            "cmovgeq %[cleared], %[after]"
            : [next] "+&r"(next), [after] "+&r"(after)
            : [shortfall] "r"(shortfall), [limit] "m"(edge.limit), [recovered] "m"(edge.to[1]),
              [cleared] "m"(kCleared)
            : "cc");
    at = next;
    shortfall = after;
#else
    const bool recovers = edge.limit >= shortfall;
    at = recovers ? edge.to[1] : edge.to[0];
    shortfall = recovers ? 0 : shortfall - edge.net;
#endif
}

enum class CentRunEnd { stopped, past_levels };

// The byte offset of each wheel number's edge in a node (a spin then needs
// no shift of its feature).
inline constexpr std::array<std::uint8_t, 37> kEdgeOffsetOf = [] {
    std::array<std::uint8_t, 37> offsets{};
    for (int n = 0; n <= 36; ++n) offsets[n] = static_cast<std::uint8_t>(feature_of(n) * sizeof(CentEdge));
    return offsets;
}();
static_assert(kFeatures * sizeof(CentEdge) <= 256);

// A run as the walk holds it between two spins.
struct CentWalker {
    const CentNode* at;
    long long balance;
    long long shortfall;  // how far the balance lies below last_balance

    CentWalker(const CentGraph& graph, const CentRunState& run) noexcept
        : at(graph.node(run.lost, run.state)), balance(run.balance), shortfall(run.last_balance - run.balance) {}

    // The stop test; it also stops at a node not made yet.
    bool plays() const noexcept {
        return static_cast<unsigned long long>(balance) - static_cast<unsigned long long>(at->least_balance) <
               at->playing_span;
    }
    void spin(int number) noexcept {
        const CentEdge& edge =
            *reinterpret_cast<const CentEdge*>(reinterpret_cast<const char*>(at->edge.data()) + kEdgeOffsetOf[number]);
        step_on(edge, at, shortfall);
        balance += edge.net;
    }
    // The run as it stands, with a stake of `taken` laid.
    CentRunState state(long long taken = 0) const noexcept {
        return {balance - taken, balance + shortfall, at->lost, at->state};
    }
};

// Plays `run` on until the stop test ends it (`stopped`: its balance tells
// whether it reached the goal) or it needs a level the graph does not keep
// (`past_levels`). `numbers.next()` spins the wheel; whatever it throws
// leaves `run` as it stood, its stake taken and its spin not drawn. Numbers
// that also offer the ones already at hand (`ready()`, with `next` and `end`;
// `take_to(next)`) are walked in a loop that calls nothing, so that the run's
// state stays in registers.
template <class Numbers>
ZORVIK_ALWAYS_INLINE CentRunEnd play_cents(CentGraph& graph, CentRunState& run, Numbers& numbers) {
    CentWalker walker(graph, run);
    try {
        for (;;) {
            if constexpr (requires { numbers.ready(); }) {
                const auto ready = numbers.ready();
                const unsigned char* next = ready.next;
                while (next != ready.end && walker.plays()) walker.spin(*next++);
                numbers.take_to(next);
            }
            if (!walker.plays()) {
                if (walker.at->made) break;
                if (!graph.make(walker.at)) {
                    run = walker.state();
                    return CentRunEnd::past_levels;
                }
                continue;
            }
            walker.spin(numbers.next());
        }
    } catch (...) {
        run = walker.state(walker.at->stake);
        throw;
    }
    run = walker.state();
    return CentRunEnd::stopped;
}

}  // namespace zorvik
