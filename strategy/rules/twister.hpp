// CPython's MT19937, word for word: `words` and `index` are exactly the state
// that random.getstate() shows (its middle element), and `next()` is the
// 32-bit output that getrandbits(k) takes its top k bits of.
//
// Standard C++ alone: the batch runs, the live draws and the speed floor
// (bench/mt_floor.cpp) all use this one definition.
#pragma once

#include <cstdint>

namespace zorvik {

struct Mt19937 {
    static constexpr int kWords = 624;
    std::uint32_t words[kWords];
    int index;

    // init_genrand: the state a 32-bit seed gives before any output.
    void seed(std::uint32_t s) noexcept {
        words[0] = s;
        for (int i = 1; i < kWords; ++i)
            words[i] = 1812433253U * (words[i - 1] ^ (words[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
        index = kWords;
    }

    // The tempering of a word's output but its last step (y ^= y >> 18), on
    // one word or, lane by lane, on a vector of words (runs/vector_words.hpp).
    // The last step leaves the top 18 bits as they are, so the six a draw
    // reads need only these three.
    template <class Words>
    static void temper_but_last(Words& y) noexcept {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
    }
    static std::uint32_t temper(std::uint32_t y) noexcept {
        temper_but_last(y);
        return y ^ (y >> 18);
    }

    static constexpr int kShift = 397;
    static constexpr std::uint32_t kMatrix = 0x9908b0dfU, kUpper = 0x80000000U, kLower = 0x7fffffffU;

    // A word of the next block from the word it replaces, the one after it
    // and the one kShift on (all three taken round the block).
    static std::uint32_t twisted(std::uint32_t here, std::uint32_t next, std::uint32_t far) noexcept {
        const std::uint32_t y = (here & kUpper) | (next & kLower);
        return far ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
    }

    // The next block of 624 words; `index` back to 0.
    void regenerate() noexcept {
        auto twist = [&](int at, int next, int far) { words[at] = twisted(words[at], words[next], words[far]); };
        int k = 0;
        for (; k < kWords - kShift; ++k) twist(k, k + 1, k + kShift);
        for (; k < kWords - 1; ++k) twist(k, k + 1, k + kShift - kWords);
        twist(kWords - 1, 0, kShift - 1);
        index = 0;
    }

    // The next 32-bit output.
    std::uint32_t next() noexcept {
        if (index >= kWords) regenerate();
        return temper(words[index++]);
    }
};

// The six bits randint(0, 36) reads from a word (the top six of its output).
inline unsigned six_top_bits(std::uint32_t word) noexcept { return Mt19937::temper(word) >> 26; }

// Whether randint(0, 36) keeps six bits as a wheel number.
inline bool on_the_wheel(unsigned six_bits) noexcept { return six_bits < 37; }

// The rejection of randint(0, 36): six-bit draws from `draw()` until one is
// below 37. Every draw of a single number, live or from a bare twister, goes
// through here.
template <class SixBits>
int first_wheel_number(SixBits&& draw) {
    for (;;) {
        const auto r = draw();
        if (on_the_wheel(static_cast<unsigned>(r))) return static_cast<int>(r);
    }
}

// randint(0, 36) on a bare twister.
inline int wheel_number(Mt19937& mt) noexcept {
    return first_wheel_number([&]() noexcept { return mt.next() >> 26; });
}

}  // namespace zorvik
