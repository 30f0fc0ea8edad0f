#include "exact/chain.hpp"

#include "frame/money.hpp"
#include "rules/cent_levels.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace zorvik {
namespace {

constexpr double kEvenWins = 18.0 / 37.0;
constexpr double kColumnWins = 12.0 / 37.0;  // each of the two columns
constexpr int kNoState = -1;

struct State {
    long long balance;       // cents
    long long last_balance;  // cents
    long long lost;
    int type;  // BetType, or kEnded
};

constexpr int kEnded = 3;

// Open addressing over state indices; the keys live in the states. A slot
// holds a state's index and 32 bits of its hash, so that a probe only reads
// a state whose hash matches.
class StateIndex {
public:
    explicit StateIndex(const std::vector<State>& states) : states_(states), slots_(1 << 12, 0) {}

    struct Probe {
        std::size_t slot;
        std::uint64_t hash;
        int index;  // kNoState when the state is not there yet
    };

    Probe find(const State& s) const {
        const std::uint64_t h = hash(s);
        return find(s, h);
    }
    void put(const Probe& at, int index) {
        slots_[at.slot] = tag(at.hash) | (static_cast<std::uint64_t>(index) + 1);
        if (++used_ * 2 > slots_.size()) grow();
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
    static std::uint64_t hash(const State& s) {
        std::uint64_t h = mix(static_cast<std::uint64_t>(s.balance));
        h = mix(h ^ static_cast<std::uint64_t>(s.last_balance));
        return mix(h ^ static_cast<std::uint64_t>(s.lost * 4 + s.type));
    }
    static bool same(const State& a, const State& b) {
        return a.balance == b.balance && a.last_balance == b.last_balance && a.lost == b.lost && a.type == b.type;
    }
    Probe find(const State& s, std::uint64_t h) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return {i, h, kNoState};
            const int index = static_cast<int>((slot & 0xFFFFFFFFULL) - 1);
            if (tag(slot) == tag(h) && same(states_[index], s)) return {i, h, index};
        }
    }
    void grow() {
        std::vector<std::uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (std::uint64_t slot : old) {
            if (slot == 0) continue;
            const int index = static_cast<int>((slot & 0xFFFFFFFFULL) - 1);
            std::size_t i = static_cast<std::size_t>(hash(states_[index])) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    const std::vector<State>& states_;
    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
};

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
                over[type] = a.gt(a.round2(a.div(stakes[type], a.constant(2))), *limit_);
        }
        over_limit_.push_back(over);
    }

    CentLevels cents_;
    std::optional<double> limit_;
    std::vector<CentLevel> levels_;
    std::vector<std::array<bool, 3>> over_limit_;
};

// The reachable states in breadth-first order, each with where a spin takes it.
struct Chain {
    std::vector<State> states;
    std::vector<std::array<int, 3>> next;  // by outcome: won (first column), second column, lost
    std::vector<std::size_t> depth_end;    // states [0, depth_end[d]) are reached within d spins
};

class ChainBuilder {
public:
    ChainBuilder(const ChainSettings& s, Levels& levels) : settings_(s), levels_(levels), index_(chain_.states) {}

    Chain build(const std::function<void()>& poll) {
        const long long start = levels_.cents().initial_cents();
        add({start, start, 0, static_cast<int>(BetType::even_bet)}, true);
        std::size_t depth_end = 1;
        for (std::size_t i = 0; i < chain_.states.size(); ++i) {
            if (i == depth_end) {
                chain_.depth_end.push_back(depth_end);
                depth_end = chain_.states.size();
            }
            if ((i & 0xFFFF) == 0) poll();
            if (chain_.states[i].type != kEnded) moves(i);
        }
        chain_.depth_end.push_back(chain_.states.size());
        return std::move(chain_);
    }

private:
    // Index of state `s`, added (with its ending worked out) if new.
    int add(State s, bool first = false) {
        ending_of(s, first);
        const StateIndex::Probe probe = index_.find(s);
        if (probe.index != kNoState) return probe.index;
        if (static_cast<long long>(chain_.states.size()) >= settings_.max_states)
            throw StateBudgetExceeded{static_cast<long long>(chain_.states.size()) + 1, settings_.max_states};
        const int index = static_cast<int>(chain_.states.size());
        chain_.states.push_back(s);
        chain_.next.push_back({kNoState, kNoState, kNoState});
        index_.put(probe, index);
        return index;
    }

