// The distribution of the number of spins of the exact chain, block by block
// (state_graph.hpp).
#pragma once

#include "exact/state_graph.hpp"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zorvik::exact {

// The number of spins, block by block: the mass that reaches a block's first
// state after each number of spins is known once the blocks below it are
// done, so the block is played spin by spin on its own (small enough to stay
// in the processor's caches), handing on, spin by spin, what leaves it for
// later blocks and what ends. A block stops once what is left in it is below
// `tolerance` times what entered it; what it drops is counted.
class SpinsByBlock {
public:
    SpinsByBlock(double tolerance, double work_limit) : tolerance_(tolerance), work_limit_(work_limit) {}

    void play(const Block& block, const Work& poll) {
        std::vector<double> arriving;
        if (auto found = pending_.find(block.last_balance); found != pending_.end()) {
            arriving = std::move(found->second);
            pending_.erase(found);
        } else {
            arriving = {1.0};  // the first block: the whole mass at spin 0
        }
        // The moves into one buffer: the block's rows, then its exits, then the
        // endings. Each row has a win and a loss; a light-column win stays on
        // the row itself (the only move of that kind, see BlockBuilder::order),
        // which other bet types do with probability nought. Kept apart and
        // small, so that a spin reads little besides the mass.
        const std::size_t n = block.rows.size(), exits = block.exits.size();
        const int ends = static_cast<int>(n + exits);
        auto buffer_index = [&](int to) {
            return Move::is_local(to) ? to : Move::is_ending(to) ? ends : static_cast<int>(n) + Move::entry_of(to);
        };
        std::vector<int> win_to(n), loss_to(n);
        struct Run {  // rows of one bet type in a row (the rows are ordered by loss count and bet type)
            std::size_t begin, end;
            int type;
        };
        std::vector<Run> runs;
        for (std::size_t k = 0; k < n; ++k) {
            const Row& row = block.rows[k];
            if (row.to[1] != Move::kNone && row.to[1] != static_cast<int>(k))
                throw std::logic_error("a light-column win that moves the state");
            win_to[k] = buffer_index(row.to[0]);
            loss_to[k] = buffer_index(row.to[2]);
            if (runs.empty() || runs.back().type != row.type) runs.push_back({k, k, row.type});
            runs.back().end = k + 1;
        }
        std::vector<std::vector<double>*> out(exits);
        for (std::size_t e = 0; e < exits; ++e) out[e] = &pending_[block.exits[e]];
        std::vector<double> now(n + exits + 1, 0.0), next(n + exits + 1, 0.0);
        double entered = 0.0, left = 0.0;
        std::size_t first = 0;
        while (first < arriving.size() && arriving[first] == 0.0) ++first;
        for (std::size_t spin = first;; ++spin) {
            if (spin < arriving.size()) {
                now[block.entry] += arriving[spin];
                entered += arriving[spin];
                left += arriving[spin];
            }
            if (spin >= arriving.size()) {
                // `left`, kept by subtraction, drifts from the mass really left
                // (rounding, and mass that underflows to nought on the way), so
                // it only proposes a stop: the mass itself, summed now and then,
                // decides. The bound never underflows: below a share of the
                // whole run's mass too small to show in any figure, a block is
                // done whatever entered it.
                const double bound = tolerance_ * std::max(entered, kNegligibleMass);
                if (left <= bound || (spin & (kRecount - 1)) == 0) {
                    left = 0.0;
                    for (std::size_t k = 0; k < n; ++k) left += now[k];
                    if (left <= bound) {
                        dropped_ += left;
                        return;
                    }
                }
            }
            work_ += n;
            if (work_ > work_limit_) throw SpinsWorkExceeded{work_limit_};
            poll(static_cast<long>(n / 8 + 1));
            double* to_buffer = next.data();
            double* mass = now.data();
            for (const Run& run : runs) {
                const double win = kChance[run.type][0], stay = kChance[run.type][1], loss = kChance[run.type][2];
                // `mass` is cleared as it is read, so that `now` is clear when it becomes `next`.
                if (stay == 0.0) {
                    for (std::size_t k = run.begin; k < run.end; ++k) {
                        const double m = mass[k];
                        mass[k] = 0.0;
                        to_buffer[win_to[k]] += m * win;
                        to_buffer[loss_to[k]] += m * loss;
                    }
                } else {
                    for (std::size_t k = run.begin; k < run.end; ++k) {
                        const double m = mass[k];
                        mass[k] = 0.0;
                        to_buffer[win_to[k]] += m * win;
                        to_buffer[k] += m * stay;
                        to_buffer[loss_to[k]] += m * loss;
                    }
                }
            }
            // What left the block after spin + 1 spins.
            double gone = 0.0;
            for (std::size_t e = 0; e < exits; ++e) {
                const double q = next[n + e];
                if (q == 0.0) continue;
                add_at(*out[e], spin + 1, q);
                gone += q;
                next[n + e] = 0.0;
            }
            if (next[ends] != 0.0) add_at(spins_, spin + 1, next[ends]);
            gone += next[ends];
            next[ends] = 0.0;
            now.swap(next);
            left -= gone;
        }
    }

    // A run that ends before its first spin.
    void ended_at_once() { spins_ = {1.0}; }

    std::vector<double> take() { return std::move(spins_); }
    double dropped() const { return dropped_; }

private:
    static void add_at(std::vector<double>& series, std::size_t at, double q) {
        if (series.size() <= at) series.resize(at + 1, 0.0);
        series[at] += q;
    }

    // Spins between two sums of the mass left in a block.
    static constexpr std::size_t kRecount = 64;

    double tolerance_;
    double work_limit_;
    double work_ = 0.0;  // state updates so far
    std::map<long long, std::vector<double>> pending_;  // by last balance: what arrives after each number of spins
    std::vector<double> spins_{0.0};
    double dropped_ = 0.0;
};

}  // namespace zorvik::exact
