#include "exact/bets_distribution.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zorvik::exact {
namespace {

// Spins between two sums of the mass left in a block.
constexpr std::size_t kRecount = 64;
// Spins between two hand-overs of what a block sends on (a block plays
// about this far behind the blocks it comes from).
constexpr std::size_t kHandOn = 64;
// Blocks handed over and not yet taken by a worker, per worker: beyond, the
// caller waits (what waits holds memory).
constexpr std::size_t kQueuedPerWorker = 2;
// The workers start once the caller has played this many state updates
// itself (a few milliseconds): a short push is done before threads would pay.
constexpr long long kWorkBeforeWorkers = 2'000'000;
// The most workers by default: with the caller's, the most threads that a
// solve takes unless asked for more (zorvik_host.exact.PAYING_THREADS).
constexpr std::size_t kMostWorkers = 10;

struct Cancelled {};

void add_at(std::vector<double>& series, std::size_t at, double q) {
    if (series.size() <= at) series.resize(at + 1, 0.0);
    series[at] += q;
}

}  // namespace

struct BetsDistribution::Task {
    // The moves into one buffer: the block's rows, then its exits, then the
    // endings. Each row has a win and a loss; a light-column win stays on
    // the row itself (the only move of that kind, see BlockBuilder::order),
    // which other bet types do with probability nought. Kept apart and
    // small, so that a spin reads little besides the mass.
    std::size_t n = 0, exits = 0;
    int entry = 0;
    long long states_after = 0;  // the chain's states up to this block
    struct Moves {
        int win, loss;
    };
    std::vector<Moves> to;  // by row
    struct Run {  // rows of one bet type in a row (the rows are ordered by loss count and bet type)
        std::size_t begin, end;
        int type;
    };
    std::vector<Run> runs;
    std::vector<std::shared_ptr<Channel>> in;   // from the blocks below, in their order
    std::vector<std::shared_ptr<Channel>> out;  // by exit
    // Under the lock once handed over:
    bool finished = false;
    std::vector<double> ended;  // what ends after each number of spins
    double dropped = 0.0;
    Holding holding;  // its moves, on the chain's ledger

    // What its buffers take while it plays.
    std::size_t play_bytes() const { return 2 * (n + exits + 1) * sizeof(double); }
};

BetsDistribution::BetsDistribution(double tolerance, double work_limit, std::size_t workers, MemoryLedger& ledger)
    : tolerance_(tolerance), work_limit_(work_limit), ledger_(ledger), workers_(workers) {}

BetsDistribution::~BetsDistribution() { threads_.stop(mutex_, changed_, cancelled_); }

std::size_t BetsDistribution::workers_for(int threads) {
    if (threads > 0) return static_cast<std::size_t>(threads) - 1;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min<std::size_t>(cores > 1 ? cores - 1 : 0, kMostWorkers);
}

void BetsDistribution::ended_at_once() { bets_ = {1.0}; }

void BetsDistribution::play(const Block& block, long long states_after, const Work& poll) {
    auto task = std::make_shared<Task>();
    Task& t = *task;
    t.states_after = states_after;
    t.n = block.rows.size();
    t.exits = block.exits.size();
    t.entry = block.entry;
    const int ends = static_cast<int>(t.n + t.exits);
    auto buffer_index = [&](int to) {
        return Move::is_local(to) ? to : Move::is_ending(to) ? ends : static_cast<int>(t.n) + Move::entry_of(to);
    };
    t.to.resize(t.n);
    for (std::size_t k = 0; k < t.n; ++k) {
        const Row& row = block.rows[k];
        if (row.to[1] != Move::kNone && row.to[1] != static_cast<int>(k))
            throw std::logic_error("a light-column win that moves the state");
        t.to[k] = {buffer_index(row.to[0]), buffer_index(row.to[2])};
        if (t.runs.empty() || t.runs.back().type != row.type) t.runs.push_back({k, k, row.type});
        t.runs.back().end = k + 1;
    }
    t.holding = Holding(&ledger_);
    t.holding.set(bytes_of(t.to) + bytes_of(t.runs), true);
    if (!threads_.started() && workers_ > 0 && work_.load() >= kWorkBeforeWorkers)
        threads_.start(workers_, [this] { work(); });
    std::unique_lock<std::mutex> lock(mutex_);
    rethrow_failure();
    if (const auto found = inbound_.find(block.last_balance); found != inbound_.end()) {
        t.in = std::move(found->second);
        inbound_.erase(found);
    }
    for (long long exit : block.exits) {
        t.out.push_back(std::make_shared<Channel>());
        t.out.back()->holding = Holding(&ledger_);
        inbound_[exit].push_back(t.out.back());
    }
    tasks_.push_back(task);
    if (threads_.empty()) {
        ++next_;
        lock.unlock();
        run(t, &poll);
        lock.lock();
        fold_finished();
        return;
    }
    changed_.notify_all();
    while (tasks_.size() - next_ > kQueuedPerWorker * threads_.size() ||
           (ledger_.over() && !tasks_.empty())) {
        rethrow_failure();
        fold_finished();
        if (!play_next(lock, poll)) wait(lock, poll);
    }
    fold_finished();
}

