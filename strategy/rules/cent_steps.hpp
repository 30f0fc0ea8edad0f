// Simulated runs in whole cents, one spin at a time. Two tables are made into
// one graph: the levels of the settings (rules/cent_levels.hpp: stakes,
// returns and balance limits by loss count) and the steps, compiled from the
// progression's moves (rules/moves.hpp): for each bet type, order of the two
// columns and wheel number, what the spin credits and where it leads. A spin
// is then one draw, one settlement and one stop test, with no branch that
// follows the wheel.
//
// The simulator bets "low" on even money and columns 1 and 2, in either role.
// Standard library only.
#pragma once

#include "rules/cent_levels.hpp"
#include "rules/moves.hpp"
#include "rules/wheel.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

// A run's loop inlined where its runs are played keeps the draw cursor in
// registers (measured: a few ns a run and a fraction of a ns a spin).
#if defined(_MSC_VER) && !defined(__clang__)
#define ZORVIK_ALWAYS_INLINE __forceinline
#elif defined(__GNUC__)
#define ZORVIK_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZORVIK_ALWAYS_INLINE inline
#endif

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
// number drawn what the spin credits and which node comes next. The next node
// is picked by one comparison (does the balance after the credit recover
// last_balance?), so that a spin is a few loads and additions with no branch
// on the wheel.
struct CentEdge {
    long long pays;
    // By recovery (0: short of it): the next node's byte offset in the graph,
    // plus 1 where last_balance takes the balance.
    std::array<std::uint32_t, 2> to;
};
struct CentNode {
    long long stake;
    long long least_balance;
    std::array<CentEdge, kFeatures> edge;
};

class CentGraph {
public:
    static constexpr std::uint32_t kLevelBytes = kCentStates * sizeof(CentNode);

    // Levels are made as runs reach them, up to `max_levels`.
    CentGraph(const CentLevels& cents, const CentSteps& steps, long long max_levels)
        : cents_(cents), steps_(steps), max_levels_(max_levels) {
        add_level();
    }

    const CentLevels& cents() const noexcept { return cents_; }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(nodes_.data()); }
    std::uint32_t kept_bytes() const noexcept { return static_cast<std::uint32_t>(levels_ * kLevelBytes); }
    static std::uint32_t offset_of(long long lost, int state) noexcept {
        return static_cast<std::uint32_t>(lost * kLevelBytes + state * sizeof(CentNode));
    }
    static long long lost_at(std::uint32_t offset) noexcept { return offset / kLevelBytes; }
    static int state_at(std::uint32_t offset) noexcept {
        return static_cast<int>(offset % kLevelBytes / sizeof(CentNode));
    }

    // Makes the levels up to `lost`; false past the most kept.
    bool reach(long long lost) {
        if (lost >= max_levels_) return false;
        while (levels_ <= lost) add_level();
        return true;
    }

private:
    void add_level() {
        const long long lost = levels_;
        const CentLevel level = cents_.level(lost);
        for (int state = 0; state < kCentStates; ++state) {
            CentNode node{};
            const int type = type_of_state(state);
            node.stake = level.stake[type];
            node.least_balance = level.least_balance[type];
            for (int number = 36; number >= 0; --number) {
                const CentStep& step = steps_[state][number];
                CentEdge& edge = node.edge[kFeatureOf[number]];
                edge.pays = level.pays[step.pays];
                for (int k = 0; k < 2; ++k) {
                    const CentNext& next = step.next[k];
                    const long long to = next.clears != 0 ? 0 : lost + next.raises;
                    edge.to[k] = offset_of(to, next.state) + next.recovers;
                }
            }
            nodes_.push_back(node);
        }
        ++levels_;
    }

    const CentLevels& cents_;
    const CentSteps& steps_;
    long long max_levels_;
    long long levels_ = 0;
    std::vector<CentNode> nodes_;
};

// A run between two spins.
struct CentRunState {
    long long balance;
    long long last_balance;
    long long lost;
    int state;
};

// `condition ? if_true : if_false` worked out with a mask, as compilers tend
// to branch on the plain form.
inline long long pick(bool condition, long long if_true, long long if_false) noexcept {
    return if_false ^ ((if_true ^ if_false) & -static_cast<long long>(condition));
}

enum class CentRunEnd { stopped, past_levels };

// Plays `run` on until the stop test ends it (`stopped`: its balance tells
// whether it reached the goal) or it needs a level the graph does not keep
// (`past_levels`). `numbers.next()` spins the wheel; whatever it throws
// leaves `run` as it stood, its stake taken and its spin not drawn.
template <class Numbers>
ZORVIK_ALWAYS_INLINE CentRunEnd play_cents(CentGraph& graph, CentRunState& run, Numbers& numbers) {
    const CentLevels& cents = graph.cents();
    long long balance = run.balance;
    // How far the balance lies below last_balance: a win recovers when it
    // pays at least that, one comparison against the loaded return.
    long long shortfall = run.last_balance - run.balance;
    std::uint32_t at = CentGraph::offset_of(run.lost, run.state);
    const char* bytes = graph.bytes();
    std::uint32_t kept = graph.kept_bytes();
    auto keep = [&] {
        run = {balance, balance + shortfall, CentGraph::lost_at(at), CentGraph::state_at(at)};
    };
    try {
        for (;;) {
            const CentNode& node = *reinterpret_cast<const CentNode*>(bytes + at);
            if (!cents.plays(node.least_balance, balance)) break;
            balance -= node.stake;
            shortfall += node.stake;
            const CentEdge& edge = node.edge[kFeatureOf[numbers.next()]];
            // Both ways on in one load, then a shift: no second load waits on the comparison.
            std::uint64_t both;
            std::memcpy(&both, edge.to.data(), sizeof both);
            const auto to = static_cast<std::uint32_t>(both >> (32 * static_cast<int>(edge.pays >= shortfall)));
            balance += edge.pays;
            shortfall = pick((to & 1U) != 0, 0, shortfall - edge.pays);
            at = to & ~1U;
            if (at >= kept) {
                if (!graph.reach(CentGraph::lost_at(at))) {
                    keep();
                    return CentRunEnd::past_levels;
                }
                bytes = graph.bytes();
                kept = graph.kept_bytes();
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
