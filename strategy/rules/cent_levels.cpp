#include "rules/cent_levels.hpp"

#include "frame/ref.hpp"
#include "rules/money.hpp"
#include "rules/round2.hpp"

#include <cmath>
#include <limits>

namespace zorvik {
namespace {

// Amounts of a run stay below 2^40 in magnitude; see cent_levels.hpp.
constexpr long long kCentsLimit = 109951162777600LL;  // 2^40 * 100

// More cents than any balance can hold.
constexpr long long kNoBalance = kCentsLimit;

// The cents of a float that is round(x, 2) of something.
long long cents_of(double rounded) {
    const double cents = nearest_integer(rounded * 100.0);
    if (!(std::fabs(cents) < static_cast<double>(kCentsLimit))) {
        // Only reached if a run broke the range these levels are made for.
        PyErr_SetString(PyExc_SystemError, "amount out of the range of exact cents");
        throw PyError{};
    }
    return static_cast<long long>(cents);
}

// The least cents whose balance passes `passes`, a test that every balance
// above a passing one passes too; `near` is within a few cents of it.
template <class Test>
long long least_passing(long long near, Test passes) {
    while (passes(value_of(near - 1))) --near;
    while (!passes(value_of(near))) ++near;
    return near;
}

// The outcome of a spin, as far as the progression looks at it.
enum class Outcome { lost, even_money_won, first_column_won, second_column_won };

class ProbeTable {
public:
    explicit ProbeTable(Outcome outcome) noexcept : outcome_(outcome) {}

    bool wins_even() const noexcept { return outcome_ == Outcome::even_money_won; }
    bool wins_columns() const noexcept { return lies_in_first() || lies_in_second(); }
    bool lies_in_first() const noexcept { return outcome_ == Outcome::first_column_won; }
    bool lies_in_second() const noexcept { return outcome_ == Outcome::second_column_won; }
    void enter_columns() noexcept {}
    void swap_columns() noexcept {}
    void on_reset() noexcept {}
    void on_scan_due() noexcept {}
    void on_repeat() noexcept {}

private:
    Outcome outcome_;
};

// One spin settled from a balance of nothing, with a last balance no win can
// recover: the balance afterwards is what the spin paid.
StakingState<double> settled(BetType type, long long lost, double stake, Outcome outcome, double base_unit) {
    StakingState<double> s{0.0, std::numeric_limits<double>::infinity(), stake, type, lost};
    ProbeTable table(outcome);
    settle(DoubleMoney{}, s, base_unit, table);
    return s;
}

}  // namespace

CentLevels::CentLevels(double base_unit, double initial_balance, double goal, double max_loss)
    : base_unit_(base_unit) {
    const DoubleMoney a;
    bounds_ = {a.round2(initial_balance), a.round2(goal), a.round2(max_loss)};
    initial_cents_ = cents_of(bounds_.initial_balance);
    goal_cents_ = least_passing(initial_cents_ + cents_of(bounds_.goal), [&](double balance) {
        const StakingState<double> s{balance, balance, 0.0};
        return !goal_not_reached(a, s, bounds_);
    });
}

long long CentLevels::least_allowed_balance(double stake) const {
    const long long near = initial_cents_ - cents_of(bounds_.max_loss) + cents_of(stake);
    return least_passing(near, [&](double balance) {
        const StakingState<double> s{balance, balance, stake};
        return stake_is_allowed(DoubleMoney{}, s, bounds_);
    });
}

std::array<double, 3> CentLevels::stakes_of(long long lost) const {
    const double unit = base_unit_;
    // The even-money stake after `lost` losses: after a reset for none.
    const double even = lost == 0
        ? settled(BetType::double_columns, 0, 0.0, Outcome::first_column_won, unit).bet_amount
        : settled(BetType::even_bet, lost - 1, 0.0, Outcome::lost, unit).bet_amount;
    // Columns are entered from an even-money win, double columns from a
    // simple-columns win.
    const double simple = settled(BetType::even_bet, lost, even, Outcome::even_money_won, unit).bet_amount;
    const double twice = settled(BetType::simple_columns, lost, simple, Outcome::first_column_won, unit).bet_amount;
    return {even, simple, twice};
}

CentLevel CentLevels::level(long long lost) const {
    const std::array<double, 3> stakes = stakes_of(lost);
    CentLevel level{};
    for (int type = 0; type < 3; ++type) {
        level.stake[type] = cents_of(stakes[type]);
        // Only a stake of no cents leaves the balance where it was (a unit
        // that rounds to 0.00 or less gives only such stakes, and a negative
        // one would "win" by losing): such a run would never reach a bound,
        // and is lost. Asking for a balance no run can have ends it there, as
        // lost unless the goal is reached, which it cannot be while the run
        // goes on.
        level.least_balance[type] = level.stake[type] > 0 ? least_allowed_balance(stakes[type]) : kNoBalance;
    }
    const double twice = stakes[static_cast<int>(BetType::double_columns)];
    const double unit = base_unit_;
    level.first_column_pays =
        cents_of(settled(BetType::double_columns, lost, twice, Outcome::first_column_won, unit).balance);
    level.second_column_pays =
        cents_of(settled(BetType::double_columns, lost, twice, Outcome::second_column_won, unit).balance);
    return level;
}

}  // namespace zorvik
