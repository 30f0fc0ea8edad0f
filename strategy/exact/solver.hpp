// The solve of one block of the exact chain (state_graph.hpp): where the mass
// that enters it goes, and the spins and stakes it takes there.
#pragma once

#include "exact/gmres.hpp"
#include "exact/preconditioner.hpp"
#include "exact/state_graph.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zorvik::exact {

// Where the mass of one block goes, and the spins and stakes it takes there:
// the forward equations (expected visits) of the block. What arrives at its
// reset rows is the unknown, solved by GMRES on the map "mass arriving at
// the reset rows -> mass coming back to them", one pass through the block
// per product (the block is acyclic once those returns are cut). A state
// that a light-column win leaves where it is, is left after a geometric
// number of spins, which the pass folds in.
class BlockSolver {
public:
    BlockSolver(const Block& block, double tolerance) : block_(block), tolerance_(tolerance) {
        make_returns_table();
    }
    BlockSolver(const BlockSolver&) = delete;  // its passes point at it
    BlockSolver& operator=(const BlockSolver&) = delete;

    struct Outcome {
        std::vector<double> exits;                  // by block exit
        std::vector<std::pair<int, double>> ended;  // the block's ending (Block::endings), probability
        double bets = 0, wagered_cents = 0;
        double unsettled = 0;                       // mass the solve got wrong, at most
        std::size_t passes = 0;                     // passes through the block, the prepared ones among them
    };

    // What does not depend on the mass that enters: the preconditioner, and
    // the first GMRES cycle's Krylov process from the entry, as far as a
    // solve for any inflow will need it (a little further than a unit one).
    // Optional: solve() works it out as far as it needs if left out.
    void prepare(const Work& poll) {
        poll_ = &poll;
        precondition_ = preconditioner();
        const std::size_t n = block_.resets;
        std::vector<double> entry(n, 0.0);
        entry[block_.entry] = 1.0;
        krylov_.emplace(std::move(entry), restart_length_for(n));
        // A solve stops once the rotations' sines multiplied up, times the
        // inflow, are within its limit, the same for every inflow but for
        // rounding: so far and a hair further. (A solve that needs more
        // extends the process itself; a column more than it needs is a pass
        // for nothing, and near the limit each column gains little.)
        constexpr double kMargin = 0.999;
        krylov_->extend_until(kMargin * 0.5 * tolerance_ / std::sqrt(static_cast<double>(n)), product_, precondition_);
        prepared_passes_ = krylov_->products();
        prepared_ = true;
    }

    // The bytes its tables and buffers hold, the preconditioner's and the
    // Krylov process's among them.
    std::size_t bytes() const {
        const std::size_t n = block_.resets;
        std::size_t total = bytes_of(within_) + bytes_of(pair_of_) + bytes_of(pairs_) + bytes_of(buffer_) +
                            bytes_of(mass_) + (precondition_ ? kPreconditionerPerRow * n : 0);
        if (krylov_)  // its basis so far, and its Hessenberg matrix and rotations
            total += ((krylov_->columns() + 1) * n + (krylov_->length() + 3) * krylov_->length()) * sizeof(double);
        return total;
    }

    Outcome solve(double inflow, const Work& poll) {
        poll_ = &poll;
        if (!prepared_) precondition_ = preconditioner();
        const std::size_t n = block_.resets;
        std::vector<double> rhs(n, 0.0);
        rhs[block_.entry] = inflow;  // the entry is a reset row
        const GmresOutcome solved = gmres(product_, rhs, tolerance_ * std::max(inflow, kNegligibleMass),
                                          precondition_, krylov_ ? &*krylov_ : nullptr);
        const std::vector<double>& z = solved.x;
        out_.exits.assign(block_.exits.size(), 0.0);
        const std::vector<double> back = pass(z);
        for (std::size_t i = 0; i < n; ++i) out_.unsettled += std::fabs(rhs[i] + back[i] - z[i]);
        out_.passes = prepared_passes_ + solved.products + 1 + (precondition_ ? 1 : 0);
        return std::move(out_);
    }

private:
    // Blocks with fewer reset rows converge in a few passes as they are.
    static constexpr std::size_t kPreconditionFrom = 64;
    // The preconditioner's tables, per reset row: its column, its complex
    // spectrum and the complex transform it works in, over the reset
    // balances' grid rounded up to a power of two (they fill their grid).
    static constexpr std::size_t kPreconditionerPerRow = 10 * sizeof(double);

    // The circular walk of preconditioner.hpp, its jumps from one pass.
    Product preconditioner() {
        const std::size_t n = block_.resets;
        if (n < kPreconditionFrom) return nullptr;
        const std::size_t middle = middle_of(block_.reset_balances);
        std::vector<double> from_middle(n, 0.0), back(n);
        from_middle[middle] = 1.0;
        returns(from_middle, back);
        return circular_walk_inverse(block_.reset_balances, back, middle);
    }

