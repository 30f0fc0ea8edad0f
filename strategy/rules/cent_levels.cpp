#include "rules/cent_levels.hpp"

#include "rules/money.hpp"
#include "rules/round2.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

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
        throw std::range_error("amount out of the range of exact cents");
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

// A spin that ended as `outcome`.
class ProbeCroupier {
public:
    explicit ProbeCroupier(SpinOutcome outcome) noexcept : outcome_(outcome) {}

    bool wins_even() const noexcept { return outcome_ != SpinOutcome::lost; }
    bool wins_columns() const noexcept { return lies_in_first() || lies_in_second(); }
    bool lies_in_first() const noexcept { return outcome_ == SpinOutcome::won_first; }
    bool lies_in_second() const noexcept { return outcome_ == SpinOutcome::won_second; }
    void enter_columns() noexcept {}
    void swap_columns() noexcept {}
    void on_reset() noexcept {}
    void on_scan_due() noexcept {}
    void on_repeat() noexcept {}

private:
    SpinOutcome outcome_;
};
static_assert(Croupier<ProbeCroupier>);

// One spin settled from a balance of nothing, with a last balance no win can
// recover: the balance afterwards is what the spin paid.
StakingState<double> settled(BetType type, long long lost, double stake, SpinOutcome outcome, double base_unit,
                             const std::array<Transition, kSettleCases>& moves) {
    StakingState<double> s{0.0, std::numeric_limits<double>::infinity(), stake, type, lost};
    ProbeCroupier croupier(outcome);
    settle(DoubleMoney{}, s, base_unit, croupier, moves);
    return s;
}

}  // namespace

CentLevels::CentLevels(double base_unit, double initial_balance, double goal, double max_loss,
                       const std::array<Transition, kSettleCases>& moves)
    : base_unit_(base_unit), moves_(&moves) {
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

std::array<double, kBetTypes> CentLevels::stakes_of(long long lost) const {
    const double unit = base_unit_;
    const auto& moves = *moves_;
    // The even-money stake after `lost` losses: after a reset for none.
    const double even = lost == 0
        ? settled(BetType::double_columns, 0, 0.0, SpinOutcome::won_first, unit, moves).bet_amount
        : settled(BetType::even_bet, lost - 1, 0.0, SpinOutcome::lost, unit, moves).bet_amount;
    // Columns are entered from an even-money win, double columns from a
    // simple-columns win.
    const double simple = settled(BetType::even_bet, lost, even, SpinOutcome::won, unit, moves).bet_amount;
    const double twice = settled(BetType::simple_columns, lost, simple, SpinOutcome::won_first, unit, moves).bet_amount;
    return {even, simple, twice};
}

CentLevel CentLevels::level(long long lost) const {
    const std::array<double, kBetTypes> stakes = stakes_of(lost);
    CentLevel level{};
    for (int type = 0; type < kBetTypes; ++type) {
        level.stake[type] = cents_of(stakes[type]);
        // Only a stake of no cents leaves the balance where it was (a unit
        // that rounds to 0.00 or less gives only such stakes, and a negative
        // one would "win" by losing): such a run would never reach a bound,
        // and is lost. Asking for a balance no run can have ends it there, as
        // lost unless the goal is reached, which it cannot be while the run
        // goes on.
        level.least_balance[type] = level.stake[type] > 0 ? least_allowed_balance(stakes[type]) : kNoBalance;
    }
    for (int c = 0; c < kSettleCases; ++c) {
        const Transition& t = (*moves_)[c];
        level.pays[c] = cents_of(credit_on(DoubleMoney{}, t.credit, stakes[static_cast<int>(t.from)]));
    }
    return level;
}

}  // namespace zorvik
