#include "exact/chain.hpp"

#include "frame/money.hpp"
#include "rules/cent_levels.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace zorvik {
namespace {

constexpr double kEvenWins = 18.0 / 37.0;
constexpr double kColumnWins = 12.0 / 37.0;  // each of the two columns

// A share of the whole run's mass (1) far too small to show in any figure,
// and far above the smallest double: tolerances relative to the mass that
// entered a block apply to at least this much, so that they never underflow.
constexpr double kNegligibleMass = 0x1p-600;

// The parts' side of the poll: the work done since the last call.
using Work = std::function<void(long units)>;

// Probability of each move of a bet type: won (for double columns: in the
// first column), won in the second column, lost.
constexpr std::array<std::array<double, 3>, 3> kChance{{
    {kEvenWins, 0.0, 1.0 - kEvenWins},
    {2 * kColumnWins, 0.0, 1.0 - 2 * kColumnWins},
    {kColumnWins, kColumnWins, 1.0 - 2 * kColumnWins},
}};

// sqrt(a² + b²) without overflow or underflow on the way. Written out rather
// than std::hypot, whose versioned libm symbol would raise the glibc the
// wheel needs.
double hypot_of(double a, double b) {
    a = std::fabs(a);
    b = std::fabs(b);
    const double big = std::max(a, b), small = std::min(a, b);
    if (big == 0.0 || big > std::numeric_limits<double>::max()) return big;
    const double r = small / big;
    return big * std::sqrt(1.0 + r * r);
}

// The progression's levels for the settings, made as far as runs lose.
class Levels {
public:
    explicit Levels(const ChainSettings& s)
        : cents_(s.base_unit, s.initial_balance, s.goal, s.max_loss), limit_(s.table_limit) {}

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
    void add(long long lost) {
        levels_.push_back(cents_.level(lost));
        std::array<bool, 3> over{};
        if (limit_) {
            const DoubleMoney a;
            const std::array<double, 3> stakes = cents_.stakes_of(lost);
            for (int type = 0; type < 3; ++type)
                over[type] = !half_stake_within(a, stakes[type], *limit_);
        }
        over_limit_.push_back(over);
    }

    CentLevels cents_;
    std::optional<double> limit_;
    std::vector<CentLevel> levels_;
    std::vector<std::array<bool, 3>> over_limit_;
};

// A playing state within its block (its last_balance is the block's).
struct Local {
    long long balance;  // cents
    long long lost;
    int type;  // BetType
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
// never falls. The rows are ordered by loss count and bet type, so that
// every move within the block leads to a later row except those into
// its reset rows [0, resets) (no losses, even money: a heavy-column win, or
// a recovery to the very balance of the block), and a light-column win,
// which leaves the state where it is.
struct Block {
    long long last_balance = 0;
    std::vector<Row> rows;
    std::size_t resets = 0;
    int entry = 0;                    // the first state's row
    std::vector<long long> exits;     // last_balance of each later block it leads to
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

// Open addressing over the states of the block being built; the keys live
// in the states. A slot holds a state's index and 32 bits of its hash, so
// that a probe only reads a state whose hash matches.
class LocalIndex {
public:
    explicit LocalIndex(const std::vector<Local>& states) : states_(states), slots_(1 << 12, 0) {}

    struct Probe {
        std::size_t slot;
        std::uint64_t hash;
        int index;  // -1 when the state is not there yet
    };

