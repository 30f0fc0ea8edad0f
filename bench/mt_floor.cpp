// The floor for the simulator's speed: a bare Mersenne Twister drawing wheel
// numbers 0 to 36 the way random.randint(0, 36) does (the top six bits of the
// next 32-bit output, again while the value is 37 or more), and nothing else.
//
// Usage: mt_floor [numbers per round]   Prints the median nanoseconds per number
// over several rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../strategy/rules/twister.hpp"

int main(int argc, char** argv) {
    const long long numbers = argc > 1 ? std::atoll(argv[1]) : 20000000;
    zorvik::Mt19937 twister;
    twister.seed(5489U);
    std::vector<double> rounds;
    unsigned long long checksum = 0;
    for (int round = 0; round < 7; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long long i = 0; i < numbers; ++i) {
            checksum += static_cast<unsigned>(zorvik::wheel_number(twister));
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        rounds.push_back(took.count() / static_cast<double>(numbers));
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("%.3f %llu\n", rounds[rounds.size() / 2], checksum);
    return 0;
}
