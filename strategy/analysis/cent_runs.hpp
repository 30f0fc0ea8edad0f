// Simulated runs in whole cents: the progression of rules/progression.hpp
// compiled, for one set of settings, into a table of stakes, payouts and
// balance limits per loss count, so that a spin costs a few integer
// operations.
//
// Whole cents are exact for these settings: see rules/cent_levels.hpp, which
// also makes the levels. Only the order of the steps is repeated here, in
// `play`.
#pragma once

#include "analysis/run.hpp"
#include "analysis/spins.hpp"
#include "rules/money.hpp"
#include "rules/cent_levels.hpp"
#include "rules/progression.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace zorvik {

class CentRuns {
public:
    // The largest setting these runs may have.
    static constexpr double kSettingLimit = CentLevels::kSettingLimit;

    // Settings each within kSettingLimit in magnitude.
    explicit CentRuns(const RunSettings<double>& settings);

    // Made for these very settings (bit for bit).
    bool made_for(const RunSettings<double>& settings) const noexcept;

    // One run: true when it reached the goal. `numbers.next()` spins the wheel.
    template <class Numbers>
    bool play(Numbers& numbers);

private:
    using Level = CentLevel;

    // Levels kept at most (a build setting, so that tests can make it small);
    // a run that loses more often without a reset is played on in doubles.
#ifdef ZORVIK_KEPT_LEVELS
    static constexpr long long kKeptLevels = ZORVIK_KEPT_LEVELS;
#else
    static constexpr long long kKeptLevels = 1 << 15;
#endif

    // Makes the levels up to `lost`, and sets [levels, levels_end) to all
    // those kept.
    void keep_levels_up_to(long long lost, const Level*& levels, const Level*& levels_end);
    // The rest of a run from the point play has reached, in doubles.
    template <class Numbers>
    bool finish_in_doubles(Numbers& numbers, long long balance, long long last_balance, long long lost,
                           int type, int first, int second) const;
    // A run's state as Python holds it.
    StakingState<double> state_in_doubles(long long balance, long long last_balance, long long lost,
                                          int type) const {
        return {value_of(balance), value_of(last_balance), cents_.stakes_of(lost)[type],
                static_cast<BetType>(type), lost};
    }

    RunSettings<double> given_;
    CentLevels cents_;
    std::vector<Level> levels_;
};

// `condition ? if_true : if_false` worked out with masks, as compilers tend to
// branch on the plain form.
inline long long pick(bool condition, long long if_true, long long if_false) noexcept {
    return if_false ^ ((if_true ^ if_false) & -static_cast<long long>(condition));
}
template <class T>
const T* pick(bool condition, const T* if_true, const T* if_false) noexcept {
    const auto t = reinterpret_cast<std::uintptr_t>(if_true), f = reinterpret_cast<std::uintptr_t>(if_false);
    return reinterpret_cast<const T*>(f ^ ((t ^ f) & (std::uintptr_t{0} - condition)));
}

template <class Numbers>
bool CentRuns::play(Numbers& numbers) {
    const long long goal_cents = cents_.goal_cents();  // the least balance that has reached the goal
    long long balance = cents_.initial_cents();
    long long last_balance = balance;
    int type = static_cast<int>(BetType::even_bet);
    int first = 1, second = 2;

    // The level of the loss count, kept as a pointer into the levels.
    const Level* levels = levels_.data();
    const Level* levels_end = levels + levels_.size();
    const Level* at = levels;
    // One test, not two in a row: the end of a run is one branch to guess.
    auto may_go_on = [&] { return (balance >= at->least_balance[type]) & (balance < goal_cents); };
    // Makes sure the level of `lost` is kept (`at` follows the levels if they
    // move); false when that is past the table.
    auto kept = [&](long long lost) {
        if (lost < levels_end - levels) return true;
        if (lost >= kKeptLevels) return false;
        const long long now = at - levels;
        keep_levels_up_to(lost, levels, levels_end);
        at = levels + now;
        return true;
    };
    auto finish = [&] {
        return finish_in_doubles(numbers, balance, last_balance, at - levels, type, first, second);
    };

    // A unit that rounds to 0.00 or less has a first stake that no balance
    // may lay (see CentLevels::level): such a run is lost unless it starts at its goal.
    if (!may_go_on()) return balance >= goal_cents;
    try {
        for (;;) {
            if (type == static_cast<int>(BetType::even_bet)) {
                // Even-money spins, until one wins short of recovery. Half of them
                // win, which no processor can guess, so the outcome is worked in
                // by selection rather than a branch; and the stakes of the next
                // level and of the first are held ready, so that the next stake is
                // chosen among values already loaded.
                if (!kept(at - levels + 1)) return finish();
                const long long first_stake = levels->stake[0], first_pays = levels->even_pays();
                long long stake = at->stake[0], pays = at->even_pays();
                long long next_stake = at[1].stake[0], next_pays = at[1].even_pays();
                for (;;) {
                    balance -= stake;
                    const int won = kIsLow[numbers.next()];
                    const long long after_win = balance + pays;
                    const int recovered = won & static_cast<int>(after_win >= last_balance);
                    // One test, taken by few spins (a branch on `won` alone would
                    // be guessed wrong half the time).
                    if (won - recovered != 0) {
                        balance = after_win;
                        type = static_cast<int>(BetType::simple_columns);
                        break;
                    }
                    // Lost: one level up. Recovered: back to the first.
                    balance = pick(recovered, after_win, balance);
                    last_balance = pick(recovered, after_win, last_balance);
                    at = pick(recovered, levels, at + 1);
                    stake = pick(recovered, first_stake, next_stake);
                    pays = pick(recovered, first_pays, next_pays);
                    if (!may_go_on()) return balance >= goal_cents;
                    if (!kept(at - levels + 1)) return finish();
                    next_stake = at[1].stake[0];
                    next_pays = at[1].even_pays();
                }
            } else {
                balance -= at->stake[type];
                const int column = kColumnOf[numbers.next()];
                if (type == static_cast<int>(BetType::simple_columns)) {
                    if (column == first || column == second) {
                        balance += at->columns_pay();
                        type = static_cast<int>(BetType::double_columns);
                        if (column == second) std::swap(first, second);
                    } else {
                        type = static_cast<int>(BetType::even_bet);
                        ++at;
                    }
                } else if (column == first) {
                    balance += at->first_column_pays;
                    type = static_cast<int>(BetType::even_bet);
                    at = levels;
                } else if (column == second) {
                    balance += at->second_column_pays;
                } else {
                    type = static_cast<int>(BetType::even_bet);
                    ++at;
                }
                if (!kept(at - levels)) return finish();
            }
            if (!may_go_on()) break;
        }
    } catch (const DrawsHandedOver&) {
        // Every draw comes just after a stake has been taken.
        StakingState<double> s = state_in_doubles(balance, last_balance, at - levels, type);
        return finish_through_python(numbers.module(), s, cents_.bounds(), given_.base_unit, first, second);
    }
    return balance >= goal_cents;
}

template <class Numbers>
bool CentRuns::finish_in_doubles(Numbers& numbers, long long balance, long long last_balance, long long lost,
                                 int type, int first, int second) const {
    StakingState<double> s = state_in_doubles(balance, last_balance, lost, type);
    return play_on_natively(s, cents_.bounds(), given_.base_unit, numbers, first, second);
}

}  // namespace zorvik
