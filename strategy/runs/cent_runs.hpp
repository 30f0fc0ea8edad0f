// Simulated runs in whole cents for one set of settings: the levels of
// rules/cent_levels.hpp kept as runs reach them, the spins played on the
// graph of runs/cent_graph.hpp, and the way on in doubles
// (runs/native_croupier.hpp) for a run that goes past the kept levels.
//
// Whole cents are exact for these settings: see rules/cent_levels.hpp.
#pragma once

#include "rules/cent_levels.hpp"
#include "rules/progression.hpp"
#include "rules/simulator_bets.hpp"
#include "runs/cent_graph.hpp"
#include "runs/native_croupier.hpp"
#include "runs/relay.hpp"
#include "runs/run.hpp"

namespace zorvik {

class CentRuns {
public:
    // The largest setting these runs may have.
    static constexpr double kSettingLimit = CentLevels::kSettingLimit;

    // Settings each within kSettingLimit in magnitude.
    explicit CentRuns(const RunSettings<double>& settings);
    CentRuns(const CentRuns&) = delete;  // the graph refers to the levels
    CentRuns& operator=(const CentRuns&) = delete;

    // Made for these very settings (bit for bit).
    bool made_for(const RunSettings<double>& settings) const noexcept;

    // A run before its first spin.
    CentRunState fresh_run() const noexcept {
        const long long start = cents_.initial_cents();
        return {start, start, 0, cent_state(static_cast<int>(BetType::even_bet), false)};
    }

    // One run, from `run` on: true when it reached the goal. `numbers.next()`
    // spins the wheel; where it hands the draws over, the run is thrown on
    // as a HandedOverRun.
    template <class Numbers>
    ZORVIK_ALWAYS_INLINE bool play(Numbers& numbers, CentRunState run);
    template <class Numbers>
    ZORVIK_ALWAYS_INLINE bool play(Numbers& numbers) {
        return play(numbers, fresh_run());
    }

    // Up to `owed` runs from a fresh one, over the numbers at hand, played
    // two at a time (runs/relay.hpp).
    template <class Numbers>
    CentRelay::Played relay(Numbers& numbers, long long owed) {
        return relay_.play(graph_, numbers, owed, fresh_run());
    }

    // Spins a run of these settings has drawn on average, as far as batches
    // have told (0 before any).
    double mean_spins() const noexcept { return runs_seen_ > 0 ? static_cast<double>(spins_seen_) / static_cast<double>(runs_seen_) : 0.0; }
    void note_batch(long long runs, long long spins) noexcept {
        runs_seen_ += runs;
        spins_seen_ += spins;
    }

private:
    // Levels kept at most (a build setting, so that tests can make it small);
    // a run that loses more often without a reset is played on in doubles.
#ifdef ZORVIK_KEPT_LEVELS
    static constexpr long long kKeptLevels = ZORVIK_KEPT_LEVELS;
#else
    static constexpr long long kKeptLevels = 1 << 15;
#endif

    // A run as Python holds it, played on in doubles.
    RunInDoubles in_doubles(const CentRunState& run) const {
        const int type = type_of_state(run.state);
        return {{value_of(run.balance), value_of(run.last_balance), cents_.stakes_of(run.lost)[type],
                 static_cast<BetType>(type), run.lost},
                cents_.bounds(),
                given_.base_unit,
                first_column_of_state(run.state),
                second_column_of_state(run.state)};
    }

    RunSettings<double> given_;
    CentLevels cents_;
    CentGraph graph_;
    CentRelay relay_;
    long long runs_seen_ = 0;
    long long spins_seen_ = 0;
};

template <class Numbers>
ZORVIK_ALWAYS_INLINE bool CentRuns::play(Numbers& numbers, CentRunState run) {
    try {
        if (play_cents(graph_, run, numbers) == CentRunEnd::stopped) return cents_.reached_goal(run.balance);
    } catch (const DrawsHandedOver&) {
        // Every draw comes just after a stake has been taken.
        throw HandedOverRun{in_doubles(run)};
    }
    return play_on_natively(in_doubles(run), numbers);
}

}  // namespace zorvik
