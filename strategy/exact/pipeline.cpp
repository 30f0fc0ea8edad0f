#include "exact/pipeline.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zorvik::exact {
namespace {

// More workers than this gain little: the caller's part of each block (the
// solve's end for its inflow, the final pass, the spins push) does not shrink.
constexpr std::size_t kMostWorkers = 7;

// The workers start once the caller has built this many states itself: a
// small chain is done before threads would pay for themselves.
constexpr std::size_t kStatesBeforeWorkers = 20'000;

}  // namespace

std::size_t BlockPipeline::workers_for(int threads) {
    if (threads > 0) return static_cast<std::size_t>(threads) - 1;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min<std::size_t>(cores > 1 ? cores - 1 : 0, kMostWorkers);
}

BlockPipeline::BlockPipeline(const ChainSettings& settings, std::size_t workers)
    : settings_(settings), levels_(settings), builder_(settings, levels_), workers_(workers) {}

BlockPipeline::~BlockPipeline() { threads_.stop(mutex_, wake_, cancelled_); }

std::unique_ptr<ReadyBlock> BlockPipeline::make(long long last_balance, BlockBuilder& builder,
                                                const Work& poll) const {
    auto ready = std::make_unique<ReadyBlock>();
    ready->block = builder.build(last_balance, poll);
    if (!ready->block.unfinished) {
        ready->solver = std::make_unique<BlockSolver>(ready->block, settings_.tolerance);
        ready->solver->prepare(poll);
    }
    return ready;
}

void BlockPipeline::found(const Block& block) {
    for (long long exit : block.exits)
        if (started_.count(exit) == 0) known_.insert(exit);
    largest_ = std::max(largest_, block.rows.size());
}

// Blocks under way or waiting, each about the size of the largest so far,
// and each worker's buffers, within the memory budget.
bool BlockPipeline::may_start() const {
    const double held = static_cast<double>(ahead_ + workers_ + 2) * static_cast<double>(largest_) *
                        kBytesPerBlockState;
    return ahead_ < 2 * workers_ && held <= settings_.memory_budget;
}

std::unique_ptr<ReadyBlock> BlockPipeline::take(long long last_balance, const Work& poll) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_.insert(last_balance).second) {  // no worker has it
        known_.erase(last_balance);
        lock.unlock();
        std::unique_ptr<ReadyBlock> ready = make(last_balance, builder_, poll);
        built_ += ready->block.reached;
        if (!threads_.started() && workers_ > 0 && built_ >= kStatesBeforeWorkers)
            threads_.start(workers_, [this] { work(); });
        lock.lock();
        found(ready->block);
        lock.unlock();
        wake_.notify_all();
        return ready;
    }
    for (;;) {
        const auto at = slots_.find(last_balance);
        if (at == slots_.end()) throw std::logic_error("a block asked for twice");
        if (at->second.done) {
            Slot slot = std::move(at->second);
            slots_.erase(at);
            --ahead_;
            lock.unlock();
            wake_.notify_all();
            if (slot.failed) std::rethrow_exception(slot.failed);
            return std::move(slot.ready);
        }
        done_.wait_for(lock, kWorkerWait);
        lock.unlock();
        poll(kUnitsPerWorkerWait);
        lock.lock();
    }
}

void BlockPipeline::work() {
    try {
        Levels levels(settings_);
        BlockBuilder builder(settings_, levels);
        const Work poll = [this](long) {
            if (cancelled_.load(std::memory_order_relaxed)) throw Cancelled{};
        };
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return cancelled_ || (!known_.empty() && may_start()); });
            if (cancelled_) return;
            const long long last_balance = *known_.begin();
            known_.erase(known_.begin());
            started_.insert(last_balance);
            slots_[last_balance];
            ++ahead_;
            lock.unlock();
            std::unique_ptr<ReadyBlock> ready;
            std::exception_ptr failed;
            try {
                ready = make(last_balance, builder, poll);
            } catch (const Cancelled&) {
                return;
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            Slot& slot = slots_[last_balance];
            slot.ready = std::move(ready);
            slot.failed = failed;
            slot.done = true;
            if (slot.ready) found(slot.ready->block);
            done_.notify_all();
            wake_.notify_all();
        }
    } catch (...) {
        // Nothing to hand on: the caller builds what no worker has.
    }
}

}  // namespace zorvik::exact
