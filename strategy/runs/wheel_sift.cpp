#include "runs/wheel_sift.hpp"

#include "runs/processor.hpp"
#include "runs/twister_block.hpp"
#include "runs/vector_words.hpp"

#include <array>

// On x86-64 processors with SSSE3 (nearly all of them), sixteen draws are
// sifted at a time with a byte shuffle rather than one by one in the plain
// loop. The processor is asked once; the plain loop serves the rest.

// The paths taken are the best the processor has; a probe may cap them
// (0: the plain loops, 1: up to the SSSE3 passes) to check the others.
#ifndef ZORVIK_SIFT_MOST
#define ZORVIK_SIFT_MOST 2
#endif

namespace zorvik {
namespace {

int keep_plainly(const unsigned char* draws, int count, unsigned char* kept) noexcept {
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned char draw = draws[i];
        kept[n] = draw;
        n += draw < 37;
    }
    return n;
}

#ifdef ZORVIK_VECTOR_WORDS

// For each set of eight draws (a bit each, set where the draw is kept): the
// shuffle that moves the kept ones to the front, and how many there are.
struct EightWay {
    std::array<std::array<unsigned char, 8>, 256> shuffle{};
    std::array<unsigned char, 256> kept{};
};

constexpr EightWay kEightWay = [] {
    EightWay ways;
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int j = 0; j < 8; ++j)
            if ((mask >> j) & 1) ways.shuffle[mask][n++] = static_cast<unsigned char>(j);
        ways.kept[mask] = static_cast<unsigned char>(n);
        for (int j = n; j < 8; ++j) ways.shuffle[mask][j] = 0x80;  // a zero byte
    }
    return ways;
}();

// Sixteen draws at a time; `count` is a multiple of 16. Each step writes eight
// bytes twice, never past the sixteen draws it has read.
ZORVIK_TARGET_SSSE3 int keep_sixteen_at_a_time(const unsigned char* draws, int count,
                                               unsigned char* kept) noexcept {
    const __m128i limit = _mm_set1_epi8(37);
    int n = 0;
    for (int i = 0; i < count; i += 16) {
        const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(draws + i));
        const int below = _mm_movemask_epi8(_mm_cmplt_epi8(sixteen, limit));  // draws are 0 to 63
        const int low_half = below & 0xff, high_half = below >> 8;
        const __m128i low_shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kEightWay.shuffle[low_half].data()));
        const __m128i high_shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kEightWay.shuffle[high_half].data()));
        const __m128i low_kept = _mm_shuffle_epi8(sixteen, low_shuffle);
        const __m128i high_kept = _mm_shuffle_epi8(_mm_srli_si128(sixteen, 8), high_shuffle);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(kept + n), low_kept);
        n += kEightWay.kept[low_half];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(kept + n), high_kept);
        n += kEightWay.kept[high_half];
    }
    return n;
}

const bool has_ssse3 = ZORVIK_SIFT_MOST >= 1 && processor_has_ssse3();

// Where the processor has AVX-512 with its byte compress (VBMI2), 64 words
// a step go from tempering to the kept numbers in registers, in one pass
// rather than two.
ZORVIK_TARGET_AVX512_COMPRESS inline __m128i six_bits_sixteen(const std::uint32_t* words, __mmask16 present) noexcept {
    Words16 y = Words16(_mm512_maskz_loadu_epi32(present, words));
    Mt19937::temper_but_last(y);
    return _mm512_cvtepi32_epi8(_mm512_srli_epi32(__m512i(y), 26));
}

// Words [i, i + 64) that lie below `count`, as a mask of 16 from `part` * 16 on.
inline __mmask16 present_of(int left, int part) noexcept {
    const int n = left - part * 16;
    return n >= 16 ? static_cast<__mmask16>(0xffff) : n <= 0 ? static_cast<__mmask16>(0)
                                                               : static_cast<__mmask16>((1U << n) - 1);
}

// 64 words a step, the last step only those left (the loads skip the words
// past `count`, the store writes only the numbers kept).
ZORVIK_TARGET_AVX512_COMPRESS int sift_sixty_four_at_a_time(const std::uint32_t* words, int count,
                                                            unsigned char* kept) noexcept {
    const __m512i limit = _mm512_set1_epi8(37);
    int n = 0;
    for (int i = 0; i < count; i += 64) {
        const int left = count - i;
        __m512i draws = _mm512_castsi128_si512(six_bits_sixteen(words + i, present_of(left, 0)));
        draws = _mm512_inserti32x4(draws, six_bits_sixteen(words + i + 16, present_of(left, 1)), 1);
        draws = _mm512_inserti32x4(draws, six_bits_sixteen(words + i + 32, present_of(left, 2)), 2);
        draws = _mm512_inserti32x4(draws, six_bits_sixteen(words + i + 48, present_of(left, 3)), 3);
        const __mmask64 present = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
        const __mmask64 on_wheel = _mm512_cmplt_epu8_mask(draws, limit) & present;
        const int kept_here = static_cast<int>(_mm_popcnt_u64(on_wheel));
        const __mmask64 written = kept_here >= 64 ? ~__mmask64{0} : (__mmask64{1} << kept_here) - 1;
        _mm512_mask_storeu_epi8(kept + n, written, _mm512_maskz_compress_epi8(on_wheel, draws));
        n += kept_here;
    }
    return n;
}

const bool has_avx512_compress = ZORVIK_SIFT_MOST >= 2 && processor_has_avx512_compress();

#endif

}  // namespace

int keep_wheel_numbers(const unsigned char* draws, int count, unsigned char* kept) noexcept {
#ifdef ZORVIK_VECTOR_WORDS
    if (has_ssse3) {
        const int whole = count - count % 16;
        const int n = keep_sixteen_at_a_time(draws, whole, kept);
        return n + keep_plainly(draws + whole, count - whole, kept + n);
    }
#endif
    return keep_plainly(draws, count, kept);
}

int sift_wheel_numbers(const std::uint32_t* words, int count, unsigned char* draws, unsigned char* kept) noexcept {
#ifdef ZORVIK_VECTOR_WORDS
    if (has_avx512_compress) return sift_sixty_four_at_a_time(words, count, kept);
#endif
    six_top_bits_of(words, count, draws);
    return keep_wheel_numbers(draws, count, kept);
}

}  // namespace zorvik
