// A probe of the progression's one list of moves and the engines that read
// it, for tests/test_progression_moves.py.
//
//   moves_probe settle TYPE OUTCOME LOST STAKE BALANCE LAST UNIT
//       settles one spin of bet type TYPE that ended as OUTCOME (a SpinOutcome)
//       with `settle` on doubles, its stake already taken, and prints the state
//       and what the croupier was told afterwards;
//   moves_probe runs CHANGE UNIT INITIAL GOAL MAX_LOSS SEED RUNS
//       plays RUNS runs from one stream of wheel numbers twice, in doubles through
//       `settle` and in cents through the cent graph, with the moves changed as
//       CHANGE says ("none" keeps it), and prints for each how many reached the
//       goal and how many spins were drawn;
//   moves_probe chain CHANGE UNIT INITIAL GOAL MAX_LOSS
//       solves the exact chain with the moves changed as CHANGE says and prints
//       the probability that a run reaches the goal and its expected bets, or
//       why the chain refuses the moves.
#include "exact/chain.hpp"
#include "rules/money.hpp"
#include "rules/moves.hpp"
#include "rules/progression.hpp"
#include "runs/cent_graph.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

using Moves = std::array<Transition, kSettleCases>;

Transition& row(Moves& moves, SettleCase c) { return moves[static_cast<int>(c)]; }

// The moves with one of them changed.
Moves changed(const char* change) {
    Moves moves = kTransitions;
    if (std::strcmp(change, "none") == 0) return moves;
    if (std::strcmp(change, "double_loss_resets") == 0) {  // D4 back to one unit
        Transition& d4 = row(moves, SettleCase::D4);
        d4.losses = LossCount::cleared;
        d4.stake = NextStake::one_unit;
    } else if (std::strcmp(change, "no_swap") == 0) {  // S1 keeps the columns' order
        row(moves, SettleCase::S1).winner_first = false;
    } else if (std::strcmp(change, "every_even_win_recovers") == 0) {  // E2 never taken
        row(moves, SettleCase::E1).needs_recovery = false;
    } else if (std::strcmp(change, "light_win_resets") == 0) {  // D2 as D1, on the D2 return
        Transition& d2 = row(moves, SettleCase::D2);
        d2 = row(moves, SettleCase::D1);
        d2.credit = Credit::second_column;
    } else if (std::strcmp(change, "column_win_back_to_even") == 0) {  // S1 back to the even-money bet
        row(moves, SettleCase::S1).to = BetType::even_bet;
    } else {
        std::fprintf(stderr, "unknown change %s\n", change);
        std::exit(2);
    }
    return moves;
}

// A croupier that answers as a spin of `outcome` and records what it was told.
struct RecordingCroupier {
    SpinOutcome outcome;
    std::string calls;
    bool wins_even() { return outcome != SpinOutcome::lost; }
    bool wins_columns() { return outcome != SpinOutcome::lost; }
    bool lies_in_first() { return outcome == SpinOutcome::won_first; }
    bool lies_in_second() { return outcome == SpinOutcome::won_second; }
    void enter_columns() { calls += " enter_columns"; }
    void swap_columns() { calls += " swap_columns"; }
    void on_reset() { calls += " reset"; }
    void on_scan_due() { calls += " scan"; }
    void on_repeat() { calls += " repeat"; }
};
static_assert(Croupier<RecordingCroupier>);

int settle_one(char** argv) {
    StakingState<double> s{std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[3]),
                           static_cast<BetType>(std::atoi(argv[0])), std::atoll(argv[2])};
    RecordingCroupier croupier{static_cast<SpinOutcome>(std::atoi(argv[1])), ""};
    settle(DoubleMoney{}, s, std::atof(argv[6]), croupier);
    std::printf("%.17g %.17g %d %lld %.17g%s\n", s.balance, s.last_balance, static_cast<int>(s.bet_type),
                s.lost_on_even, s.bet_amount, croupier.calls.c_str());
    return 0;
}