    Probe find(const Local& s) const {
        const std::uint64_t h = hash(s);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return {i, h, -1};
            const int index = static_cast<int>((slot & 0xFFFFFFFFULL) - 1);
            if (tag(slot) == tag(h) && same(states_[index], s)) return {i, h, index};
        }
    }
    void put(const Probe& at, int index) {
        slots_[at.slot] = tag(at.hash) | (static_cast<std::uint64_t>(index) + 1);
        used_.push_back(at.slot);
        if (used_.size() * 2 > slots_.size()) grow();
    }
    // Empties the index for the next block, at the cost of what it held.
    void clear() {
        for (std::size_t slot : used_) slots_[slot] = 0;
        used_.clear();
    }

private:
    static std::uint64_t tag(std::uint64_t h) { return h & 0xFFFFFFFF00000000ULL; }
    static std::uint64_t mix(std::uint64_t h) {  // MurmurHash3's finaliser
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDULL;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ULL;
        return h ^ (h >> 33);
    }
    static std::uint64_t hash(const Local& s) {
        return mix(mix(static_cast<std::uint64_t>(s.balance)) ^ static_cast<std::uint64_t>(s.lost * 4 + s.type));
    }
    static bool same(const Local& a, const Local& b) {
        return a.balance == b.balance && a.lost == b.lost && a.type == b.type;
    }
    void grow() {
        std::vector<std::uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        used_.clear();
        const std::size_t mask = slots_.size() - 1;
        for (std::uint64_t slot : old) {
            if (slot == 0) continue;
            const int index = static_cast<int>((slot & 0xFFFFFFFFULL) - 1);
            std::size_t i = static_cast<std::size_t>(hash(states_[index])) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = slot;
            used_.push_back(i);
        }
    }

    const std::vector<Local>& states_;
    std::vector<std::uint64_t> slots_;
    std::vector<std::size_t> used_;
};

// Builds the blocks one at a time, breadth first from each block's first
// state, with the stop tests of the simulator (and the table limit after
// them) deciding which states end the run.
class BlockBuilder {
public:
    BlockBuilder(const ChainSettings& s, Levels& levels, Endings& endings)
        : settings_(s), levels_(levels), endings_(endings), index_(states_) {}

    // The ending of a state about to be played, if it ends the run there. A
    // unit that rounds to 0.00 or less, which would never move the balance,
    // gives stakes that no balance may lay (rules/cent_levels.cpp): such a run
    // ends at once, lost unless it starts at its goal.
    std::optional<Ending> ending_of(long long balance, long long lost, int type) {
        const CentLevel& level = levels_.at(lost);
        const long long goal = levels_.cents().goal_cents();
        if (!(balance >= level.least_balance[type] && balance < goal))
            return balance >= goal ? Ending::won : Ending::lost;
        if (levels_.over_limit(lost, type)) return Ending::table_limit;
        return std::nullopt;
    }

    // The block of `last_balance`, whose first state plays.
    Block build(long long last_balance, long long& states_so_far, const Work& poll) {
        Block block;
        block.last_balance = last_balance;
        states_.clear();
        moves_.clear();
        exit_index_.clear();
        index_.clear();
        add({last_balance, 0, static_cast<int>(BetType::even_bet)}, states_so_far);
        for (std::size_t i = 0; i < states_.size(); ++i) {
            if ((i & 0xFF) == 0) poll(256 * 8);
            moves_.push_back(moves(block, states_[i], states_so_far));
        }
        order(block);
        return block;
    }

private:
    int add(const Local& s, long long& states_so_far) {
        const LocalIndex::Probe probe = index_.find(s);
        if (probe.index >= 0) return probe.index;
        count(states_so_far);
        const int index = static_cast<int>(states_.size());
        states_.push_back(s);
        index_.put(probe, index);
        return index;
    }
    void count(long long& states_so_far) const {
        using Found = StateBudgetExceeded::Found;
        if (++states_so_far > settings_.max_states)
            throw StateBudgetExceeded{states_so_far, settings_.max_states, Found::counting};
        const double held = static_cast<double>(states_.size()) * kBytesPerBlockState +
                            static_cast<double>(endings_.size()) * kBytesPerEnding;
        if (held > settings_.memory_budget)
            throw StateBudgetExceeded{states_so_far, settings_.max_states, Found::memory};
    }

