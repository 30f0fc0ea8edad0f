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

// The room a worker takes for its next block, in blocks as large as the largest so far.
constexpr double kRoomPerLargest = 2.0;

}  // namespace

std::size_t BlockPipeline::workers_for(int threads) {
    if (threads > 0) return static_cast<std::size_t>(threads) - 1;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min<std::size_t>(cores > 1 ? cores - 1 : 0, kMostWorkers);
}

BlockPipeline::BlockPipeline(const ChainSettings& settings, std::size_t workers, MemoryLedger& ledger)
    : settings_(settings), ledger_(ledger), levels_(settings), builder_(settings, levels_), workers_(workers) {
    builder_.count_on(ledger_, true);
}

BlockPipeline::~BlockPipeline() { threads_.stop(mutex_, wake_, cancelled_); }

std::unique_ptr<ReadyBlock> BlockPipeline::make(long long last_balance, BlockBuilder& builder,
                                                const Work& poll, Holding holding) const {
    const bool forced = holding.ledger() == nullptr;
    auto ready = std::make_unique<ReadyBlock>();
    ready->holding = forced ? Holding(&ledger_) : std::move(holding);
    // The room given stays held until the block is ready, then what it holds.
    const auto room = static_cast<std::size_t>(ready->holding.bytes());
    auto bytes = [&] { return ready->block.bytes() + (ready->solver ? ready->solver->bytes() : 0); };
    auto held = [&] { return ready->holding.set(std::max(room, bytes()), forced); };
    ready->block = builder.build(last_balance, poll);
    if (ready->block.given_back || !held()) return nullptr;
    if (!ready->block.unfinished) {
        ready->solver = std::make_unique<BlockSolver>(ready->block, settings_.tolerance);
        if (!held()) return nullptr;
        ready->solver->prepare(poll);
        if (!held()) return nullptr;
    }
    ready->holding.set(bytes(), true);
    return ready;
}

std::unique_ptr<ReadyBlock> BlockPipeline::make_here(long long last_balance, const Work& poll) {
    struct Building {
        bool& flag;
        explicit Building(bool& f) : flag(f) { flag = true; }
        ~Building() { flag = false; }
        Building(const Building&) = delete;
        Building& operator=(const Building&) = delete;
    } building(building_here_);
    std::unique_ptr<ReadyBlock> ready = make(last_balance, builder_, poll, Holding());
    built_ += ready->block.reached;
    return ready;
}

void BlockPipeline::give_back(std::unique_ptr<ReadyBlock> ready) { builder_.give_back(std::move(ready->block.rows)); }

void BlockPipeline::found(const Block& block) {
    for (long long exit : block.exits)
        if (started_.count(exit) == 0) known_.insert(exit);
    largest_ = std::max(largest_, block.rows.size());
}

// Room on the ledger for a block twice as large as the largest so far (the
// blocks grow on the way: a block that outgrows its room, given back, has
// been built for nothing), beyond what the worker's builder holds already:
// held by `room` if so.
bool BlockPipeline::may_start(const BlockBuilder& builder, Holding& room) const {
    if (ahead_ >= 2 * workers_) return false;
    const double next = kRoomPerLargest * static_cast<double>(largest_) * kBytesPerBlockState -
                        static_cast<double>(builder.bytes());
    return room.set(next > 0 ? static_cast<std::size_t>(next) : 0, false);
}

std::unique_ptr<ReadyBlock> BlockPipeline::take(long long last_balance, const Work& poll) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_.insert(last_balance).second) {  // no worker has it
        known_.erase(last_balance);
        lock.unlock();
        std::unique_ptr<ReadyBlock> ready = make_here(last_balance, poll);
        // No workers for a chain that is about to be refused.
        if (!threads_.started() && workers_ > 0 && built_ >= kStatesBeforeWorkers && !ready->block.unfinished)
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
            if (!slot.given_back) return std::move(slot.ready);
            std::unique_ptr<ReadyBlock> ready = make_here(last_balance, poll);
            lock.lock();
            found(ready->block);
            lock.unlock();
            wake_.notify_all();
            return ready;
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
        builder.count_on(ledger_, false);
        const Work poll = [this](long) {
            if (cancelled_.load(std::memory_order_relaxed)) throw Cancelled{};
        };
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Holding room(&ledger_);
            wake_.wait(lock, [&] { return cancelled_ || (!known_.empty() && may_start(builder, room)); });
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
                ready = make(last_balance, builder, poll, std::move(room));
                if (!ready) builder.shrink();  // what it grew to is what the whole has no room for
            } catch (const Cancelled&) {
                return;
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            Slot& slot = slots_[last_balance];
            slot.given_back = !ready && !failed;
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
