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
// Words lane by lane: ^=, shifts by a count, & with one mask for every lane.
struct Words8 {
    __m256i v;
    explicit Words8(__m256i words) noexcept : v(words) {}
    explicit operator __m256i() const noexcept { return v; }
};
inline Words8& operator^=(Words8& a, Words8 b) noexcept {
    a.v = _mm256_xor_si256(a.v, b.v);
    return a;
}
inline Words8 operator>>(Words8 a, int k) noexcept { return Words8(_mm256_srli_epi32(a.v, k)); }
inline Words8 operator<<(Words8 a, int k) noexcept { return Words8(_mm256_slli_epi32(a.v, k)); }
inline Words8 operator&(Words8 a, std::uint32_t mask) noexcept {
    return Words8(_mm256_and_si256(a.v, _mm256_set1_epi32(static_cast<int>(mask))));
}

struct Words16 {
    __m512i v;
    explicit Words16(__m512i words) noexcept : v(words) {}
    explicit operator __m512i() const noexcept { return v; }
};
inline Words16& operator^=(Words16& a, Words16 b) noexcept {
    a.v = _mm512_xor_si512(a.v, b.v);
    return a;
}
inline Words16 operator>>(Words16 a, int k) noexcept { return Words16(_mm512_srli_epi32(a.v, k)); }
inline Words16 operator<<(Words16 a, int k) noexcept { return Words16(_mm512_slli_epi32(a.v, k)); }
inline Words16 operator&(Words16 a, std::uint32_t mask) noexcept {
    return Words16(_mm512_and_si512(a.v, _mm512_set1_epi32(static_cast<int>(mask))));
}
#else
// Operations on these act lane by lane; Words8(m) and __m256i(w) convert.
typedef std::uint32_t Words8 __attribute__((vector_size(32)));
typedef std::uint32_t Words16 __attribute__((vector_size(64)));
#endif

}  // namespace zorvik

#endif