    // Where a state at balance `balance` with last balance `last` leads.
    int target(Block& block, long long balance, long long last, long long lost, int type, long long& states_so_far) {
        if (const auto how = ending_of(balance, lost, type)) {
            const int before = endings_.size();
            const int id = endings_.id(balance, *how);
            if (endings_.size() > before) count(states_so_far);
            if (id >= Move::kEndingsMax) throw std::length_error("too many ending states");
            return Move::ending(id);
        }
        if (last != block.last_balance) {
            const auto [at, added] = exit_index_.try_emplace(last, static_cast<int>(block.exits.size()));
            if (added) block.exits.push_back(last);
            return Move::entry(at->second);
        }
        return add({balance, lost, type}, states_so_far);
    }

    std::array<int, 3> moves(Block& block, const Local s, long long& states_so_far) {
        const CentLevel level = levels_.at(s.lost);
        const long long last = block.last_balance;
        const long long staked = s.balance - level.stake[s.type];
        constexpr int even = static_cast<int>(BetType::even_bet);
        std::array<int, 3> to{Move::kNone, Move::kNone, Move::kNone};
        switch (static_cast<BetType>(s.type)) {
            case BetType::even_bet: {
                const long long won = staked + level.even_pays();
                to[0] = won >= last
                    ? target(block, won, won, 0, even, states_so_far)
                    : target(block, won, last, s.lost, static_cast<int>(BetType::simple_columns), states_so_far);
                break;
            }
            case BetType::simple_columns:
                to[0] = target(block, staked + level.columns_pay(), last, s.lost,
                               static_cast<int>(BetType::double_columns), states_so_far);
                break;
            case BetType::double_columns:
                to[0] = target(block, staked + level.first_column_pays, last, 0, even, states_so_far);
                to[1] = target(block, staked + level.second_column_pays, last, s.lost,
                               static_cast<int>(BetType::double_columns), states_so_far);
                break;
        }
        to[2] = target(block, staked, last, s.lost + 1, even, states_so_far);
        return to;
    }

    // Rows by loss count and bet type (a counting sort: no move leads from a
    // state to another of the same loss count and bet type, except into the
    // reset rows); checks the order the solve relies on.
    void order(Block& block) {
        const std::size_t n = states_.size();
        auto rung = [&](const Local& s) { return static_cast<std::size_t>(s.lost * 3 + s.type); };
        std::vector<int> starts;
        for (const Local& s : states_) {
            if (rung(s) + 2 > starts.size()) starts.resize(rung(s) + 2, 0);
            ++starts[rung(s) + 1];
        }
        for (std::size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
        std::vector<int> by(n);
        for (std::size_t i = 0; i < n; ++i) by[starts[rung(states_[i])]++] = static_cast<int>(i);
        std::vector<int> row_of(n);
        for (std::size_t k = 0; k < n; ++k) row_of[by[k]] = static_cast<int>(k);
        block.rows.resize(n);
        block.resets = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const Local& s = states_[by[k]];
            Row& row = block.rows[k];
            row.type = s.type;
            row.stake = static_cast<double>(levels_.at(s.lost).stake[s.type]);
            for (int j = 0; j < 3; ++j) {
                const int to = moves_[by[k]][j];
                row.to[j] = Move::is_local(to) ? row_of[to] : to;
                const bool back = Move::is_local(to) && row.to[j] <= static_cast<int>(k) && to != by[k];
                const bool into_reset = Move::is_local(to) && states_[to].lost == 0 && states_[to].type == 0;
                if (back && !into_reset) throw std::logic_error("a move back within a block");
            }
            if (s.lost == 0 && s.type == static_cast<int>(BetType::even_bet)) block.resets = k + 1;
        }
        block.entry = row_of[0];
    }

