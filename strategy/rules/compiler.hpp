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