// randint(0, 36) by rejection of six-bit draws, as the simulator draws them.
class Wheel {
public:
    explicit Wheel(unsigned seed) : mt_(seed) {}
    int next() {
        ++drawn;
        for (;;) {
            const unsigned r = static_cast<unsigned>(mt_()) >> 26;
            if (r < 37) return static_cast<int>(r);
        }
    }
    long long drawn = 0;

private:
    std::mt19937 mt_;
};

// The simulator's croupier for runs in doubles: "low" and columns 1 and 2.
class DoubleCroupier {
public:
    DoubleCroupier(Wheel& wheel) : wheel_(wheel) {}
    void spin() {
        number_ = wheel_.next();
        column_ = column_of(number_);
    }
    bool wins_even() const { return is_low(number_); }
    bool wins_columns() const { return column_ == first_ || column_ == second_; }
    bool lies_in_first() const { return column_ == first_; }
    bool lies_in_second() const { return column_ == second_; }
    void enter_columns() {}
    void swap_columns() { std::swap(first_, second_); }
    void on_reset() {}
    void on_scan_due() {}
    void on_repeat() {}

private:
    Wheel& wheel_;
    int number_ = 0, column_ = 0, first_ = 1, second_ = 2;
};
static_assert(Croupier<DoubleCroupier>);

int play_runs(char** argv) {
    const Moves moves = changed(argv[0]);
    const double unit = std::atof(argv[1]), initial = std::atof(argv[2]), goal = std::atof(argv[3]),
                 max_loss = std::atof(argv[4]);
    const unsigned seed = static_cast<unsigned>(std::atol(argv[5]));
    const long long runs = std::atoll(argv[6]);
    const DoubleMoney a;

    Wheel in_doubles(seed);
    long long reached = 0;
    for (long long r = 0; r < runs; ++r) {
        const Bounds<double> b{a.round2(initial), a.round2(goal), a.round2(max_loss)};
        StakingState<double> s{b.initial_balance, b.initial_balance, a.round2(unit)};
        DoubleCroupier croupier(in_doubles);
        while (keeps_playing(a, s, b)) {
            take_stake(a, s);
            croupier.spin();
            settle(a, s, unit, croupier, moves);
        }
        reached += goal_reached(a, s.balance, b);
    }
    std::printf("doubles %lld %lld\n", reached, in_doubles.drawn);

    const CentLevels cents(unit, initial, goal, max_loss, moves);
    const CentSteps steps = make_cent_steps(moves);
    CentGraph graph(cents, steps, 1 << 20);
    Wheel in_cents(seed);
    reached = 0;
    for (long long r = 0; r < runs; ++r) {
        CentRunState run{cents.initial_cents(), cents.initial_cents(), 0, 0};
        play_cents(graph, run, in_cents);
        reached += cents.reached_goal(run.balance);
    }
    std::printf("cents %lld %lld\n", reached, in_cents.drawn);
    return 0;
}

int solve_exactly(char** argv) {
    ChainSettings s{};
    s.base_unit = std::atof(argv[1]);
    s.initial_balance = std::atof(argv[2]);
    s.goal = std::atof(argv[3]);
    s.max_loss = std::atof(argv[4]);
    s.max_states = 50000000;
    s.memory_budget = 4e9;
    s.tolerance = 1e-12;
    s.moves = changed(argv[0]);
    try {
        const ChainOutcome o = solve_chain(s, [](long, long long) {});
        std::printf("%.17g %.17g\n", o.endings[static_cast<int>(Ending::won)], o.expected_bets);
    } catch (const std::invalid_argument& e) {
        std::printf("refused: %s\n", e.what());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 9 && std::strcmp(argv[1], "settle") == 0) return settle_one(argv + 2);
    if (argc == 9 && std::strcmp(argv[1], "runs") == 0) return play_runs(argv + 2);
    if (argc == 7 && std::strcmp(argv[1], "chain") == 0) return solve_exactly(argv + 2);
    std::fprintf(stderr, "usage: moves_probe settle|runs|chain ...\n");
    return 2;
}