    const ChainSettings& settings_;
    Levels& levels_;
    Endings& endings_;
    std::vector<Local> states_;
    std::vector<std::array<int, 3>> moves_;
    std::unordered_map<long long, int> exit_index_;
    LocalIndex index_;
};

// Where the mass of one block goes, and the spins and stakes it takes there:
// the forward equations (expected visits) of the block. What arrives at its
// reset rows is the unknown, solved by GMRES on the map "mass arriving at
// the reset rows -> mass coming back to them", one pass through the block
// per product (the block is acyclic once those returns are cut). A state
// that a light-column win leaves where it is, is left after a geometric
// number of spins, which the pass folds in.
class BlockSolver {
public:
    BlockSolver(const Block& block, double tolerance, const Work& poll)
        : block_(block), tolerance_(tolerance), poll_(poll) {
        make_returns_table();
    }

    struct Outcome {
        std::vector<double> exits;                  // by block exit
        std::vector<std::pair<int, double>> ended;  // ending id, probability
        double spins = 0, wagered_cents = 0;
        double unsettled = 0;                       // mass the solve got wrong, at most
    };

    Outcome solve(double inflow) {
        const std::size_t n = block_.resets;
        std::vector<double> rhs(n, 0.0);
        rhs[block_.entry] = inflow;  // the entry is a reset row
        const std::vector<double> z = gmres(rhs, tolerance_ * std::max(inflow, kNegligibleMass));
        out_.exits.assign(block_.exits.size(), 0.0);
        const std::vector<double> back = pass(z);
        for (std::size_t i = 0; i < n; ++i) out_.unsettled += std::fabs(rhs[i] + back[i] - z[i]);
        return std::move(out_);
    }

private:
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
    std::vector<double> returns(const std::vector<double>& arriving) {
        const std::size_t n = block_.rows.size(), resets = block_.resets;
        buffer_.resize(n + resets, 0.0);  // the rows are nought between passes: each is cleared as it is read
        std::copy(arriving.begin(), arriving.end(), buffer_.begin());
        double* mass = buffer_.data();
        const Within* w = within_.data();
        const std::uint8_t* pair_of = pair_of_.data();
        const std::array<double, 2>* pairs = pairs_.data();
        for (std::size_t k = 0; k < n; ++k) {
            const double m = mass[k];
            mass[k] = 0.0;
            const std::array<double, 2>& p = pairs[pair_of[k]];
            mass[w[k].to[0]] += m * p[0];
            mass[w[k].to[1]] += m * p[1];
        }
        std::vector<double> back(buffer_.begin() + static_cast<std::ptrdiff_t>(n), buffer_.end());
        std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(n), buffer_.end(), 0.0);
        return back;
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
            out_.spins += m;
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

