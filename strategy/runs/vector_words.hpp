// What the vector code of the Twister blocks and the sift shares on x86-64:
// the attributes that let a function use an instruction set beyond the
// baseline (the processor is asked first, runs/processor.hpp), and eight or
// sixteen Twister words in one register, which the tempering of
// rules/twister.hpp takes as it takes one word.
//
// GCC and clang give the words as vectors of their own; Microsoft's compiler,
// which has none, gets the few operations the tempering uses on the
// intrinsics' types. Elsewhere ZORVIK_VECTOR_WORDS is not defined and the
// callers take their plain loops.
#pragma once

#include "rules/compiler.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#define ZORVIK_VECTOR_WORDS 1
#include <immintrin.h>

#if ZORVIK_MSVC
#define ZORVIK_TARGET_SSSE3
#define ZORVIK_TARGET_AVX2
#define ZORVIK_TARGET_AVX512_COMPRESS
#else
#define ZORVIK_TARGET_SSSE3 __attribute__((target("ssse3")))
#define ZORVIK_TARGET_AVX2 __attribute__((target("avx2")))
#define ZORVIK_TARGET_AVX512_COMPRESS __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))
#endif

namespace zorvik {

#if ZORVIK_MSVC
// The intrinsics of each width under one name.
inline __m256i xor_lanes(__m256i a, __m256i b) noexcept { return _mm256_xor_si256(a, b); }
inline __m512i xor_lanes(__m512i a, __m512i b) noexcept { return _mm512_xor_si512(a, b); }
inline __m256i and_lanes(__m256i a, int mask) noexcept { return _mm256_and_si256(a, _mm256_set1_epi32(mask)); }
inline __m512i and_lanes(__m512i a, int mask) noexcept { return _mm512_and_si512(a, _mm512_set1_epi32(mask)); }
inline __m256i right_lanes(__m256i a, int k) noexcept { return _mm256_srli_epi32(a, k); }
inline __m512i right_lanes(__m512i a, int k) noexcept { return _mm512_srli_epi32(a, k); }
inline __m256i left_lanes(__m256i a, int k) noexcept { return _mm256_slli_epi32(a, k); }
inline __m512i left_lanes(__m512i a, int k) noexcept { return _mm512_slli_epi32(a, k); }

// Words lane by lane: ^=, shifts by a count, & with one mask for every lane.
template <class Vector>
struct Lanes {
    Vector v;
    explicit Lanes(Vector words) noexcept : v(words) {}
    explicit operator Vector() const noexcept { return v; }
    friend Lanes& operator^=(Lanes& a, Lanes b) noexcept {
        a.v = xor_lanes(a.v, b.v);
        return a;
    }
    friend Lanes operator>>(Lanes a, int k) noexcept { return Lanes(right_lanes(a.v, k)); }
    friend Lanes operator<<(Lanes a, int k) noexcept { return Lanes(left_lanes(a.v, k)); }
    friend Lanes operator&(Lanes a, std::uint32_t mask) noexcept {
        return Lanes(and_lanes(a.v, static_cast<int>(mask)));
    }
};
using Words8 = Lanes<__m256i>;
using Words16 = Lanes<__m512i>;
#else
// Operations on these act lane by lane; Words8(m) and __m256i(w) convert.
typedef std::uint32_t Words8 __attribute__((vector_size(32)));
typedef std::uint32_t Words16 __attribute__((vector_size(64)));
#endif

}  // namespace zorvik

#endif
