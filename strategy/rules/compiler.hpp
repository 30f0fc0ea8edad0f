// Where compilers differ, the code takes Microsoft's forms when ZORVIK_MSVC
// is 1: under Microsoft's compiler itself, not clang-cl (which takes the GCC
// forms). A check build may define it as 1 under clang to compile those forms
// for names and types.
#pragma once

#ifndef ZORVIK_MSVC
#if defined(_MSC_VER) && !defined(__clang__)
#define ZORVIK_MSVC 1
#else
#define ZORVIK_MSVC 0
#endif
#endif

// A function inlined wherever it is called: a run's loop, so that the draw
// cursor stays in registers where its runs are played.
#if ZORVIK_MSVC
#define ZORVIK_ALWAYS_INLINE __forceinline
#elif defined(__GNUC__)
#define ZORVIK_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZORVIK_ALWAYS_INLINE inline
#endif
