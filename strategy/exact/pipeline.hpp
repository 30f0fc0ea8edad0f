// The blocks of the exact chain (state_graph.hpp) built and made ready for
// their solve (solver.hpp) ahead of it, on worker threads.
//
// What a block is, and all of its solve that does not depend on the mass
// that enters it (the preconditioner, the first GMRES cycle's Krylov
// process), is known from its last balance alone; the blocks a block leads
// to are known once it is built. Workers take the lowest last balances
// known and not yet taken, so that the blocks the chain asks for next, in
// the order of their last balance, are ready or under way; the chain then
// only finishes each solve for its inflow. Every figure is what a solve on
// one thread gives: a block is built and prepared the same way wherever it
// is, and everything that sums over blocks stays on the chain's thread, in
// its order.
//
// What each block, prepared or under way, and each builder holds is counted
// on the chain's ledger (memory.hpp): a worker takes a block only while the
// whole has room for one as large as the largest so far, and gives back a
// block that outgrows the room (the caller builds it in its turn), so that
// the workers hold no more than the budget leaves.
//
// The workers touch no Python object and never poll: only the thread that
// asks for blocks does, while it waits as while it works. Ending the
// pipeline (its destructor, on an answer or an exception) stops the workers
// at their next block or pass and joins them.
#pragma once

#include "exact/chain.hpp"
#include "exact/memory.hpp"
#include "exact/solver.hpp"
#include "exact/state_graph.hpp"
#include "exact/workers.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace zorvik::exact {

// A block built, its solver made and prepared.
struct ReadyBlock {
    Block block;
    std::unique_ptr<BlockSolver> solver;  // on `block`, which stays where it is
    Holding holding;                      // what the two hold, on the chain's ledger
};

class BlockPipeline {
public:
    // `workers` threads besides the caller's (0: the caller does everything),
    // started once the chain proves large enough to pay for them.
    BlockPipeline(const ChainSettings& settings, std::size_t workers, MemoryLedger& ledger);
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // The block of `last_balance` (the first state's, or one that a block
    // taken before leads to), ready for its solve. Built here unless a
    // worker has it; `poll` is called while building or waiting, and may throw.
    std::unique_ptr<ReadyBlock> take(long long last_balance, const Work& poll);

    // A block taken and done with: the blocks the caller builds reuse the
    // memory of its rows. On the caller's thread.
    void give_back(std::unique_ptr<ReadyBlock> ready);

    // Threads the chain uses besides the caller's when asked for `threads`
    // (0: as many as suit this machine).
    static std::size_t workers_for(int threads);

    // The states reached so far by the block that the caller is making itself (in
    // `take`), while it makes it; 0 otherwise. Asked on the caller's thread (its poll).
    long long building() const {
        return building_here_ ? static_cast<long long>(builder_.reached_so_far()) : 0;
    }

private:
    struct Cancelled {};
    struct Slot {
        std::unique_ptr<ReadyBlock> ready;
        std::exception_ptr failed;
        bool done = false;
        bool given_back = false;  // no room for it: the caller builds it
    };

    // A worker's block starts with `holding`, the room it was given, and is
    // null when it outgrows what the ledger has room for; the caller's (with
    // a Holding on no ledger) is always made.
    std::unique_ptr<ReadyBlock> make(long long last_balance, BlockBuilder& builder, const Work& poll,
                                     Holding holding) const;
    std::unique_ptr<ReadyBlock> make_here(long long last_balance, const Work& poll);
    void found(const Block& block);  // with the lock held
    bool may_start(const BlockBuilder& builder, Holding& room) const;  // with the lock held
    void work();

    const ChainSettings& settings_;
    MemoryLedger& ledger_;
    Levels levels_;  // the caller's
    BlockBuilder builder_;
    std::mutex mutex_;
    std::condition_variable wake_;  // a block to build, or the end
    std::condition_variable done_;  // a block built
    std::set<long long> known_;     // blocks led to and not yet taken by anyone
    std::set<long long> started_;   // every block taken, by the caller or a worker
    std::map<long long, Slot> slots_;  // the workers' blocks, until the caller takes them
    std::size_t ahead_ = 0;            // the workers' blocks under way or waiting
    std::size_t largest_ = 0;          // rows of the largest block so far
    std::atomic<bool> cancelled_{false};
    std::size_t workers_;    // to start once the chain proves large
    std::size_t built_ = 0;  // states the caller built itself
    bool building_here_ = false;  // the caller is making a block itself
    Workers threads_;
};

}  // namespace zorvik::exact