    // Solves z - R z = rhs, R z being what comes back from a pass from z, by
    // restarted GMRES, until the residual is below `tolerance` (1-norm, that
    // is mass). A solve that does not get there returns its best, and the
    // residual the caller books shows it.
    //
    // The large blocks need about a hundred passes: a basis that long (as far
    // as kBasisBytes allow) converges in half the passes that restarts every
    // 60 take (measured on 20.6 M states: 97 passes a block against 210).
    std::vector<double> gmres(const std::vector<double>& rhs, double tolerance) {
        const std::size_t n = rhs.size();
        constexpr std::size_t kBasisBytes = std::size_t{64} << 20;
        const std::size_t kRestart = std::clamp<std::size_t>(kBasisBytes / (sizeof(double) * n + 1), 60, 240);
        constexpr int kRestarts = 200;
        auto apply = [&](const std::vector<double>& v) {
            poll_(static_cast<long>(block_.rows.size() / 4 + n / 2 + 1));
            std::vector<double> r = returns(v);
            for (std::size_t i = 0; i < n; ++i) r[i] = v[i] - r[i];
            return r;
        };
        auto dot = [n](const std::vector<double>& a, const std::vector<double>& b) {
            // Four sums side by side: one would wait on each addition's latency.
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            std::size_t t = 0;
            for (; t + 4 <= n; t += 4) {
                s0 += a[t] * b[t];
                s1 += a[t + 1] * b[t + 1];
                s2 += a[t + 2] * b[t + 2];
                s3 += a[t + 3] * b[t + 3];
            }
            for (; t < n; ++t) s0 += a[t] * b[t];
            return (s0 + s1) + (s2 + s3);
        };
        const double limit = tolerance / std::sqrt(static_cast<double>(n));  // a 2-norm this small bounds the 1-norm
        std::vector<double> z(n, 0.0);
        std::vector<double> r = rhs;
        for (int restart = 0; restart < kRestarts; ++restart) {
            if (restart > 0) {
                r = apply(z);
                for (std::size_t i = 0; i < n; ++i) r[i] = rhs[i] - r[i];
            }
            const double beta = std::sqrt(dot(r, r));
            if (beta <= limit) break;
            const std::size_t m = std::min(kRestart, n);
            std::vector<std::vector<double>> basis{r};
            for (double& x : basis[0]) x /= beta;
            std::vector<std::vector<double>> h(m + 1, std::vector<double>(m, 0.0));  // Hessenberg, rotated
            std::vector<double> cs(m), sn(m), g(m + 1, 0.0);
            g[0] = beta;
            std::size_t used = 0;
            for (std::size_t j = 0; j < m; ++j) {
                std::vector<double> w = apply(basis[j]);
                for (std::size_t i = 0; i <= j; ++i) {  // modified Gram-Schmidt
                    h[i][j] = dot(w, basis[i]);
                    for (std::size_t t = 0; t < n; ++t) w[t] -= h[i][j] * basis[i][t];
                }
                const double w_norm = std::sqrt(dot(w, w));
                h[j + 1][j] = w_norm;
                for (std::size_t i = 0; i < j; ++i) {
                    const double a = cs[i] * h[i][j] + sn[i] * h[i + 1][j];
                    h[i + 1][j] = -sn[i] * h[i][j] + cs[i] * h[i + 1][j];
                    h[i][j] = a;
                }
                const double d = hypot_of(h[j][j], h[j + 1][j]);
                if (d == 0.0) break;  // nothing new: the solution is in the basis so far
                cs[j] = h[j][j] / d;
                sn[j] = h[j + 1][j] / d;
                h[j][j] = d;
                h[j + 1][j] = 0.0;
                g[j + 1] = -sn[j] * g[j];
                g[j] = cs[j] * g[j];
                used = j + 1;
                if (std::fabs(g[j + 1]) <= limit * 0.5 || w_norm == 0.0 || j + 1 == m) break;
                for (double& x : w) x /= w_norm;
                basis.push_back(std::move(w));
            }
            // z += basis y, y from the triangular system.
            std::vector<double> y(used, 0.0);
            for (std::size_t i = used; i-- > 0;) {
                double s = g[i];
                for (std::size_t t = i + 1; t < used; ++t) s -= h[i][t] * y[t];
                y[i] = s / h[i][i];
            }
            for (std::size_t i = 0; i < used; ++i)
                for (std::size_t t = 0; t < n; ++t) z[t] += y[i] * basis[i][t];
        }
        return z;
    }

