// Runs of a batch played two at a time over one window of wheel numbers.
//
// A run's spins wait on each other (each picks the next node by what the last
// one loaded), so one run keeps the processor mostly waiting. Every run of a
// batch starts from the same state, and the next one starts where the last
// ended: so the window's second half can be played ahead, as if a run started
// at its first number, interleaved with the true runs in its first half. Once
// a true run ends where a run of the second half starts, the two coincide
// from there on (same number, same fresh state, same future), and the second
// half's runs are the true ones. Where they never meet, the true runs go on
// alone and the second half is only work thrown away: so it is played only
// where runs are short, for which meeting takes about a squared mean run
// length of numbers.
//
// The batch ends after exactly the runs it owes, where the last of them
// ended; the numbers then count as drawn up to there and no further.
#pragma once

#include "runs/cent_graph.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zorvik {

class CentRelay {
public:
    // What a relay played: runs ended, how many reached the goal, and the run
    // under way where the numbers now stand (a fresh one between two runs).
    struct Played {
        long long runs;
        long long reached;
        CentRunState run;
        bool between_runs;  // `run` is a fresh one
    };

    // Whether a relay over `numbers` at hand pays, for runs of `mean_spins`
    // spins on average and `owed` runs still to play.
    static bool pays(long long at_hand, double mean_spins, long long owed) noexcept {
        const double half = static_cast<double>(kHalf);
        return at_hand >= kNumbers && kMeetingFactor * mean_spins * mean_spins <= half &&
               static_cast<double>(owed) * mean_spins >= half;
    }

    // Numbers a relay plays over (and needs at hand); those after them are
    // left for later.
    static constexpr long long kNumbers = 2 * 2048;

    // Up to `owed` runs from a fresh run `fresh` at the numbers' position,
    // over the first kNumbers numbers at hand and no others (none when fewer
    // are at hand).
    template <class Numbers>
    Played play(CentGraph& graph, Numbers& numbers, long long owed, const CentRunState& fresh);

private:
    // Numbers in each half: a constant, so that the second half's numbers lie
    // a known step from the first's (one register fewer in the loop).
    static constexpr long long kHalf = kNumbers / 2;
    // Numbers the halves are given to meet, in squared mean run lengths.
    static constexpr double kMeetingFactor = 4.0;

    // The second half's runs (at most one a number): where each ended, and
    // how many of those before it reached the goal; by number from the
    // half's first, the run that starts there, marked with the relay's serial
    // so that no relay need clear what an earlier one marked.
    static constexpr std::uint32_t kRunBits = 12;  // a run's index + 1 up to kHalf + 1
    static_assert(kHalf + 1 < (1 << kRunBits));
    std::vector<const unsigned char*> ends_ = std::vector<const unsigned char*>(kHalf);
    std::vector<std::uint32_t> reached_before_ = std::vector<std::uint32_t>(kHalf + 1);
    std::vector<std::uint32_t> run_starting_ = std::vector<std::uint32_t>(kHalf);
    std::uint32_t serial_ = 0;
};

template <class Numbers>
CentRelay::Played CentRelay::play(CentGraph& graph, Numbers& numbers, long long owed, const CentRunState& fresh) {
    const auto ready = numbers.ready();
    const unsigned char* next = ready.next;  // the true run's
    if (ready.end - next < kNumbers) return Played{0, 0, fresh, true};
    const unsigned char* const half = next + kHalf;
    const unsigned char* const end = half + kHalf;
    const unsigned char* ahead = half;  // the second half's
    CentWalker run(graph, fresh);
    CentWalker second(graph, fresh);
    long long runs = 0, reached = 0;
    if (++serial_ == (std::uint32_t{1} << (32 - kRunBits))) {
        std::fill(run_starting_.begin(), run_starting_.end(), 0);
        serial_ = 1;
    }
    const std::uint32_t mark = serial_ << kRunBits;
    std::size_t second_runs = 0;
    reached_before_[0] = 0;
    run_starting_[0] = mark | 1;
    // The second half's runs are known up to here: where it stopped, or the
    // start of a run it could not play on (past the levels kept).
    const unsigned char* known_to = end;
    bool second_plays = true;

    auto leave = [&](const unsigned char* at, const CentRunState& state, bool between_runs = false) {
        numbers.take_to(at);
        return Played{runs, reached, state, between_runs};
    };
    // A fresh run that stops before its first spin: every run of the batch
    // is decided without a draw, and needs no relay.
    if (!run.plays()) return leave(next, fresh, true);
    // The true run ended at `next`; the batch ends there once it owes no more.
    auto true_run_ended = [&] {
        ++runs;
        reached += graph.cents().reached_goal(run.balance);
        run = CentWalker(graph, fresh);
        return runs == owed;
    };

    // Both halves, a spin each in turn, until the true run reaches the second
    // half. The spins work on copies, which no lambda refers to, so that they
    // stay in registers; anything else happens outside.
    while (next != half) {
        {
            CentWalker first_walker = run, second_walker = second;
            const unsigned char* first_next = next;
            while (first_next != half && first_walker.plays() && second_walker.plays()) {
                second_walker.spin(first_next[kHalf]);
                first_walker.spin(*first_next++);
            }
            run = first_walker;
            second = second_walker;
            ahead += first_next - next;
            next = first_next;
        }
        if (next == half) break;
        if (!run.plays()) {
            if (!run.at->made) {
                if (!graph.make(run.at)) return leave(next, run.state());
                continue;
            }
            if (true_run_ended()) return leave(next, fresh, true);
            continue;
        }
        if (!second.at->made) {
            if (graph.make(second.at)) continue;
            known_to = second_runs == 0 ? half : ends_[second_runs - 1];
            second_plays = false;
            break;
        }
        ends_[second_runs] = ahead;
        reached_before_[second_runs + 1] =
            reached_before_[second_runs] + static_cast<std::uint32_t>(graph.cents().reached_goal(second.balance));
        ++second_runs;
        run_starting_[static_cast<std::size_t>(ahead - half)] = mark | static_cast<std::uint32_t>(second_runs + 1);
        second = CentWalker(graph, fresh);
    }

    // The true run alone, until one of its runs ends where one of the second
    // half starts, or the numbers run out.
    for (;;) {
        {
            CentWalker walker = run;
            const unsigned char* walker_next = next;
            while (walker_next != end && walker.plays()) walker.spin(*walker_next++);
            run = walker;
            next = walker_next;
        }
        if (!run.plays()) {
            if (!run.at->made) {
                if (!graph.make(run.at)) return leave(next, run.state());
                continue;
            }
            if (true_run_ended()) return leave(next, fresh, true);
            if (next >= half && next < known_to) {
                const std::uint32_t starting = run_starting_[static_cast<std::size_t>(next - half)];
                if ((starting >> kRunBits) == serial_) {
                    // From here the second half's runs are the true ones.
                    const std::size_t first = (starting & ((1U << kRunBits) - 1)) - 1;
                    const std::size_t left = second_runs - first;
                    const long long still_owed = owed - runs;
                    if (static_cast<long long>(left) >= still_owed) {
                        const std::size_t last = first + static_cast<std::size_t>(still_owed);
                        runs = owed;
                        reached += reached_before_[last] - reached_before_[first];
                        return leave(ends_[last - 1], fresh, true);
                    }
                    runs += static_cast<long long>(left);
                    reached += reached_before_[second_runs] - reached_before_[first];
                    if (second_plays) return leave(end, second.state());
                    return leave(known_to, fresh, true);
                }
            }
            continue;
        }
        return leave(end, run.state());
    }
}

}  // namespace zorvik
