"""Runs played two at a time (strategy/analysis/relay.hpp) give exactly the runs
played one after another: the same count, the same wins, the same end.

A compiled probe plays one stream of wheel numbers both ways, from many run
starts and for many runs owed, with a graph that keeps all levels or only a
few (so that either half meets a run it cannot play on); through the module,
whole estimates and their generator state are the pure-Python model's for
settings whose halves meet and settings whose runs are too long for a relay.
"""

import random
import subprocess

import pytest

import python_model as model
from compiled_probe import STRATEGY, build_probe
from python_model import from_seed

PROBE = r"""
#include "analysis/relay.hpp"
#include "rules/cent_levels.hpp"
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
"""


# The step in assembly, and in the plain C++ that other compilers build.
@pytest.fixture(scope="module", params=["assembly", "plain C++"])
def relay_probe(request, tmp_path_factory):
    source = PROBE if request.param == "assembly" else "#define ZORVIK_CMOV_ASM 0\n" + PROBE
    return build_probe(tmp_path_factory.mktemp("relay"), source, STRATEGY / "rules" / "cent_levels.cpp")


# Settings whose halves mostly meet, and ones whose runs are long; all levels
# kept, or so few that runs (the true one or the second half's) go past them.
@pytest.mark.parametrize("levels", [1 << 15, 5])
@pytest.mark.parametrize("settings", [(1, 100, 10, 50), (2, 100, 5, 50), (1, 50, 3, 20), (0.5, 200, 50, 100)])
def test_relayed_runs_are_the_runs_in_turn(relay_probe, settings, levels):
    out = subprocess.run([str(relay_probe), *map(str, settings), str(levels)], capture_output=True, text=True,
                         check=True).stdout.split()
    checked, wrong = map(int, out)
    assert checked > 100 and wrong == 0


# Short runs (relayed, the first call measuring their length, the later ones
# knowing it), and long ones (never relayed).
@pytest.mark.parametrize("settings", [(1, 100, 10, 50), (2, 100, 5, 50), (1, 50, 3, 20), (1, 100, 1, 50),
                                      (0.5, 200, 50, 100)])
def test_estimates_and_generator_as_python_leaves_them(zorvik, settings):
    args = (*settings, None, True)
    for seed in (1, 2, 3):
        assert from_seed(seed, zorvik.Zorvik_Percentage, *args) == from_seed(seed, model.Zorvik_Percentage, *args)


def first_runs_through_python(namespace, monkeypatch, runs):
    """Replaces `namespace`'s simulator by a Python function that calls the
    original and puts it back after `runs` calls; returns the calls seen."""
    calls = []
    original = namespace.Zorvik_Simulator

    def simulator(*settings):
        calls.append(settings)
        if len(calls) == runs:
            monkeypatch.setattr(namespace, "Zorvik_Simulator", original)
        return original(*settings)

    monkeypatch.setattr(namespace, "Zorvik_Simulator", simulator)
    return calls


def test_a_batch_after_runs_through_python_ends_where_python_does(zorvik, monkeypatch):
    # The first runs through a replaced simulator, the last 300 as a native
    # batch that ends within a relay.
    args = (1, 100, 10, 50, None, True)
    zorvik.Zorvik_Percentage(*args)  # the length of its runs known
    calls = first_runs_through_python(zorvik, monkeypatch, 700)
    model_calls = first_runs_through_python(model, monkeypatch, 700)
    assert from_seed(6, zorvik.Zorvik_Percentage, *args) == from_seed(6, model.Zorvik_Percentage, *args)
    assert len(calls) == len(model_calls) == 700
