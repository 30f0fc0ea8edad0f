// Native frames on the paths that call back into Python stay small: a host
// callback may call the module again, and the interpreter's recursion limit
// only protects the stack if each level of such re-entry costs little of it.
// A function whose locals are not needed while a deeper call runs is kept out
// of line, so that its frame is gone before that call is made.
#pragma once

#if defined(_MSC_VER) || (defined(ZORVIK_MSVC) && ZORVIK_MSVC)
#define ZORVIK_NOINLINE __declspec(noinline)
#elif defined(__GNUC__) || defined(__clang__)
#define ZORVIK_NOINLINE __attribute__((noinline))
#else
#define ZORVIK_NOINLINE
#endif