// The caller plays the next block no worker has taken yet, rather than wait.
bool BetsDistribution::play_next(std::unique_lock<std::mutex>& lock, const Work& poll) {
    if (next_ >= tasks_.size()) return false;
    const std::shared_ptr<Task> task = tasks_[next_++];
    lock.unlock();
    run(*task, &poll);
    lock.lock();
    return true;
}

// The caller's wait for the workers: a while, then a poll.
void BetsDistribution::wait(std::unique_lock<std::mutex>& lock, const Work& poll) {
    changed_.wait_for(lock, kWorkerWait);
    lock.unlock();
    poll(kUnitsPerWorkerWait);
    lock.lock();
}

void BetsDistribution::finish(const Work& poll) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        rethrow_failure();
        fold_finished();
        if (tasks_.empty()) return;
        if (!play_next(lock, poll)) wait(lock, poll);
    }
}

void BetsDistribution::rethrow_failure() {
    if (failed_) std::rethrow_exception(failed_);
}

bool BetsDistribution::may_start() const {
    return next_ < tasks_.size() &&
           ledger_.held() + static_cast<long long>(tasks_[next_]->play_bytes()) <= ledger_.budget();
}

// What ends, and what is dropped, summed in the order of the blocks.
void BetsDistribution::fold_finished() {
    while (!tasks_.empty() && tasks_.front()->finished) {
        const Task& t = *tasks_.front();
        for (std::size_t at = 0; at < t.ended.size(); ++at)
            if (t.ended[at] != 0.0) add_at(bets_, at, t.ended[at]);
        dropped_ += t.dropped;
        states_done_ = t.states_after;
        tasks_.pop_front();
        --next_;
    }
}

void BetsDistribution::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return cancelled_ || may_start(); });
        if (cancelled_) return;
        const std::shared_ptr<Task> task = tasks_[next_++];
        lock.unlock();
        try {
            run(*task, nullptr);
        } catch (const Cancelled&) {
            return;
        } catch (...) {
            lock.lock();
            if (!failed_) failed_ = std::current_exception();
            cancelled_ = true;
            changed_.notify_all();
            return;
        }
        lock.lock();
    }
}

void BetsDistribution::run(Task& task, const Work* poll) {
    push(task, poll);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        task.in.clear();
        task.out.clear();
        task.holding.give_back();
    }
    changed_.notify_all();  // what it held may let a worker start
}

