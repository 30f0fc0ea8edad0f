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

namespace {

class Twister {
public:
    explicit Twister(std::uint32_t seed) {
        state_[0] = seed;
        for (int i = 1; i < kN; ++i)
            state_[i] = 1812433253U * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
        index_ = kN;
    }

    std::uint32_t next() {
        if (index_ >= kN) regenerate();
        std::uint32_t y = state_[index_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= y >> 18;
        return y;
    }

private:
    static constexpr int kN = 624, kM = 397;

    void regenerate() {
        auto twist = [&](int at, int next, int far) {
            const std::uint32_t y = (state_[at] & 0x80000000U) | (state_[next] & 0x7fffffffU);
            state_[at] = state_[far] ^ (y >> 1) ^ ((y & 1U) ? 0x9908b0dfU : 0U);
        };
        int k = 0;
        for (; k < kN - kM; ++k) twist(k, k + 1, k + kM);
        for (; k < kN - 1; ++k) twist(k, k + 1, k + kM - kN);
        twist(kN - 1, 0, kM - 1);
        index_ = 0;
    }

    std::uint32_t state_[kN];
    int index_;
};

}  // namespace

int main(int argc, char** argv) {
    const long long numbers = argc > 1 ? std::atoll(argv[1]) : 20000000;
    Twister twister(5489U);
    std::vector<double> rounds;
    unsigned long long checksum = 0;
    for (int round = 0; round < 7; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long long i = 0; i < numbers; ++i) {
            std::uint32_t r;
            do r = twister.next() >> 26;
            while (r >= 37);
            checksum += r;
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        rounds.push_back(took.count() / static_cast<double>(numbers));
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("%.3f %llu\n", rounds[rounds.size() / 2], checksum);
    return 0;
}