    const Block& block_;
    double tolerance_;
    const Work& poll_;
    std::vector<Within> within_;
    std::vector<std::uint8_t> pair_of_;
    std::vector<std::array<double, 2>> pairs_;
    std::vector<double> buffer_;
    std::vector<double> mass_;
    Outcome out_;
};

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

}  // namespace

// A lower bound on the playing states, worked out in a moment from the
// levels alone, so that a chain far over the budget is refused before it is
// built. From the first state, a win at no losses raises the balance by the
// same amount d and opens the block of that balance: every last balance from
// the start up to the goal in steps of d has a block. In each, a loss after a
// loss from its first state leads to a state of its own for as long as the
// stop tests let the run on; they let it on at least as long as from the
// start, the lowest first state. Counts up to `enough` and a little beyond.
long long states_at_least(BlockBuilder& builder, Levels& levels, long long start, long long enough) {
    constexpr int even = static_cast<int>(BetType::even_bet);
    const CentLevel& first = levels.at(0);
    const long long rise = first.even_pays() - first.stake[even];
    const long long goal = levels.cents().goal_cents();
    if (builder.ending_of(start, 0, even) || rise <= 0 || start >= goal) return 1;
    const long long blocks = (goal - start + rise - 1) / rise;
    long long chain = 0;  // the states of the losing streak from the start
    for (long long lost = 0, balance = start; !builder.ending_of(balance, lost, even); ++lost) {
        ++chain;
        if (chain > enough / blocks) break;  // enough already
        balance -= levels.at(lost).stake[even];
    }
    return blocks > enough / chain ? enough + 1 : blocks * chain;
}

ChainOutcome solve_chain(const ChainSettings& settings, const Poll& report) {
    ChainOutcome out;
    long long states_done = 0;
    const Work poll = [&](long units) { report(units, states_done); };
    Levels levels(settings);
    Endings endings;
    BlockBuilder builder(settings, levels, endings);
    std::vector<double> ended;
    auto book = [&](int id, double p) {
        if (static_cast<std::size_t>(id) >= ended.size()) ended.resize(id + 1, 0.0);
        ended[id] += p;
    };

    const long long start = levels.cents().initial_cents();
    long long states = 0;
    const bool with_spins = settings.spins_tolerance > 0;
    SpinsByBlock spins(settings.spins_tolerance, settings.spins_work_limit);
    if (const long long least = states_at_least(builder, levels, start, settings.max_states);
        least > settings.max_states)
        throw StateBudgetExceeded{least, settings.max_states, StateBudgetExceeded::Found::before_building};
    if (const auto how = builder.ending_of(start, 0, static_cast<int>(BetType::even_bet))) {
        states = 1;
        book(endings.id(start, *how), 1.0);
        spins.ended_at_once();
    } else {
        // Blocks in the order of their last balance, each with the mass that
        // has reached its first state.
        std::map<long long, double> arriving{{start, 1.0}};
        while (!arriving.empty()) {
            const auto [last_balance, inflow] = *arriving.begin();
            arriving.erase(arriving.begin());
            Block block = builder.build(last_balance, states, poll);
            out.largest_block = std::max(out.largest_block, static_cast<long long>(block.rows.size()));
            BlockSolver::Outcome o = BlockSolver(block, settings.tolerance, poll).solve(inflow);
            for (std::size_t e = 0; e < block.exits.size(); ++e) arriving[block.exits[e]] += o.exits[e];
            for (const auto& [id, p] : o.ended) book(id, p);
            out.expected_spins += o.spins;
            out.wagered_cents += o.wagered_cents;
            out.unsettled += o.unsettled;
            if (with_spins) spins.play(block, poll);
            states_done = states;
            poll(1);
        }
    }
    if (with_spins) {
        out.spins = spins.take();
        out.still_playing = spins.dropped();
    }
    out.states = states;
    // What the solve settled is the whole mass but for rounding and the
    // unsettled share (bounded above): each probability is its share of the
    // settled mass, so that none exceeds 1 and the endings add up to 1.
    double settled = 0.0;
    for (double p : ended) settled += p;
    for (std::size_t id = 0; id < ended.size(); ++id) {
        if (ended[id] == 0.0) continue;
        const double p = std::min(ended[id] / settled, 1.0);
        out.endings[static_cast<std::size_t>(endings.how(static_cast<int>(id)))] += p;
        out.finals.emplace_back(endings.balance(static_cast<int>(id)), p);
    }
    for (double& p : out.endings) p = std::min(p, 1.0);
    for (double& p : out.spins) p = std::min(p, 1.0);
    std::sort(out.finals.begin(), out.finals.end());
    std::size_t kept_finals = 0;
    for (const auto& final : out.finals) {
        if (kept_finals > 0 && out.finals[kept_finals - 1].first == final.first)
            out.finals[kept_finals - 1].second += final.second;
        else
            out.finals[kept_finals++] = final;
    }
    out.finals.resize(kept_finals);
    for (auto& final : out.finals) final.second = std::min(final.second, 1.0);
    return out;
}

}  // namespace zorvik
