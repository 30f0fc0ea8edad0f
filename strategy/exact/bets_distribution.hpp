// The distribution of the bets of the exact chain (how many bets a run lays,
// one a spin), block by block (state_graph.hpp).
#pragma once

#include "exact/memory.hpp"
#include "exact/state_graph.hpp"
#include "exact/workers.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvik::exact {

// The number of bets, block by block: the mass that reaches a block's first
// state after each number of spins comes from the blocks below it, so each
// block is played spin by spin on its own (small enough to stay in the
// processor's caches), handing on, spin by spin, what leaves it for later
// blocks and what ends. A block stops once what is left in it is below
// `tolerance` times what entered it; what it drops is counted.
//
// A block need not wait for the blocks below it to end: it plays a spin once
// they have played as far, so that several blocks play at once on worker
// threads, each a few spins behind the blocks it comes from. Every figure is
// what one thread gives: each block plays alike wherever it runs, and what
// arrives at a block, what ends and what is dropped are summed in the order of
// the blocks. What the blocks handed over hold (their moves, their buffers
// while they play, what they hand on) is counted on the chain's ledger
// (memory.hpp): a worker starts a block only while the whole has room for its
// buffers, and the caller, while the whole is over, waits for the blocks
// handed over (playing those that wait itself) before it hands over another.
// The workers touch no Python object and never poll; the thread that hands
// the blocks over polls while it waits for them.
class BetsDistribution {
public:
    // `workers` threads besides the caller's (0: every block plays on the
    // caller's), started once the push proves long enough to pay for them.
    BetsDistribution(double tolerance, double work_limit, std::size_t workers, MemoryLedger& ledger);

    // Threads the push uses besides the caller's when asked for `threads`
    // (0: as many as suit this machine). Its blocks play side by side, each a
    // few dozen spins behind those it comes from, so that it gains from more
    // threads than the blocks' pipeline does: at 3.6 M states 8 threads take
    // 4.3 s, 11 take 3.6 s.
    static std::size_t workers_for(int threads);
    ~BetsDistribution();
    BetsDistribution(const BetsDistribution&) = delete;
    BetsDistribution& operator=(const BetsDistribution&) = delete;

    // Hands a block over, in the order of last balance (after every block
    // that leads to it); `states_after`: the chain's states up to it.
    void play(const Block& block, long long states_after, const Work& poll);
    // A run that ends before its first spin.
    void ended_at_once();
    // Waits for every block handed over; then take() and dropped() hold the whole.
    void finish(const Work& poll);

    // By number of bets, from 0.
    std::vector<double> take() { return std::move(bets_); }
    double dropped() const { return dropped_; }
    // The chain's states up to the last block whose push has ended and been
    // summed; for the thread that hands the blocks over.
    long long states_done() const { return states_done_; }

private:
    struct Task;
    // What one block hands on to one later block, by number of spins.
    struct Channel {
        std::size_t first = 0;     // mass[i] arrives after first + i spins
        std::vector<double> mass;  // by spin from `first`; nought where nothing arrives
        std::size_t last = 0;      // 1 + the last spin at which something arrives so far (0: none)
        std::size_t progress = 0;  // `mass` is final below it
        bool finished = false;     // the block has ended: nothing more arrives
        Holding holding;           // `mass`, on the chain's ledger
    };

    void run(Task& task, const Work* poll);
    void push(Task& task, const Work* poll);
    void fold_finished();  // with the lock held
    void work();
    bool play_next(std::unique_lock<std::mutex>& lock, const Work& poll);
    void wait(std::unique_lock<std::mutex>& lock, const Work& poll);
    void rethrow_failure();  // with the lock held
    bool may_start() const;  // with the lock held: room for the next block's buffers

    double tolerance_;
    double work_limit_;
    MemoryLedger& ledger_;
    std::atomic<long long> work_{0};  // state updates so far
    std::mutex mutex_;
    std::condition_variable changed_;  // a block played on, ended or failed; a block to play
    std::deque<std::shared_ptr<Task>> tasks_;  // handed over and not yet folded, in order
    std::size_t next_ = 0;                     // the first of tasks_ that nobody plays yet
    std::map<long long, std::vector<std::shared_ptr<Channel>>> inbound_;  // by last balance, in order
    std::exception_ptr failed_;
    bool cancelled_ = false;
    std::size_t workers_;  // to start once the push proves long
    Workers threads_;
    std::vector<double> bets_{0.0};
    double dropped_ = 0.0;
    long long states_done_ = 0;
};

}  // namespace zorvik::exact