    // The stop tests made before a spin, in the simulator's order, with the
    // table limit after them; an ending state keeps only its balance.
    void ending_of(State& s, bool first) {
        if (s.type == kEnded) return;
        const CentLevel& level = levels_.at(s.lost);
        const long long goal = levels_.cents().goal_cents();
        if (!(s.balance >= level.least_balance[s.type] && s.balance < goal))
            end(s, s.balance >= goal ? Ending::won : Ending::lost);
        else if (levels_.over_limit(s.lost, s.type))
            end(s, Ending::table_limit);
        else if (first && !(DoubleMoney{}.round2(settings_.base_unit) > 0))
            end(s, Ending::lost);  // a unit of 0.00 never moves the balance: see rules/cent_levels.cpp
    }
    // An ending state is its final balance and how it ended (kept in `lost`).
    static void end(State& s, Ending how) { s = {s.balance, 0, static_cast<long long>(how), kEnded}; }

    void moves(std::size_t i) {
        const State s = chain_.states[i];
        const CentLevel level = levels_.at(s.lost);
        const long long staked = s.balance - level.stake[s.type];
        const State lost{staked, s.last_balance, s.lost + 1, static_cast<int>(BetType::even_bet)};
        std::array<int, 3> to{kNoState, kNoState, kNoState};
        switch (static_cast<BetType>(s.type)) {
            case BetType::even_bet: {
                const long long won = staked + level.even_pays();
                to[0] = won >= s.last_balance
                    ? add({won, won, 0, static_cast<int>(BetType::even_bet)})
                    : add({won, s.last_balance, s.lost, static_cast<int>(BetType::simple_columns)});
                break;
            }
            case BetType::simple_columns:
                to[0] = add({staked + level.columns_pay(), s.last_balance, s.lost,
                             static_cast<int>(BetType::double_columns)});
                break;
            case BetType::double_columns:
                to[0] = add({staked + level.first_column_pays, s.last_balance, 0, static_cast<int>(BetType::even_bet)});
                to[1] = add({staked + level.second_column_pays, s.last_balance, s.lost,
                             static_cast<int>(BetType::double_columns)});
                break;
        }
        to[2] = add(lost);
        chain_.next[i] = to;
    }

    const ChainSettings& settings_;
    Levels& levels_;
    Chain chain_;
    StateIndex index_;
};


// The playing states in the order (last_balance, lost_on_even, bet_type,
// balance), each with its moves. last_balance never falls, so the states of
// one last_balance form a block that mass leaves for good. Within a block
// every move leads to a later state except those into the block's reset
// states (no losses, even money: a heavy-column win, or a recovery to the
// very same balance), which come first in the block.
struct Ordered {
    struct Row {
        std::array<int, 3> to;  // >= 0: a playing state; < 0: ending state -1 - to; kNoMove: none
        int type;
        double stake;  // cents
    };
    static constexpr int kNoMove = std::numeric_limits<int>::min();

    std::vector<Row> rows;
    std::vector<std::size_t> block_start;  // and rows.size() at the end
    std::vector<std::size_t> resets_end;   // rows [block_start[b], resets_end[b]) take the returns
    std::vector<long long> ending_balance; // by ending state
    std::vector<Ending> ending_how;
    int first = 0;                         // the first state's row, or -1 - its ending state
};

