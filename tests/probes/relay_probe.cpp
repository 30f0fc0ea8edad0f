// A probe of runs played two at a time, for tests/test_analysis_relay.py.
//
//   relay_probe UNIT INITIAL GOAL MAX_LOSS LEVELS
//       plays one stream of wheel numbers run after run, then relayed from many
//       run starts and for many runs owed, on a graph that keeps LEVELS levels,
//       and prints how many relays it checked and how many of them did not give
//       the runs played in turn (their count, their wins, where they ended).
#include "rules/cent_levels.hpp"
#include "runs/relay.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
using namespace zorvik;

// Numbers at hand in a window; more only through next(), as a run between windows draws them.
struct Window {
    const unsigned char* next_;
    const unsigned char* end_;
    struct Span { const unsigned char* next; const unsigned char* end; };
    Span ready() const { return {next_, end_}; }
    void take_to(const unsigned char* next) { next_ = next; }
    int next() { ++end_; return *next_++; }
};

int main(int argc, char** argv) {
    const double unit = std::atof(argv[1]), initial = std::atof(argv[2]), goal = std::atof(argv[3]),
                 max_loss = std::atof(argv[4]);
    const long long levels = std::atoll(argv[5]);
    const CentLevels cents(unit, initial, goal, max_loss);
    CentGraph in_turn(cents, kCentSteps, 1 << 20), limited(cents, kCentSteps, levels),
        relayed(cents, kCentSteps, levels);
    std::mt19937 wheel(12345);
    std::vector<unsigned char> numbers(2000000);
    for (auto& n : numbers) n = static_cast<unsigned char>(wheel() % 37);
    const CentRunState fresh{cents.initial_cents(), cents.initial_cents(), 0, 0};

    // One run after another: where each ended, whether it reached the goal,
    // and whether it goes past the levels the relay's graph keeps.
    std::vector<long> ends;
    std::vector<int> reached, past;
    Window all{numbers.data(), numbers.data() + numbers.size()};
    while (ends.size() < 3000) {
        CentRunState run = fresh, short_of = fresh;
        Window again = all;
        past.push_back(play_cents(limited, short_of, again) == CentRunEnd::past_levels);
        play_cents(in_turn, run, all);
        ends.push_back(all.next_ - numbers.data());
        reached.push_back(cents.reached_goal(run.balance));
    }
    CentRelay relay;
    long checked = 0, wrong = 0;
    for (std::size_t first = 0; first + 1 < ends.size(); first += 3) {
        const long start = first == 0 ? 0 : ends[first - 1];
        for (long long owed : {1LL, 2LL, 7LL, 60LL, 400LL, 5000LL}) {
            // Windows of just the numbers a relay needs, or more for its second half to go on with.
            const long extra = owed % 2 == 0 ? 13 : 3000;
            Window window{numbers.data() + start, numbers.data() + start + CentRelay::kNumbers + extra};
            const CentRelay::Played played = relay.play(relayed, window, owed, fresh);
            const std::size_t done = first + static_cast<std::size_t>(played.runs);
            if (done >= ends.size()) continue;
            long wins = 0;
            bool ok = played.runs >= 0 && played.runs <= owed;
            for (std::size_t r = first; r < done && ok; ++r) {
                ok = past[r] == 0;
                wins += reached[r];
            }
            ok = ok && played.reached == wins;
            if (ok && played.between_runs)
                ok = window.next_ - numbers.data() == (done == first ? start : ends[done - 1]);
            else if (ok) {
                // The run under way, played on one spin at a time, ends where it should.
                CentRunState run = played.run;
                Window rest{window.next_, window.next_};
                const bool went_past = play_cents(relayed, run, rest) == CentRunEnd::past_levels;
                ok = went_past ? past[done] != 0
                          : rest.next_ - numbers.data() == ends[done] && cents.reached_goal(run.balance) == reached[done];
            }
            ++checked;
            wrong += !ok;
        }
    }
    std::printf("%ld %ld\n", checked, wrong);
}
