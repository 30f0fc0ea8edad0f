// Zorvik_Simulator: one run of the staking progression against random spins.
//
// Three ways to play the same run, all giving Python's answer and leaving the
// generator where Python would:
//  - native: plain numbers in doubles (kept in cents where that is exact),
//    columns and draws in C++;
//  - doubles with Python calls: when `random`, `get_winning_columns` or
//    `get_column` has been replaced, those are called as Python would;
//  - Python numbers: for anything doubles cannot follow exactly.
#include "analysis/analysis.hpp"
#include "analysis/python_croupier.hpp"
#include "frame/checkpoint.hpp"
#include "frame/guards.hpp"
#include "frame/money.hpp"
#include "frame/namespace.hpp"
#include "module/functions.hpp"
#include "rules/money.hpp"
#include "runs/cent_runs.hpp"
#include "runs/run.hpp"

#include <cmath>
#include <initializer_list>

namespace zorvik {

static const char* const zorvik_simulator_parameters[] = {"base_unit", "initial_balance", "goal", "max_loss"};
const Signature<4> zorvik_simulator_signature{"Zorvik_Simulator", zorvik_simulator_parameters};

namespace {

// Doubles follow Python's int arithmetic exactly while every int involved stays
// below 2**53. Settings within 2**48 keep every stake, payout and balance of a
// run several times below that (stakes never pass goal + max_loss by more than
// a unit, payouts are at most three stakes).
constexpr double kIntLimit = 281474976710656.0;  // 2**48

// A single run holds the generator's state natively once it has drawn this
// many numbers one call at a time, so that a run this long is likely to go on
// long enough to repay a state round trip (the price of hundreds of calls).
// A lower threshold slows the single runs of middling length more than it
// speeds the longest.
constexpr long long kHoldAfter = 1536;

// Runs a batch plays before it judges their mean length by its own.
constexpr long long kRunsToMeasure = 32;

bool plain_number(PyObject* x, double& value, bool& is_int) {
    if (PyFloat_CheckExact(x)) {
        value = PyFloat_AS_DOUBLE(x);
        is_int = false;
        return true;
    }
    if (PyLong_CheckExact(x)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (overflow != 0 || n > static_cast<long long>(kIntLimit) || n < -static_cast<long long>(kIntLimit))
            return false;
        value = static_cast<double>(n);
        is_int = true;
        return true;
    }
    return false;
}

// The settings as doubles, when doubles give exactly Python's run.
std::optional<RunSettings<double>> as_doubles(PyObject* const* settings) {
    double v[4];
    bool is_int[4];
    for (int i = 0; i < 4; ++i)
        if (!plain_number(settings[i], v[i], is_int[i])) return std::nullopt;
    // An int unit keeps stakes and (with an int balance) the balance ints,
    // which then grow as far as float settings let them: keep those small too.
    if (is_int[0])
        for (double x : v)
            if (!(std::fabs(x) <= kIntLimit)) return std::nullopt;
    return RunSettings<double>{v[0], v[1], v[2], v[3]};
}

bool fits_cents(const RunSettings<double>& s) {
    for (double x : {s.base_unit, s.initial_balance, s.goal, s.max_loss})
        if (!(std::fabs(x) <= CentRuns::kSettingLimit)) return false;
    return true;
}

// Up to `runs` runs in a row on native draws; a batch stops early when a check
// point finds that later runs may no longer be played natively. Where runs
// are short, the numbers at hand between two runs are played two runs at a
// time (runs/relay.hpp).
// The mean spins of a run, as far as the batch or earlier ones have told.
double mean_spins(const BatchCount& count, const CentRuns& cent_runs, const NumberStream& numbers) {
    return count.runs >= kRunsToMeasure ? static_cast<double>(numbers.drawn()) / static_cast<double>(count.runs)
                                        : cent_runs.mean_spins();
}

// About the numbers the rest of a batch draws: no fewer than a relay plays
// over where one may pay, so that windows are not cut below one.
long long numbers_to_come(const BatchCount& count, long long runs, const CentRuns& cent_runs,
                          const NumberStream& numbers) {
    const double expected = static_cast<double>(runs - count.runs) * mean_spins(count, cent_runs, numbers);
    if (!(expected < 1e15)) return 1000000000000000LL;
    const long long wanted = static_cast<long long>(expected);
    return wanted >= CentRelay::kNumbers / 2 && wanted < CentRelay::kNumbers + 360 ? CentRelay::kNumbers + 360 : wanted;
}

BatchCount play_batch(CentRuns& cent_runs, WheelDraws& draws, long long runs) {
    NumberStream numbers(draws);
    BatchCount count;
    CentRunState run = cent_runs.fresh_run();
    bool between_runs = true;
    while (count.runs < runs) {
        if (between_runs) {
            const NumberSpan at_hand = numbers.ready();
            if (CentRelay::pays(at_hand.end - at_hand.next, mean_spins(count, cent_runs, numbers),
                                runs - count.runs)) {
                const CentRelay::Played played = cent_runs.relay(numbers, runs - count.runs);
                count.runs += played.runs;
                count.reached += played.reached;
                if (count.runs == runs) break;
                run = played.run;
                between_runs = played.between_runs;
            }
        }
        draws.expect(numbers_to_come(count, runs, cent_runs, numbers));
        count.reached += play_natively_or_through_python(draws.module(), [&] { return cent_runs.play(numbers, run); });
        ++count.runs;
        run = cent_runs.fresh_run();
        between_runs = true;
        if (!draws.more_runs()) break;
    }
    cent_runs.note_batch(count.runs, numbers.drawn());
    return count;
}

// The same in cents. The levels and graph of the settings played last are
// kept: they depend on nothing but them, and making them costs more than a
// short run, so a loop of single runs (or of whole estimates) with the same
// settings makes them once. A signal handler may run an estimate in the middle
// of a batch; that one gets runs of its own, as the batch is still using the
// kept ones.
BatchCount play_in_cents(const RunSettings<double>& s, WheelDraws& draws, long long runs) {
    static std::optional<CentRuns> kept;
    static bool kept_in_use = false;
    if (kept_in_use) {
        CentRuns own(s);
        return play_batch(own, draws, runs);
    }
    if (!kept || !kept->made_for(s)) kept.emplace(s);
    const InUse using_kept(kept_in_use);
    return play_batch(*kept, draws, runs);
}

// The same in doubles, for larger amounts. Each run is one function with
// everything inlined, so that the run's state lives in registers.
ZORVIK_INLINE_ALL_CALLS BatchCount play_in_doubles(const RunSettings<double>& s, WheelDraws& draws,
                                                   long long runs) {
    NumberStream numbers(draws);
    BatchCount count;
    while (count.runs < runs) {
        RunStart<DoubleMoney> start = start_run(DoubleMoney{}, s);
        count.reached += start.decided ? *start.decided : play_natively_or_through_python(draws.module(), [&] {
            return play_on_natively(RunInDoubles{start.state, start.bounds, s.base_unit}, numbers);
        });
        ++count.runs;
        if (!draws.more_runs()) break;
    }
    return count;
}

BatchCount play_natively(const RunSettings<double>& s, WheelDraws& draws, long long runs) {
    return fits_cents(s) ? play_in_cents(s, draws, runs) : play_in_doubles(s, draws, runs);
}

RunSettings<Ref> as_objects(PyObject* const* settings) {
    return {Ref::borrow(settings[0]), Ref::borrow(settings[1]), Ref::borrow(settings[2]),
            Ref::borrow(settings[3])};
}

bool columns_are_native(PyObject* module) {
    return still_original(module, "get_winning_columns") && still_original(module, "get_column");
}

// The generator, when the whole run may be played natively.
Ref native_generator(PyObject* module) {
    if (!columns_are_native(module)) return Ref();
    return standard_generator(module);
}

// Zorvik_Percentage looks the simulator up for every run.
bool simulator_is_original(PyObject* module) { return still_original(module, "Zorvik_Simulator"); }

PyObject* answer(bool reached) {
    static PyObject* const yes = interned("yes");
    static PyObject* const no = interned("no");
    return reached ? yes : no;
}

}  // namespace

bool simulate(PyObject* module, PyObject* const* settings) {
    const auto doubles = as_doubles(settings);
    if (doubles) {
        if (Ref generator = native_generator(module)) {
            const NativeGround ground{module, native_generator, nullptr};
            WheelDraws draws(std::move(generator), kHoldAfter, ground);
            const bool reached = play_natively(*doubles, draws, 1).reached != 0;
            draws.release();
            return reached;
        }
        PythonCroupier croupier(module);
        return run_reaches_goal(DoubleMoney{}, *doubles, croupier);
    }
    PythonCroupier croupier(module);
    return run_reaches_goal(PyMoney{}, as_objects(settings), croupier);
}

std::optional<BatchCount> simulate_natively(PyObject* module, PyObject* const* settings, long long runs) {
    const auto doubles = as_doubles(settings);
    if (!doubles) return std::nullopt;
    Ref generator = native_generator(module);
    if (!generator) return std::nullopt;
    const NativeGround ground{module, native_generator, simulator_is_original};
    WheelDraws draws(std::move(generator), 0, ground, HeldTwister::kMostBlocks);
    const BatchCount count = play_natively(*doubles, draws, runs);
    draws.release();
    return count;
}

Ref zorvik_simulator(PyObject* module, PyObject* const* args) {
    CheckPoints::begin_call();
    return Ref::borrow(answer(simulate(module, args)));
}

}  // namespace zorvik
