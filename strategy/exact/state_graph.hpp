// The state graph of the exact chain (chain.hpp): the progression's levels
// for the settings, the states of one last balance (a block), the ending
// states, and the builder that enumerates a block's reachable states and
// orders its rows for the solve (solver.hpp) and the push of the
// distribution of the bets (bets_distribution.hpp).
#pragma once

#include "exact/chain.hpp"
#include "exact/chain_moves.hpp"
#include "exact/memory.hpp"
#include "exact/rung_index.hpp"
#include "rules/cent_levels.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvik::exact {

// A share of the whole run's mass (1) far too small to show in any figure,
// and far above the smallest double: tolerances relative to the mass that
// entered a block apply to at least this much, so that they never underflow.
constexpr double kNegligibleMass = 0x1p-600;

// The parts' side of the poll: the work done since the last call.
using Work = std::function<void(long units)>;

// The progression's levels for the settings, made as far as runs lose.
class Levels {
public:
    explicit Levels(const ChainSettings& s)
        : cents_(s.base_unit, s.initial_balance, s.goal, s.max_loss, s.moves), limit_(s.table_limit) {}

    const CentLevels& cents() const { return cents_; }
    const CentLevel& at(long long lost) {
        while (static_cast<long long>(levels_.size()) <= lost) add(static_cast<long long>(levels_.size()));
        return levels_[lost];
    }
    bool over_limit(long long lost, int type) {
        at(lost);
        return over_limit_[lost][type];
    }

private:
    void add(long long lost);

    CentLevels cents_;
    std::optional<double> limit_;
    std::vector<CentLevel> levels_;
    std::vector<std::array<bool, 3>> over_limit_;
};


// Where a move leads, in one int: a state of the same block (>= 0), an
// ending state, or the first state of a later block.
struct Move {
    static constexpr int kNone = INT_MIN;
    static constexpr int kEntryBase = INT_MIN + 1;  // kEntryBase + e: the block's e-th exit
    static constexpr int kEndingsMax = 1 << 30;
    static int ending(int id) { return -1 - id; }
    static int entry(int e) { return kEntryBase + e; }
    static bool is_local(int to) { return to >= 0; }
    static bool is_ending(int to) { return to < 0 && to >= -kEndingsMax; }
    static int ending_id(int to) { return -1 - to; }
    static int entry_of(int to) { return to - kEntryBase; }
};

struct Row {
    std::array<int, 3> to;  // by move, see Move
    int type;
    double stake;  // cents
};

// The states of one last_balance. Mass enters a block only at its first
// state (balance = last_balance, no losses, even money: every recovery sets
// last_balance to the balance) and leaves it for good, since last_balance
// never falls. The rows are ordered by loss count and bet type (then balance), so that
// every move within the block leads to a later row except those into
// its reset rows [0, resets) (no losses, even money: a heavy-column win, or
// a recovery to the very balance of the block), and a light-column win,
// which leaves the state where it is.
struct Block {
    long long last_balance = 0;
    std::vector<Row> rows;
    std::size_t resets = 0;
    std::vector<long long> reset_balances;  // the balance of each reset row, in row order
    int entry = 0;                    // the first state's row
    std::vector<long long> exits;     // last_balance of each later block it leads to
    // The ending states its moves reach, in the order first reached; a row's
    // Move::ending(i) is the i-th.
    std::vector<std::pair<long long, Ending>> endings;
    // Set when the block was left unfinished at the first state past the
    // state budget (max_states) or the memory budget, counted for the block
    // alone: the chain, which counts the ending states of the blocks before
    // it too, refuses it.
    bool unfinished = false;
    std::size_t reached = 0;  // playing states reached: rows.size() unless unfinished
    // Set, with `unfinished`, when a worker's builder found no room on the
    // ledger to go on: the block is built again by the chain's own thread.
    bool given_back = false;

    // The bytes its vectors hold.
    std::size_t bytes() const {
        return bytes_of(rows) + bytes_of(reset_balances) + bytes_of(exits) + bytes_of(endings);
    }
};

// The ending states, one per final balance and way of ending.
class Endings {
public:
    int id(long long balance, Ending how) {
        const auto [at, added] = ids_.try_emplace(balance * 4 + static_cast<long long>(how), size());
        if (added) {
            balance_.push_back(balance);
            how_.push_back(how);
        }
        return at->second;
    }
    int size() const { return static_cast<int>(balance_.size()); }
    long long balance(int id) const { return balance_[id]; }
    Ending how(int id) const { return how_[id]; }

private:
    std::unordered_map<long long, int> ids_;
    std::vector<long long> balance_;
    std::vector<Ending> how_;
};

// Builds the blocks one at a time, from each block's first state rung by
// rung (a rung: a loss count and bet type), with the stop tests of the
// simulator (and the table limit after them) deciding which states end the
// run. A builder holds its own buffers, kept from block to block: each
// thread that builds blocks has one.
class BlockBuilder {
public:
    BlockBuilder(const ChainSettings& s, Levels& levels) : settings_(s), levels_(levels), index_(states_) {}