// One block played spin by spin. `poll`: the caller's, when it plays here
// (every block with no workers; with them, while it would wait on them);
// none on a worker, which stops when the whole is cancelled instead.
void BetsDistribution::push(Task& t, const Work* poll) {
    const std::size_t n = t.n, exits = t.exits;
    const int ends = static_cast<int>(n + exits);
    std::vector<double> now(n + exits + 1, 0.0), next(n + exits + 1, 0.0);
    Holding buffers(&ledger_);
    buffers.set(t.play_bytes(), true);

    // What arrives after each number of spins, as far as the blocks below
    // have played: arriving[i] is final below `known`; something arrives as
    // late as `seen` - 1 at least; `all_in` once they have all ended.
    std::vector<double> arriving;
    std::size_t known = 0, seen = 0;
    bool all_in = t.in.empty();
    if (all_in) {  // the first block: the whole mass at spin 0
        arriving = {1.0};
        known = seen = 1;
    }
    auto learn = [&] {  // with the lock held
        std::size_t upto = static_cast<std::size_t>(-1), last = 0;
        bool ended = true;
        for (const auto& ch : t.in) {
            if (!ch->finished) {
                ended = false;
                upto = std::min(upto, ch->progress);
            }
            last = std::max(last, ch->last);
        }
        if (ended) upto = last;  // past it nothing arrives
        if (upto > known) {
            arriving.resize(upto, 0.0);
            for (std::size_t i = known; i < upto; ++i) {
                double a = 0.0;
                for (const auto& ch : t.in)
                    if (i >= ch->first && i - ch->first < ch->mass.size()) a += ch->mass[i - ch->first];
                arriving[i] = a;
            }
            known = upto;
        }
        seen = last;
        all_in = ended;
    };
    // Until it is known what arrives after `spin` spins, and whether
    // anything arrives that late or later.
    auto await = [&](std::size_t spin) {
        if (all_in || (spin < known && spin < seen)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            learn();
            if (all_in || (spin < known && spin < seen)) return;
            if (poll) {  // the caller's thread: it polls while it waits, and a worker's failure is its
                rethrow_failure();
                wait(lock, *poll);
            } else {
                if (cancelled_) throw Cancelled{};
                changed_.wait(lock);
            }
        }
    };

    // What this block sends on, by exit, after each number of spins from
    // sent_from (what it has not handed on yet), and what ends; handed on now
    // and then, and at the end.
    std::vector<std::vector<double>> sent(exits);
    std::vector<std::size_t> sent_from(exits, 0);
    std::vector<std::size_t> sent_last(exits, 0);
    std::vector<double> ended;
    auto hand_on = [&](std::size_t progress, bool finished, double dropped) {
        std::size_t held = t.play_bytes() + bytes_of(arriving) + bytes_of(ended);
        for (const auto& series : sent) held += bytes_of(series);
        buffers.set(held, true);
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t e = 0; e < exits; ++e) {
            Channel& ch = *t.out[e];
            if (!sent[e].empty()) {
                if (ch.mass.empty()) ch.first = sent_from[e];
                ch.mass.resize(sent_from[e] - ch.first, 0.0);
                ch.mass.insert(ch.mass.end(), sent[e].begin(), sent[e].end());
                ch.holding.set(bytes_of(ch.mass), true);
                sent[e].clear();
            }
            ch.last = sent_last[e];
            ch.progress = progress;
            ch.finished = finished;
        }
        if (finished) {
            t.ended = std::move(ended);
            t.dropped = dropped;
            t.finished = true;
        }
        changed_.notify_all();
        if (cancelled_ && !poll) throw Cancelled{};
    };

    std::size_t first = 0;
    for (;; ++first) {
        await(first);
        if (first >= seen || arriving[first] != 0.0) break;
    }
    double entered = 0.0, left = 0.0;
    for (std::size_t spin = first;; ++spin) {
        await(spin);
        if (spin < seen) {
            now[t.entry] += arriving[spin];
            entered += arriving[spin];
            left += arriving[spin];
        } else {
            // `left`, kept by subtraction, drifts from the mass really left
            // (rounding, and mass that underflows to nought on the way), so
            // it only proposes a stop: the mass itself, summed now and then,
            // decides. The bound never underflows: below a share of the
            // whole run's mass too small to show in any figure, a block is
            // done whatever entered it.
            const double bound = tolerance_ * std::max(entered, kNegligibleMass);
            if (left <= bound || (spin & (kRecount - 1)) == 0) {
                left = 0.0;
                for (std::size_t k = 0; k < n; ++k) left += now[k];
                if (left <= bound) {
                    hand_on(spin + 1, true, left);
                    return;
                }
            }
        }
        if (static_cast<double>(work_.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n)) > work_limit_)
            throw BetsWorkExceeded{work_limit_};
        if (poll) (*poll)(static_cast<long>(n / 8 + 1));
        double* to_buffer = next.data();
        double* mass = now.data();
        const Task::Moves* to = t.to.data();
        for (const Task::Run& run : t.runs) {
            const double win = kChance[run.type][0], stay = kChance[run.type][1], loss = kChance[run.type][2];
            if (stay == 0.0) {
                for (std::size_t k = run.begin; k < run.end; ++k) {
                    const double m = mass[k];
                    to_buffer[to[k].win] += m * win;
                    to_buffer[to[k].loss] += m * loss;
                }
            } else {
                for (std::size_t k = run.begin; k < run.end; ++k) {
                    const double m = mass[k];
                    to_buffer[to[k].win] += m * win;
                    to_buffer[k] += m * stay;
                    to_buffer[to[k].loss] += m * loss;
                }
            }
        }
        std::fill(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(n), 0.0);  // clear for its turn as `next`
        // What left the block after spin + 1 spins.
        double gone = 0.0;
        for (std::size_t e = 0; e < exits; ++e) {
            const double q = next[n + e];
            if (q == 0.0) continue;
            if (sent[e].empty()) sent_from[e] = spin + 1;
            add_at(sent[e], spin + 1 - sent_from[e], q);
            sent_last[e] = spin + 2;
            gone += q;
            next[n + e] = 0.0;
        }
        if (next[ends] != 0.0) add_at(ended, spin + 1, next[ends]);
        gone += next[ends];
        next[ends] = 0.0;
        now.swap(next);
        left -= gone;
        if ((spin + 2) % kHandOn == 0) hand_on(spin + 2, false, 0.0);
    }
}

}  // namespace zorvik::exact
