#include "runs/twister_block.hpp"

#include "runs/processor.hpp"
#include "runs/vector_words.hpp"

namespace zorvik {
namespace {

#ifdef ZORVIK_VECTOR_WORDS

constexpr int kShift = Mt19937::kShift;
constexpr std::uint32_t kMatrix = Mt19937::kMatrix, kUpper = Mt19937::kUpper, kLower = Mt19937::kLower;

inline void twist_one(std::uint32_t* words, int at, int far) noexcept {
    words[at] = Mt19937::twisted(words[at], words[at + 1], words[far]);
}

// Twists the words [from, to), eight a step, each with the word `far_offset`
// from it. Every word a step reads is either untouched so far in this pass or
// written by an earlier step (the far words lie at least eight behind or
// wholly ahead), so the words are the scalar loop's.
ZORVIK_TARGET_AVX2 void twist_range(std::uint32_t* words, int from, int to, int far_offset) noexcept {
    const __m256i upper = _mm256_set1_epi32(static_cast<int>(kUpper));
    const __m256i lower = _mm256_set1_epi32(static_cast<int>(kLower));
    const __m256i matrix = _mm256_set1_epi32(static_cast<int>(kMatrix));
    const __m256i one = _mm256_set1_epi32(1);
    int at = from;
    for (; at + 8 <= to; at += 8) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + at));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + at + 1));
        const __m256i far = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + at + far_offset));
        const __m256i y = _mm256_or_si256(_mm256_and_si256(here, upper), _mm256_and_si256(next, lower));
        const __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(y, one), one);
        const __m256i word = _mm256_xor_si256(_mm256_xor_si256(far, _mm256_srli_epi32(y, 1)),
                                              _mm256_and_si256(odd, matrix));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + at), word);
    }
    for (; at < to; ++at) twist_one(words, at, at + far_offset);
}

void regenerate_eight_at_a_time(Mt19937& mt) noexcept {
    constexpr int n = Mt19937::kWords;
    twist_range(mt.words, 0, n - kShift, kShift);
    twist_range(mt.words, n - kShift, n - 1, kShift - n);
    // The last word wraps round to the first.
    mt.words[n - 1] = Mt19937::twisted(mt.words[n - 1], mt.words[0], mt.words[kShift - 1]);
    mt.index = 0;
}

// The six top bits of eight tempered words.
ZORVIK_TARGET_AVX2 inline __m256i six_bits_eight(const std::uint32_t* words) noexcept {
    Words8 y = Words8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words)));
    Mt19937::temper_but_last(y);
    return _mm256_srli_epi32(__m256i(y), 26);
}

// Thirty-two words a step: their six-bit values packed to bytes. The packs
// work within 128-bit halves; the last permutation puts the bytes back in order.
ZORVIK_TARGET_AVX2 void six_top_bits_by_32(const std::uint32_t* words, int count, unsigned char* draws) noexcept {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i low = _mm256_packus_epi32(six_bits_eight(words + i), six_bits_eight(words + i + 8));
        const __m256i high = _mm256_packus_epi32(six_bits_eight(words + i + 16), six_bits_eight(words + i + 24));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(draws + i), bytes);
    }
    for (; i < count; ++i) draws[i] = static_cast<unsigned char>(six_top_bits(words[i]));
}

#endif

}  // namespace

void six_top_bits_of(const std::uint32_t* words, int count, unsigned char* draws) noexcept {
#ifdef ZORVIK_VECTOR_WORDS
    if (processor_has_avx2()) {
        six_top_bits_by_32(words, count, draws);
        return;
    }
#endif
    // A plain pass: the compiler vectorises it for the baseline processor.
    for (int i = 0; i < count; ++i) draws[i] = static_cast<unsigned char>(six_top_bits(words[i]));
}

void regenerate_block(Mt19937& mt) noexcept {
#ifdef ZORVIK_VECTOR_WORDS
    if (processor_has_avx2()) {
        regenerate_eight_at_a_time(mt);
        return;
    }
#endif
    mt.regenerate();
}

}  // namespace zorvik