    // Counts the builder's buffers on `ledger` from now on: always granted
    // when `forced` (the chain's own thread), else a block that finds no room
    // to grow is left unfinished and given back.
    void count_on(MemoryLedger& ledger, bool forced) {
        holding_ = Holding(&ledger);
        forced_ = forced;
        holding_.set(bytes(), true);
    }
    // The bytes the builder's buffers hold (they keep their size from block to block).
    std::size_t bytes() const {
        constexpr std::size_t kMapEntry = 4 * sizeof(void*) + sizeof(long long) + sizeof(int);
        std::size_t waiting = bytes_of(waiting_);
        for (const std::vector<int>& w : waiting_) waiting += bytes_of(w);
        return bytes_of(states_) + bytes_of(moves_) + index_.bytes() + waiting + bytes_of(spare_rows_) +
               bytes_of(by_) + bytes_of(row_of_) + bytes_of(rung_of_) +
               (exit_index_.size() + ending_index_.size()) * kMapEntry +
               (exit_index_.bucket_count() + ending_index_.bucket_count()) * sizeof(void*);
    }
    // Takes the rows of a block done with, so that the next block's rows reuse their room.
    void give_back(std::vector<Row>&& rows) {
        if (rows.capacity() <= spare_rows_.capacity()) return;
        rows.clear();
        spare_rows_ = std::move(rows);
        holding_.set(bytes(), true);
    }
    // The playing states the block being built (or the last one built) has reached so far.
    std::size_t reached_so_far() const { return states_.size(); }
    // Gives back what the buffers grew to.
    void shrink() {
        std::vector<Local>().swap(states_);
        std::vector<std::array<int, 3>>().swap(moves_);
        std::vector<std::vector<int>>().swap(waiting_);
        std::vector<Row>().swap(spare_rows_);
        std::vector<int>().swap(by_);
        std::vector<int>().swap(row_of_);
        std::vector<std::uint32_t>().swap(rung_of_);
        index_.shrink();
        holding_.set(bytes(), true);
    }

    // The ending of a state about to be played, if it ends the run there. A
    // unit that rounds to 0.00 or less, which would never move the balance,
    // gives stakes that no balance may lay (rules/cent_levels.cpp): such a run
    // ends at once, lost unless it starts at its goal.
    std::optional<Ending> ending_of(long long balance, long long lost, int type) {
        const CentLevels& cents = levels_.cents();
        if (!cents.plays(levels_.at(lost).least_balance[type], balance))
            return cents.reached_goal(balance) ? Ending::won : Ending::lost;
        if (levels_.over_limit(lost, type)) return Ending::table_limit;
        return std::nullopt;
    }

    // The block of `last_balance`, whose first state plays.
    Block build(long long last_balance, const Work& poll) {
        Block block;
        block.last_balance = last_balance;
        states_.clear();
        moves_.clear();
        exit_index_.clear();
        ending_index_.clear();
        index_.start(last_balance);
        for (std::vector<int>& waiting : waiting_) waiting.clear();
        add({last_balance, 0, static_cast<int>(BetType::even_bet)}, block);
        // Rung by rung: the moves of a state lead to later rungs (taken in
        // the same sweep) or to the reset rung (in the next), so that the
        // states are found nearly in the order of their rows, which orders
        // them with reads close together.
        std::size_t done = 0;
        for (bool waiting = true; waiting && !block.unfinished;) {
            for (std::size_t rung = 0; rung < waiting_.size() && !block.unfinished; ++rung) {
                for (std::size_t at = 0; at < waiting_[rung].size() && !block.unfinished; ++at) {
                    if ((done++ & 0xFF) == 0) poll(256 * 8);
                    const int i = waiting_[rung][at];
                    moves_[i] = moves(block, states_[i]);
                }
                waiting_[rung].clear();
            }
            waiting = std::any_of(waiting_.begin(), waiting_.end(), [](const auto& w) { return !w.empty(); });
        }
        block.reached = states_.size();
        if (!block.unfinished) order(block);
        holding_.set(bytes(), true);
        return block;
    }

private:
    int add(const Local& s, Block& block) {
        const RungIndex::Probe probe = index_.find(s);
        if (probe.index >= 0) return probe.index;
        const int index = static_cast<int>(states_.size());
        states_.push_back(s);
        moves_.emplace_back();
        index_.put(probe, index);
        if (probe.rung >= waiting_.size()) waiting_.resize(probe.rung + 1);
        waiting_[probe.rung].push_back(index);
        count(block);
        return index;
    }
    // The block's own states against the budgets (the chain adds those of
    // the blocks before it): past them the block is left unfinished.
    void count(Block& block) {
        const double states = static_cast<double>(states_.size() + block.endings.size());
        if (states > static_cast<double>(settings_.max_states) ||
            static_cast<double>(states_.size()) * kBytesPerBlockState > settings_.memory_budget)
            block.unfinished = true;
        if ((states_.size() & 0x3FF) == 0 && !holding_.set(bytes(), forced_))
            block.unfinished = block.given_back = true;
    }

