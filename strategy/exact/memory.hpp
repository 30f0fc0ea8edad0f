// What the exact chain holds in memory, across all of its threads.
//
// Every part that holds a sizeable buffer (a builder's, a block built and
// prepared, a block's spin-by-spin push and what it hands on) keeps a
// Holding on the chain's one ledger, grown as the buffer grows and given
// back when it goes. The calling thread's own holdings are always granted:
// whether the chain fits is decided from its own block (chain.cpp), the same
// whatever the number of threads. The workers' holdings are optional: a
// worker works ahead only while the whole stays within the budget, and
// gives its block back (for the caller to build in its turn) when it does not.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace zorvik::exact {

class MemoryLedger {
public:
    explicit MemoryLedger(double budget)
        : budget_(budget >= 9.0e18 ? static_cast<long long>(9.0e18)
                                   : static_cast<long long>(std::max(budget, 0.0))) {}
    MemoryLedger(const MemoryLedger&) = delete;
    MemoryLedger& operator=(const MemoryLedger&) = delete;

    // `bytes` more, if the whole stays within the budget.
    bool try_hold(long long bytes) {
        long long now = held_.load(std::memory_order_relaxed);
        do {
            if (now + bytes > budget_) return false;
        } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        note_peak(now + bytes);
        return true;
    }
    // `bytes` more, whatever the budget.
    void hold(long long bytes) { note_peak(held_.fetch_add(bytes, std::memory_order_relaxed) + bytes); }
    void release(long long bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    long long held() const { return held_.load(std::memory_order_relaxed); }
    long long peak() const { return peak_.load(std::memory_order_relaxed); }
    long long budget() const { return budget_; }
    bool over() const { return held() > budget_; }

private:
    void note_peak(long long now) {
        long long peak = peak_.load(std::memory_order_relaxed);
        while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }

    long long budget_;
    std::atomic<long long> held_{0};
    std::atomic<long long> peak_{0};
};

// Bytes held on a ledger by one owner, given back when it goes. Without a
// ledger it counts nothing.
class Holding {
public:
    Holding() = default;
    explicit Holding(MemoryLedger* ledger) : ledger_(ledger) {}
    Holding(Holding&& other) noexcept
        : ledger_(std::exchange(other.ledger_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Holding& operator=(Holding&& other) noexcept {
        if (this != &other) {
            give_back();
            ledger_ = std::exchange(other.ledger_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() { give_back(); }

    // Holds `bytes` in all from now on (less gives some back): `forced`
    // always succeeds; otherwise false, holding what it held, when the
    // ledger has no room for the difference.
    bool set(std::size_t bytes, bool forced) {
        const long long want = static_cast<long long>(bytes);
        if (!ledger_ || want == bytes_) return true;
        if (want < bytes_) {
            ledger_->release(bytes_ - want);
        } else if (forced) {
            ledger_->hold(want - bytes_);
        } else if (!ledger_->try_hold(want - bytes_)) {
            return false;
        }
        bytes_ = want;
        return true;
    }
    void give_back() {
        if (ledger_ && bytes_ > 0) ledger_->release(bytes_);
        bytes_ = 0;
    }
    long long bytes() const { return bytes_; }
    MemoryLedger* ledger() const { return ledger_; }

private:
    MemoryLedger* ledger_ = nullptr;
    long long bytes_ = 0;
};

// The bytes a vector holds.
template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// Room for n in `v`, and a sixteenth more when it must grow: a buffer kept
// from block to block (the blocks grow a little one after another) then grows
// now and then rather than with every block, and memory the system has given
// already is reused rather than asked for again, page by page.
template <class T>
void reserve_with_room(std::vector<T>& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(n + n / 16);
}

}  // namespace zorvik::exact
