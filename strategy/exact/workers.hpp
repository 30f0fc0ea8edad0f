// The worker threads of the chain's parts (pipeline.hpp,
// bets_distribution.hpp): started together, and always stopped and joined by
// their owner before it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>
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

    // Up to `count` threads running `body`, once: should the system refuse
    // one (a limit on processes or threads, or no memory for its stack), the
    // work goes on with those started, maybe none; every answer is the same
    // whatever their number.
    template <class Body>
    void start(std::size_t count, Body body) {
        started_ = true;
        try {
            threads_.reserve(count);
            for (std::size_t i = 0; i < count; ++i) threads_.emplace_back(body);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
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
    bool started() const { return started_; }  // start has run, whatever it started

private:
    std::vector<std::thread> threads_;
    bool started_ = false;
};

}  // namespace zorvik::exact