    // Where a state at balance `balance` with last balance `last` leads.
    int target(Block& block, long long balance, long long last, long long lost, int type) {
        if (const auto how = ending_of(balance, lost, type)) {
            const auto [at, added] = ending_index_.try_emplace(balance * 4 + static_cast<long long>(*how),
                                                               static_cast<int>(block.endings.size()));
            if (added) {
                block.endings.emplace_back(balance, *how);
                count(block);
            }
            if (at->second >= Move::kEndingsMax) throw std::length_error("too many ending states");
            return Move::ending(at->second);
        }
        if (last != block.last_balance) {
            const auto [at, added] = exit_index_.try_emplace(last, static_cast<int>(block.exits.size()));
            if (added) block.exits.push_back(last);
            return Move::entry(at->second);
        }
        return add({balance, lost, type}, block);
    }

    // The targets of a state's moves (chain_moves.hpp), each made a state of this
    // block, an ending, or an exit.
    std::array<int, 3> moves(Block& block, const Local s) {
        std::array<int, 3> to{Move::kNone, Move::kNone, Move::kNone};
        const std::array<std::optional<Step>, 3> steps = steps_of(settings_.moves, levels_.at(s.lost), s, block.last_balance);
        for (int j = 0; j < 3; ++j)
            if (const auto& step = steps[j])
                to[j] = target(block, step->balance, step->last, step->lost, step->type);
        return to;
    }

    // Rows by loss count and bet type, then balance (the index's order: no
    // move leads from a state to another of the same loss count and bet
    // type, except into the reset rows); checks the order the solve relies on.
    void order(Block& block) {
        const std::size_t n = states_.size();
        std::vector<int>& by = by_;  // the state of each row
        std::vector<std::uint32_t>& rung_of = rung_of_;  // and its rung, read with it (no state read at random)
        std::vector<int>& row_of = row_of_;
        by.clear();
        rung_of.clear();
        reserve_with_room(by, n);
        reserve_with_room(rung_of, n);
        reserve_with_room(row_of, n);
        row_of.resize(n);
        index_.each_in_order([&](std::size_t rung, int i) {
            by.push_back(i);
            rung_of.push_back(static_cast<std::uint32_t>(rung));
        });
        if (by.size() != n) throw std::logic_error("a state the index misses");
        // The reset rows (no losses, the even-money bet) come first: rows [0, reset_rows).
        const int reset_rows = static_cast<int>(index_.states_in(0));
        for (std::size_t k = 0; k < n; ++k) row_of[by[k]] = static_cast<int>(k);
        block.rows.swap(spare_rows_);  // empty, maybe with room
        reserve_with_room(block.rows, n);
        block.rows.resize(n);
        block.resets = static_cast<std::size_t>(reset_rows);
        block.reset_balances.resize(block.resets);
        for (std::size_t k = 0; k < n; ++k) {
            const long long lost = RungIndex::lost_of(rung_of[k]);
            const int type = RungIndex::type_of(rung_of[k]);
            Row& row = block.rows[k];
            row.type = type;
            row.stake = static_cast<double>(levels_.at(lost).stake[type]);
            for (int j = 0; j < 3; ++j) {
                const int to = moves_[by[k]][j];
                row.to[j] = Move::is_local(to) ? row_of[to] : to;
                const bool back = Move::is_local(to) && row.to[j] <= static_cast<int>(k) && to != by[k];
                const bool into_reset = Move::is_local(to) && row.to[j] < reset_rows;
                if (back && !into_reset) throw std::logic_error("a move back within a block");
            }
            if (k < block.resets) block.reset_balances[k] = states_[by[k]].balance;
        }
        block.entry = row_of[0];
    }

    const ChainSettings& settings_;
    Levels& levels_;
    std::vector<Local> states_;
    std::vector<std::array<int, 3>> moves_;
    std::unordered_map<long long, int> exit_index_;
    std::unordered_map<long long, int> ending_index_;  // balance * 4 + Ending: the block's ending
    RungIndex index_;
    std::vector<std::vector<int>> waiting_;  // by rung: states found whose moves are still to find
    std::vector<int> by_, row_of_;           // order's: the state of each row, the row of each state,
    std::vector<std::uint32_t> rung_of_;     // and the rung of each row
    std::vector<Row> spare_rows_;            // a block's done with (give_back), empty
    Holding holding_;
    bool forced_ = true;
};

// A lower bound on the playing states from the settings alone, counted up to
// `enough` and a little beyond (state_graph.cpp).
long long states_at_least(BlockBuilder& builder, Levels& levels, long long start, long long enough);

}  // namespace zorvik::exact