Ordered order_chain(const Chain& chain, Levels& levels) {
    const std::size_t n = chain.states.size();
    std::vector<int> playing, ending_id(n, -1);
    Ordered o;
    for (std::size_t i = 0; i < n; ++i) {
        const State& st = chain.states[i];
        if (st.type != kEnded) {
            playing.push_back(static_cast<int>(i));
        } else {
            ending_id[i] = static_cast<int>(o.ending_balance.size());
            o.ending_balance.push_back(st.balance);
            o.ending_how.push_back(static_cast<Ending>(st.lost));
        }
    }
    // Within a block by loss count, bet type, balance: the reset states (no
    // losses, even money) come first.
    auto is_reset = [&](int i) {
        return chain.states[i].lost == 0 && chain.states[i].type == static_cast<int>(BetType::even_bet);
    };
    struct Key {
        long long last_balance, rung, balance;
        int index;
        bool operator<(const Key& o) const {
            if (last_balance != o.last_balance) return last_balance < o.last_balance;
            if (rung != o.rung) return rung < o.rung;
            return balance < o.balance;
        }
    };
    std::vector<Key> keys;
    keys.reserve(playing.size());
    for (int i : playing) {
        const State& st = chain.states[i];
        keys.push_back({st.last_balance, st.lost * 3 + st.type, st.balance, i});
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = 0; k < keys.size(); ++k) playing[k] = keys[k].index;
    keys = {};
    std::vector<int> position(n, -1);
    for (std::size_t k = 0; k < playing.size(); ++k) position[playing[k]] = static_cast<int>(k);
    auto target = [&](int i) { return chain.states[i].type == kEnded ? -1 - ending_id[i] : position[i]; };
    o.first = target(0);
    o.rows.resize(playing.size());
    for (std::size_t k = 0; k < playing.size(); ++k) {
        const int i = playing[k];
        const State& st = chain.states[i];
        Ordered::Row& row = o.rows[k];
        row.type = st.type;
        row.stake = static_cast<double>(levels.at(st.lost).stake[st.type]);
        for (int j = 0; j < 3; ++j)
            row.to[j] = chain.next[i][j] == kNoState ? Ordered::kNoMove : target(chain.next[i][j]);
        if (k == 0 || chain.states[playing[k - 1]].last_balance != st.last_balance) {
            o.block_start.push_back(k);
            o.resets_end.push_back(k);
        }
        if (is_reset(i)) o.resets_end.back() = k + 1;
    }
    o.block_start.push_back(o.rows.size());
    return o;
}

// Probability of each move of a bet type (won / second column / lost).
constexpr std::array<std::array<double, 3>, 3> kChance{{
    {kEvenWins, 0.0, 1.0 - kEvenWins},
    {2 * kColumnWins, 0.0, 1.0 - 2 * kColumnWins},
    {kColumnWins, kColumnWins, 1.0 - 2 * kColumnWins},
}};

// Where the mass ends and how many spins and stakes it takes: the forward
// equations solved block by block. Mass entering a block circulates through
// its reset states; what arrives there is the unknown, solved by GMRES on
// the map "mass arriving at the reset states -> mass returning to them", one
// pass through the block per product (the block is acyclic once the returns
// are cut). A light-column win leaves the state where it is: such a state is
// left after a geometric number of spins, which the pass folds in.
class BlockSolver {
public:
    BlockSolver(const Ordered& o, double tolerance) : o_(o), tolerance_(tolerance), mass_(o.rows.size(), 0.0) {}

    struct Totals {
        std::vector<double> ended;  // by ending state
        double spins = 0, wagered_cents = 0;
        double unsettled = 0;  // mass the solves left over, a bound on their error
        long long passes = 0;
    };

    Totals solve(const std::function<void()>& poll) {
        totals_.ended.assign(o_.ending_balance.size(), 0.0);
        if (o_.first < 0) {
            totals_.ended[-1 - o_.first] = 1.0;
            return totals_;
        }
        mass_[o_.first] = 1.0;
        for (std::size_t b = 0; b + 1 < o_.block_start.size(); ++b) {
            solve_block(o_.block_start[b], o_.resets_end[b], o_.block_start[b + 1]);
            if ((b & 0x3F) == 0) poll();
        }
        return totals_;
    }

private:
    // One pass through rows [lo, hi): the reset rows [lo, mid) start with
    // `arriving`, the others with what `mass_` holds for them (mass from
    // earlier blocks). Returns what comes back to the reset rows. With
    // `settle`, everything that leaves the block, the spins and the stakes
    // are booked; without, `mass_` is left as it was.
    std::vector<double> pass(std::size_t lo, std::size_t mid, std::size_t hi, const std::vector<double>& arriving,
                             bool from_outside, bool settle) {
        ++totals_.passes;
        std::vector<double> returned(mid - lo, 0.0);
        scratch_.assign(hi - lo, 0.0);
        for (std::size_t k = lo; k < mid; ++k) scratch_[k - lo] = arriving[k - lo];
        if (from_outside)
            for (std::size_t k = mid; k < hi; ++k) scratch_[k - lo] = mass_[k];
        for (std::size_t k = lo; k < hi; ++k) {
            double m = scratch_[k - lo];
            if (m == 0.0) continue;
            const Ordered::Row& row = o_.rows[k];
            const auto& p = kChance[row.type];
            double stay = 1.0;
            if (row.to[1] == static_cast<int>(k)) stay = 1.0 / (1.0 - p[1]);
            m *= stay;  // arrivals times the spins each stays
            if (settle) {
                totals_.spins += m;
                totals_.wagered_cents += m * row.stake;
            }
            for (int j = 0; j < 3; ++j) {
                const int to = row.to[j];
                if (to == Ordered::kNoMove || to == static_cast<int>(k)) continue;
                const double q = m * p[j];
                if (to < 0) {
                    if (settle) totals_.ended[-1 - to] += q;
                } else if (static_cast<std::size_t>(to) < mid && static_cast<std::size_t>(to) >= lo) {
                    returned[to - lo] += q;
                } else if (static_cast<std::size_t>(to) < hi && static_cast<std::size_t>(to) >= lo) {
                    scratch_[to - lo] += q;
                } else if (settle) {
                    mass_[to] += q;  // a later block (last_balance only rises)
                }
            }
        }
        return returned;
    }

