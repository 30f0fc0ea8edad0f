// The staking progression: one definition shared by the live session and the
// simulator, over any money arithmetic.
//
// `Arith` supplies the money type and Python's operations on it:
//   using Money = ...;
//   Money constant(int) const;             // a literal such as 2 or 3
//   Money count(long long) const;          // the loss count as a number
//   Money add(a, b), sub(a, b), mul(a, b), div(a, b) const;   // + - * /
//   Money round2(x) const;                 // round(x, 2)
//   bool ge(a, b), lt(a, b) const;         // >=, <
//
// `Table` answers for the spin just drawn and takes the side effects that
// differ between live play and simulation:
//   bool wins_even(); bool wins_columns();        // membership of the result
//   bool lies_in_first(); bool lies_in_second();  // get_column(result) == column_1 / column_2
//   void enter_columns();   // even-money win short of recovery: pick the two columns
//   void swap_columns();    // make column_1 the column that has just won
//   void on_reset();        // recovery or heavy-column win: progression back to one unit
//   void on_scan_due();     // the loss count reached a multiple of three
//   void on_repeat();       // light-column win: lay the same bet again
#pragma once

namespace zorvik {

enum class BetType { even_bet, simple_columns, double_columns };

inline const char* bet_type_name(BetType type) {
    switch (type) {
        case BetType::even_bet: return "even bet";
        case BetType::simple_columns: return "simple columns";
        default: return "double columns";
    }
}

template <class Money>
struct StakingState {
    Money balance;
    Money last_balance;
    Money bet_amount;
    BetType bet_type = BetType::even_bet;
    long long lost_on_even = 0;
};

// The rounded money settings a run is bounded by.
template <class Money>
struct Bounds {
    Money initial_balance;
    Money goal;
    Money max_loss;
};

// The two bound tests made before every stake: the next stake keeps the
// balance at or above the loss limit, and the goal is not reached yet.
template <class Arith>
bool stake_is_allowed(const Arith& a, const StakingState<typename Arith::Money>& s,
                      const Bounds<typename Arith::Money>& b) {
    return a.ge(s.balance, a.add(a.sub(b.initial_balance, b.max_loss), a.round2(s.bet_amount)));
}
template <class Arith>
bool goal_not_reached(const Arith& a, const StakingState<typename Arith::Money>& s,
                      const Bounds<typename Arith::Money>& b) {
    return a.lt(s.balance, a.add(b.initial_balance, b.goal));
}

// The table limit's test: half the stake, rounded, is at most the limit.
template <class Arith>
bool half_stake_within(const Arith& a, const typename Arith::Money& stake,
                       const typename Arith::Money& limit) {
    return a.le(a.round2(a.div(stake, a.constant(2))), limit);
}

// balance <- round(balance - round(bet_amount, 2), 2)
template <class Arith>
void take_stake(const Arith& a, StakingState<typename Arith::Money>& s) {
    s.balance = a.round2(a.sub(s.balance, a.round2(s.bet_amount)));
}

// Settles the spin just drawn; `s.bet_amount` is still the stake of that spin.
template <class Arith, class Table>
void settle(const Arith& a, StakingState<typename Arith::Money>& s,
            const typename Arith::Money& base_unit, Table& table) {
    using Money = typename Arith::Money;
    const Money stake = s.bet_amount;
    auto credit = [&](const Money& payout) { s.balance = a.round2(a.add(s.balance, payout)); };
    auto raise_loss_count = [&] {
        s.lost_on_even += 1;
        s.bet_amount = a.round2(a.mul(a.count(s.lost_on_even + 1), base_unit));
        if (s.lost_on_even % 3 == 0) table.on_scan_due();
    };
    auto reset = [&] {
        s.bet_type = BetType::even_bet;
        s.lost_on_even = 0;
        table.on_reset();
        s.bet_amount = a.round2(base_unit);
    };
    auto doubled = [&] { return a.round2(a.mul(a.constant(2), stake)); };
    auto one_and_a_half = [&] { return a.round2(a.div(a.mul(a.constant(3), stake), a.constant(2))); };

    switch (s.bet_type) {
        case BetType::even_bet:
            if (!table.wins_even()) {  // E3
                raise_loss_count();
            } else {
                credit(doubled());
                if (a.ge(s.balance, a.round2(s.last_balance))) {  // E1: recovered
                    s.last_balance = a.round2(s.balance);
                    reset();
                } else {  // E2
                    s.bet_type = BetType::simple_columns;
                    s.bet_amount = doubled();
                    table.enter_columns();
                }
            }
            break;
        case BetType::simple_columns:
            if (!table.wins_columns()) {  // S2
                s.bet_type = BetType::even_bet;
                raise_loss_count();
            } else {  // S1
                credit(one_and_a_half());
                s.bet_type = BetType::double_columns;
                s.bet_amount = one_and_a_half();
                if (table.lies_in_second()) table.swap_columns();
            }
            break;
        case BetType::double_columns:
            if (!table.wins_columns()) {  // D4
                s.bet_type = BetType::even_bet;
                raise_loss_count();
            } else if (table.lies_in_first()) {  // D1
                credit(a.round2(a.mul(a.constant(3), a.div(a.mul(a.constant(2), stake), a.constant(3)))));
                reset();
            } else if (table.lies_in_second()) {  // D2
                credit(a.round2(a.mul(a.constant(3), a.div(stake, a.constant(3)))));
                table.on_repeat();
            }  // D3: in the winning numbers but in neither column: nothing
            break;
    }
}

}  // namespace zorvik
