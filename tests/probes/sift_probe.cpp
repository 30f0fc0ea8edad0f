// A probe of the batch engine's wheel-number sift, for tests/test_twister.py.
//
//   sift_probe < WORDS
//       reads the 624 words of a Twister state, then FROM; sifts the words from
//       FROM on at once and prints the wheel numbers kept, one a line.
#include "rules/twister.hpp"
#include "runs/wheel_sift.hpp"

#include <cstdio>

int main() {
    zorvik::Mt19937 mt;
    for (auto& w : mt.words) if (std::scanf("%u", &w) != 1) return 1;
    int from = 0;
    if (std::scanf("%d", &from) != 1) return 1;
    unsigned char draws[zorvik::Mt19937::kWords], kept[zorvik::Mt19937::kWords];
    const int n = zorvik::sift_wheel_numbers(mt.words + from, zorvik::Mt19937::kWords - from, draws, kept);
    for (int i = 0; i < n; ++i) std::printf("%d\n", kept[i]);
}
