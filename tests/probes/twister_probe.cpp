// A probe of the scalar Mersenne Twister and the batch engine's block refill,
// for tests/test_twister.py.
//
//   twister_probe < STATE
//       reads a state as random.getstate() shows it (624 words, then the index),
//       then OUTPUTS NUMBERS BY_BLOCK; prints OUTPUTS 32-bit outputs, then
//       NUMBERS wheel numbers drawn as randint(0, 36) draws them, then the 624
//       words and the index of the state it ends in. With BY_BLOCK nonzero the
//       state is refilled a block at a time and the six-bit draws of the rest
//       of a block are worked out at once; otherwise the header's one-word
//       steps draw everything.
#include "rules/twister.hpp"
#include "runs/twister_block.hpp"

#include <cstdio>

int main() {
    zorvik::Mt19937 mt;
    for (auto& w : mt.words) if (std::scanf("%u", &w) != 1) return 1;
    int outputs = 0, numbers = 0, by_block = 0;
    if (std::scanf("%d %d %d %d", &mt.index, &outputs, &numbers, &by_block) != 4) return 1;
    auto next = [&] {
        if (by_block && mt.index >= zorvik::Mt19937::kWords) zorvik::regenerate_block(mt);
        return mt.next();
    };
    for (int i = 0; i < outputs; ++i) std::printf("%u\n", next());
    // By block, the six-bit draws of the rest of a block are worked out at once.
    unsigned char draws[zorvik::Mt19937::kWords];
    bool sifted = false;
    auto six_bits = [&]() -> unsigned {
        if (!by_block) return next() >> 26;
        if (mt.index >= zorvik::Mt19937::kWords) {
            zorvik::regenerate_block(mt);
            sifted = false;
        }
        if (!sifted) zorvik::six_top_bits_of(mt.words + mt.index, zorvik::Mt19937::kWords - mt.index, draws + mt.index);
        sifted = true;
        return draws[mt.index++];
    };
    for (int i = 0; i < numbers; ++i) std::printf("%d\n", zorvik::first_wheel_number(six_bits));
    for (auto w : mt.words) std::printf("%u\n", w);
    std::printf("%d\n", mt.index);
}