    // The moves within the block for the passes that only look for what comes
    // back: into one buffer of rows, then the returns to the reset rows, with
    // the stay of a light-column win folded into the probabilities. That
    // leaves each row two moves at most (a win, a loss); one that leaves the
    // block adds nothing to the row itself, so that a pass is a loop without a
    // branch.
    //
    // A row's two probabilities are one of a handful of pairs (by bet type
    // and which moves stay in the block): the row holds the pair's number,
    // so that a pass reads 9 bytes a row besides the mass.
    struct Within {
        std::array<int, 2> to;
    };
    void make_returns_table() {
        const std::size_t n = block_.rows.size();
        within_.resize(n);
        pair_of_.resize(n);
        pairs_.clear();
        for (std::size_t k = 0; k < n; ++k) {
            const Row& row = block_.rows[k];
            const auto& p = kChance[row.type];
            const double stay = row.to[1] == static_cast<int>(k) ? 1.0 / (1.0 - p[1]) : 1.0;
            Within w{{static_cast<int>(k), static_cast<int>(k)}};
            std::array<double, 2> pair{0.0, 0.0};
            std::size_t used = 0;
            for (int j = 0; j < 3; ++j) {
                const int to = row.to[j];
                if (!Move::is_local(to) || to == static_cast<int>(k)) continue;
                if (used == 2) throw std::logic_error("three moves within a block from one state");
                w.to[used] = static_cast<std::size_t>(to) < block_.resets ? static_cast<int>(n) + to : to;
                pair[used++] = p[j] * stay;
            }
            within_[k] = w;
            auto found = std::find(pairs_.begin(), pairs_.end(), pair);
            if (found == pairs_.end()) found = pairs_.insert(pairs_.end(), pair);
            pair_of_[k] = static_cast<std::uint8_t>(found - pairs_.begin());
        }
        if (pairs_.size() > 256) throw std::logic_error("too many kinds of row");
    }
    // What comes back to the reset rows from `arriving` there, into `back`.
    void returns(std::span<const double> arriving, std::span<double> back) {
        const std::size_t n = block_.rows.size(), resets = block_.resets;
        buffer_.resize(n + resets, 0.0);  // nought between passes
        std::copy(arriving.begin(), arriving.end(), buffer_.begin());
        double* mass = buffer_.data();
        const Within* w = within_.data();
        const std::uint8_t* pair_of = pair_of_.data();
        const std::array<double, 2>* pairs = pairs_.data();
        // A row is read once, after every move into it: no move leads back
        // (those into the reset rows go to the returns after the rows). It is
        // cleared with the others after the pass, which saves a store a row
        // (a move out of the block lands on its own row, with nought).
        for (std::size_t k = 0; k < n; ++k) {
            const double m = mass[k];
            const std::array<double, 2>& p = pairs[pair_of[k]];
            mass[w[k].to[0]] += m * p[0];
            mass[w[k].to[1]] += m * p[1];
        }
        std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(n), buffer_.end(), back.begin());
        std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(n), buffer_.end(), 0.0);
    }

    // One pass through the block from `arriving` at the reset rows: what
    // comes back to them. What leaves the block, the spins and the stakes
    // are booked.
    std::vector<double> pass(const std::vector<double>& arriving) {
        const std::size_t resets = block_.resets, n = block_.rows.size();
        std::vector<double> returned(resets, 0.0);
        mass_.resize(n, 0.0);  // all nought between passes: each row is cleared as it is read
        std::copy(arriving.begin(), arriving.end(), mass_.begin());
        for (std::size_t k = 0; k < n; ++k) {
            double m = mass_[k];
            if (m == 0.0) continue;
            mass_[k] = 0.0;
            const Row& row = block_.rows[k];
            const auto& p = kChance[row.type];
            if (row.to[1] == static_cast<int>(k)) m /= 1.0 - p[1];  // arrivals times the spins each stays
            out_.bets += m;
            out_.wagered_cents += m * row.stake;
            for (int j = 0; j < 3; ++j) {
                const int to = row.to[j];
                if (to == Move::kNone || to == static_cast<int>(k)) continue;
                const double q = m * p[j];
                if (Move::is_local(to)) {
                    if (static_cast<std::size_t>(to) < resets) returned[to] += q;
                    else mass_[to] += q;
                } else {
                    if (Move::is_ending(to)) out_.ended.emplace_back(Move::ending_id(to), q);
                    else out_.exits[Move::entry_of(to)] += q;
                }
            }
        }
        return returned;
    }

    // z - R z, R z being what comes back from a pass from z.
    const Product product_ = [this](std::span<const double> z, std::span<double> out) {
        const std::size_t n = block_.resets;
        (*poll_)(static_cast<long>(block_.rows.size() / 4 + n / 2 + 1));
        returns(z, out);
        for (std::size_t i = 0; i < n; ++i) out[i] = z[i] - out[i];
    };

    const Block& block_;
    double tolerance_;
    const Work* poll_ = nullptr;
    Product precondition_;
    std::optional<Krylov> krylov_;
    std::size_t prepared_passes_ = 0;
    bool prepared_ = false;
    std::vector<Within> within_;
    std::vector<std::uint8_t> pair_of_;
    std::vector<std::array<double, 2>> pairs_;
    std::vector<double> buffer_;
    std::vector<double> mass_;
    Outcome out_;
};

}  // namespace zorvik::exact