    void solve_block(std::size_t lo, std::size_t mid, std::size_t hi) {
        const std::size_t n = mid - lo;
        std::vector<double> zero(n, 0.0);
        // Right-hand side: what arrives from outside at the resets, directly
        // or through the rest of the block.
        std::vector<double> rhs = pass(lo, mid, hi, zero, true, false);
        double inflow = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            rhs[i] += mass_[lo + i];
            inflow += rhs[i];
        }
        for (std::size_t k = mid; k < hi; ++k) inflow += mass_[k];
        if (inflow == 0.0) return;
        std::vector<double> z = gmres(lo, mid, hi, rhs, tolerance_ * inflow);
        // The pass that books it all; what comes back beyond z is the error.
        const std::vector<double> back = pass(lo, mid, hi, z, true, true);
        for (std::size_t i = 0; i < n; ++i) totals_.unsettled += std::fabs(mass_[lo + i] + back[i] - z[i]);
        for (std::size_t k = lo; k < hi; ++k) mass_[k] = 0.0;
    }

    // Solves z - R z = rhs, R z being the returns of a pass from z alone.
    std::vector<double> gmres(std::size_t lo, std::size_t mid, std::size_t hi, const std::vector<double>& rhs,
                              double tolerance) {
        const std::size_t n = rhs.size();
        constexpr std::size_t kRestart = 60;
        std::vector<double> z(n, 0.0);
        auto apply = [&](const std::vector<double>& v) {
            std::vector<double> r = pass(lo, mid, hi, v, false, false);
            for (std::size_t i = 0; i < n; ++i) r[i] = v[i] - r[i];
            return r;
        };
        auto norm = [](const std::vector<double>& v) {
            double s = 0.0;
            for (double x : v) s += x * x;
            return std::sqrt(s);
        };
        const double limit = tolerance / std::sqrt(static_cast<double>(n));  // 2-norm for a 1-norm bound
        for (int restart = 0; restart < 200; ++restart) {
            std::vector<double> r = apply(z);
            for (std::size_t i = 0; i < n; ++i) r[i] = rhs[i] - r[i];
            const double beta = norm(r);
            if (beta <= limit) return z;
            const std::size_t m = std::min(kRestart, n);
            std::vector<std::vector<double>> v(1, r);
            for (double& x : v[0]) x /= beta;
            std::vector<std::vector<double>> h(m + 1, std::vector<double>(m, 0.0));
            std::vector<double> cs(m), sn(m), g(m + 1, 0.0);
            g[0] = beta;
            std::size_t used = 0;
            for (std::size_t j = 0; j < m; ++j) {
                std::vector<double> w = apply(v[j]);
                for (std::size_t i = 0; i <= j; ++i) {
                    double dot = 0.0;
                    for (std::size_t t = 0; t < n; ++t) dot += w[t] * v[i][t];
                    h[i][j] = dot;
                    for (std::size_t t = 0; t < n; ++t) w[t] -= dot * v[i][t];
                }
                h[j + 1][j] = norm(w);
                for (std::size_t i = 0; i < j; ++i) {
                    const double a = cs[i] * h[i][j] + sn[i] * h[i + 1][j];
                    h[i + 1][j] = -sn[i] * h[i][j] + cs[i] * h[i + 1][j];
                    h[i][j] = a;
                }
                const double d = std::hypot(h[j][j], h[j + 1][j]);
                cs[j] = h[j][j] / d;
                sn[j] = h[j + 1][j] / d;
                h[j][j] = d;
                h[j + 1][j] = 0.0;
                g[j + 1] = -sn[j] * g[j];
                g[j] = cs[j] * g[j];
                used = j + 1;
                const bool done = std::fabs(g[j + 1]) <= limit * 0.5 || h[j][j] == 0.0;
                if (!done && j + 1 < m) {
                    const double wn = std::sqrt(std::max(0.0, [&] { double s = 0; for (double x : w) s += x * x; return s; }()));
                    if (wn == 0.0) break;
                    for (double& x : w) x /= wn;
                    v.push_back(std::move(w));
                }
                if (done) break;
            }
            // z += V y, y from the triangular system.
            std::vector<double> y(used, 0.0);
            for (std::size_t i = used; i-- > 0;) {
                double s = g[i];
                for (std::size_t t = i + 1; t < used; ++t) s -= h[i][t] * y[t];
                y[i] = s / h[i][i];
            }
            for (std::size_t i = 0; i < used && i < v.size(); ++i)
                for (std::size_t t = 0; t < n; ++t) z[t] += y[i] * v[i][t];
        }
        return z;
    }

    const Ordered& o_;
    double tolerance_;
    std::vector<double> mass_;     // arrived from earlier blocks, by row
    std::vector<double> scratch_;  // a pass's mass in the block
    Totals totals_;
};

