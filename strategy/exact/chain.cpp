#include "exact/chain.hpp"

#include "frame/money.hpp"
#include "rules/cent_levels.hpp"

#include <algorithm>
#include <cmath>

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

// Open addressing over state indices; the keys live in the states themselves.
class StateIndex {
public:
    explicit StateIndex(const std::vector<State>& states) : states_(states), slots_(1 << 10, kNoState) {}

    // The slot for `s`: holding its index, or empty where it belongs.
    std::size_t find(const State& s) const {
        std::size_t i = hash(s) & (slots_.size() - 1);
        for (;;) {
            const int at = slots_[i];
            if (at == kNoState || same(states_[at], s)) return i;
            i = (i + 1) & (slots_.size() - 1);
        }
    }
    int at(std::size_t slot) const { return slots_[slot]; }
    void put(std::size_t slot, int index) {
        slots_[slot] = index;
        if (++used_ * 2 > slots_.size()) grow();
    }

private:
    static bool same(const State& a, const State& b) {
        return a.balance == b.balance && a.last_balance == b.last_balance && a.lost == b.lost && a.type == b.type;
    }
    static std::size_t hash(const State& s) {
        std::uint64_t h = static_cast<std::uint64_t>(s.balance) * 0x9E3779B97F4A7C15ULL;
        h ^= (static_cast<std::uint64_t>(s.last_balance) + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
        h ^= static_cast<std::uint64_t>(s.lost * 4 + s.type) * 0x165667B19E3779F9ULL;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
    void grow() {
        std::vector<int> old(slots_.size() * 2, kNoState);
        old.swap(slots_);
        for (int index : old)
            if (index != kNoState) slots_[find(states_[index])] = index;
    }

    const std::vector<State>& states_;
    std::vector<int> slots_;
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
        const std::size_t slot = index_.find(s);
        if (index_.at(slot) != kNoState) return index_.at(slot);
        if (static_cast<long long>(chain_.states.size()) >= settings_.max_states)
            throw StateBudgetExceeded{static_cast<long long>(chain_.states.size()) + 1, settings_.max_states};
        const int index = static_cast<int>(chain_.states.size());
        chain_.states.push_back(s);
        chain_.next.push_back({kNoState, kNoState, kNoState});
        index_.put(slot, index);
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

}  // namespace

ChainOutcome solve_chain(const ChainSettings& settings, const std::function<void()>& poll) {
    Levels levels(settings);
    const Chain chain = ChainBuilder(settings, levels).build(poll);
    const std::size_t n = chain.states.size();

    // Per state: the three moves' probabilities and the stake laid.
    std::vector<double> stake(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        if (chain.states[i].type != kEnded)
            stake[i] = static_cast<double>(levels.at(chain.states[i].lost).stake[chain.states[i].type]);
    auto odds = [](int type) -> std::array<double, 3> {
        if (type == static_cast<int>(BetType::even_bet)) return {kEvenWins, 0.0, 1.0 - kEvenWins};
        if (type == static_cast<int>(BetType::simple_columns)) return {2 * kColumnWins, 0.0, 1.0 - 2 * kColumnWins};
        return {kColumnWins, kColumnWins, 1.0 - 2 * kColumnWins};
    };
    const std::array<std::array<double, 3>, 3> chance{odds(0), odds(1), odds(2)};

    ChainOutcome out;
    out.states = static_cast<long long>(n);
    std::vector<double> ended(n, 0.0);
    std::vector<double> mass(n, 0.0), moved(n, 0.0);
    if (chain.states[0].type == kEnded) {
        ended[0] = 1.0;
        out.spins.push_back(1.0);
    } else {
        mass[0] = 1.0;
        out.spins.push_back(0.0);
        double playing = 1.0;
        for (std::size_t spin = 0; playing >= settings.tolerance; ++spin) {
            if ((spin & 0x3F) == 0) poll();
            // Only states within `spin` spins of the first can hold mass.
            const std::size_t reach = chain.depth_end[std::min(spin, chain.depth_end.size() - 1)];
            double ends_now = 0.0, plays_on = 0.0, laid = 0.0;
            for (std::size_t i = 0; i < reach; ++i) {
                const double m = mass[i];
                if (m == 0.0) continue;
                mass[i] = 0.0;
                laid += m * stake[i];
                const auto& to = chain.next[i];
                const auto& p = chance[chain.states[i].type];
                for (int k = 0; k < 3; ++k) {
                    if (to[k] == kNoState) continue;
                    const double q = m * p[k];
                    if (chain.states[to[k]].type == kEnded) {
                        ended[to[k]] += q;
                        ends_now += q;
                    } else {
                        moved[to[k]] += q;
                        plays_on += q;
                    }
                }
            }
            mass.swap(moved);
            out.wagered_cents += laid;
            out.spins.push_back(ends_now);
            playing = plays_on;
        }
        out.still_playing = playing;
    }

    std::vector<std::pair<long long, double>> finals;
    for (std::size_t i = 0; i < n; ++i) {
        if (chain.states[i].type != kEnded || ended[i] == 0.0) continue;
        out.endings[static_cast<std::size_t>(chain.states[i].lost)] += ended[i];
        finals.emplace_back(chain.states[i].balance, ended[i]);
    }
    std::sort(finals.begin(), finals.end());
    for (const auto& [cents, p] : finals) {
        if (!out.finals.empty() && out.finals.back().first == cents)
            out.finals.back().second += p;
        else
            out.finals.emplace_back(cents, p);
    }
    return out;
}

}  // namespace zorvik
