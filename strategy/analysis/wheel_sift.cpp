#include "analysis/wheel_sift.hpp"

#include "rules/processor.hpp"

#include <array>

// On x86-64 processors with SSSE3 (nearly all of them), sixteen draws are
// sifted at a time with a byte shuffle, about three times as fast as the
// plain loop. The processor is asked once; the plain loop serves the rest.
#if defined(__x86_64__) || defined(_M_X64)
#define ZORVIK_SIFT_SSSE3 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#define ZORVIK_TARGET_SSSE3
#else
#define ZORVIK_TARGET_SSSE3 __attribute__((target("ssse3")))
#endif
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

#ifdef ZORVIK_SIFT_SSSE3

// For each set of eight draws (a bit each, set where the draw is kept): the
// shuffle that moves the kept ones to the front, and how many there are.
struct EightWay {
    std::array<std::array<unsigned char, 8>, 256> shuffle{};
    std::array<unsigned char, 256> kept{};
};

constexpr EightWay kEightWay = [] {
    EightWay table;
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int j = 0; j < 8; ++j)
            if ((mask >> j) & 1) table.shuffle[mask][n++] = static_cast<unsigned char>(j);
        table.kept[mask] = static_cast<unsigned char>(n);
        for (int j = n; j < 8; ++j) table.shuffle[mask][j] = 0x80;  // a zero byte
    }
    return table;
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

const bool has_ssse3 = processor_has_ssse3();

#endif

}  // namespace

int keep_wheel_numbers(const unsigned char* draws, int count, unsigned char* kept) noexcept {
#ifdef ZORVIK_SIFT_SSSE3
    if (has_ssse3) {
        const int whole = count - count % 16;
        const int n = keep_sixteen_at_a_time(draws, whole, kept);
        return n + keep_plainly(draws + whole, count - whole, kept + n);
    }
#endif
    return keep_plainly(draws, count, kept);
}

}  // namespace zorvik