// The probability of ending after each number of spins: the mass pushed
// forward spin by spin until less than `tolerance` still plays.
std::vector<double> spins_distribution(const Ordered& o, double tolerance, double& still_playing,
                                       const std::function<void()>& poll) {
    if (o.first < 0) {
        still_playing = 0.0;
        return {1.0};
    }
    std::vector<double> now(o.rows.size(), 0.0), next(o.rows.size(), 0.0), ended{0.0};
    now[o.first] = 1.0;
    double playing = 1.0;
    for (std::size_t spin = 0; playing >= tolerance; ++spin) {
        if ((spin & 0x3F) == 0) poll();
        double ends = 0.0, plays = 0.0;
        for (std::size_t k = 0; k < o.rows.size(); ++k) {
            const double m = now[k];
            if (m == 0.0) continue;
            now[k] = 0.0;
            const Ordered::Row& row = o.rows[k];
            const auto& p = kChance[row.type];
            for (int j = 0; j < 3; ++j) {
                const int to = row.to[j];
                if (to == Ordered::kNoMove) continue;
                const double q = m * p[j];
                if (to < 0) {
                    ends += q;
                } else {
                    next[to] += q;
                    plays += q;
                }
            }
        }
        now.swap(next);
        ended.push_back(ends);
        playing = plays;
    }
    still_playing = playing;
    return ended;
}

}  // namespace

ChainOutcome solve_chain(const ChainSettings& settings, const std::function<void()>& poll) {
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    ChainOutcome out;
    auto t0 = Clock::now();
    Levels levels(settings);
    Chain chain = ChainBuilder(settings, levels).build(poll);
    out.seconds[0] = since(t0);
    t0 = Clock::now();
    const Ordered o = order_chain(chain, levels);
    chain = Chain{};
    out.seconds[1] = since(t0);
    t0 = Clock::now();

    out.states = static_cast<long long>(o.rows.size() + o.ending_balance.size());
    BlockSolver::Totals t = BlockSolver(o, settings.tolerance).solve(poll);
    out.expected_spins = t.spins;
    out.wagered_cents = t.wagered_cents;
    out.unsettled = t.unsettled;
    out.passes = t.passes;
    for (std::size_t i = 0; i < t.ended.size(); ++i) {
        if (t.ended[i] == 0.0) continue;
        out.endings[static_cast<std::size_t>(o.ending_how[i])] += t.ended[i];
        out.finals.emplace_back(o.ending_balance[i], t.ended[i]);
    }
    std::sort(out.finals.begin(), out.finals.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.finals.size(); ++i) {
        if (kept > 0 && out.finals[kept - 1].first == out.finals[i].first)
            out.finals[kept - 1].second += out.finals[i].second;
        else
            out.finals[kept++] = out.finals[i];
    }
    out.finals.resize(kept);
    out.seconds[2] = since(t0);
    t0 = Clock::now();
    if (settings.spins_tolerance > 0) out.spins = spins_distribution(o, settings.spins_tolerance, out.still_playing, poll);
    out.seconds[3] = since(t0);
    return out;
}

}  // namespace zorvik
