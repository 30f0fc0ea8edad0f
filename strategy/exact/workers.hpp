// The worker threads of the chain's parts (pipeline.hpp, spins.hpp): started
// together, and always stopped and joined by their owner before it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zorvik::exact {

// How long the calling thread waits on the workers between two polls, and
// that wait in the poll's units (about ten nanoseconds).
inline constexpr auto kWorkerWait = std::chrono::milliseconds(1);
inline constexpr long kUnitsPerWorkerWait = 100'000;

class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // `count` threads running `body`; should one not start, those started
    // are stopped and the failure rethrown.
    template <class Body, class Flag>
    void start(std::size_t count, Body body, std::mutex& mutex, std::condition_variable& wake, Flag& cancelled) {
        threads_.reserve(count);
        try {
            for (std::size_t i = 0; i < count; ++i) threads_.emplace_back(body);
        } catch (...) {
            stop(mutex, wake, cancelled);
            throw;
        }
    }

    // Sets `cancelled` under `mutex`, wakes whoever waits on `wake`, and joins.
    template <class Flag>
    void stop(std::mutex& mutex, std::condition_variable& wake, Flag& cancelled) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    std::size_t size() const { return threads_.size(); }
    bool empty() const { return threads_.empty(); }

private:
    std::vector<std::thread> threads_;
};

}  // namespace zorvik::exact
