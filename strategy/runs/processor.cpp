#include "runs/processor.hpp"

#include "rules/compiler.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#if ZORVIK_MSVC
#include <immintrin.h>
#include <intrin.h>
#define ZORVIK_ASK_CPUID 1
#endif
#define ZORVIK_X86_64 1
#endif

namespace zorvik {
namespace {

#ifdef ZORVIK_ASK_CPUID
bool ask_ssse3() noexcept {
    int registers[4];
    __cpuid(registers, 1);
    return (registers[2] & (1 << 9)) != 0;  // ECX bit 9
}

bool ask_avx2() noexcept {
    int registers[4];
    __cpuid(registers, 1);
    const bool avx = (registers[2] & (1 << 28)) != 0, xsave_enabled = (registers[2] & (1 << 27)) != 0;
    if (!avx || !xsave_enabled) return false;
    if ((_xgetbv(0) & 6) != 6) return false;  // the system saves the XMM and YMM registers
    __cpuidex(registers, 7, 0);
    return (registers[1] & (1 << 5)) != 0;  // EBX bit 5
}

bool ask_avx512_compress() noexcept {
    int registers[4];
    __cpuid(registers, 1);
    if ((registers[2] & (1 << 27)) == 0) return false;  // OSXSAVE
    if ((_xgetbv(0) & 0xe6) != 0xe6) return false;       // XMM, YMM, opmask and ZMM state saved
    __cpuidex(registers, 7, 0);
    const bool f = (registers[1] & (1 << 16)) != 0, bw = (registers[1] & (1 << 30)) != 0;
    const bool vbmi2 = (registers[2] & (1 << 6)) != 0;
    return f && bw && vbmi2;
}
#elif defined(ZORVIK_X86_64)
// The features are read by a constructor of the runtime library; a caller
// that runs during static initialisation may come before it.
bool ask_ssse3() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
bool ask_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
// The runtime library reports AVX-512 features only where the system saves
// the 512-bit state.
bool ask_avx512_compress() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2");
}
#else
bool ask_ssse3() noexcept { return false; }
bool ask_avx2() noexcept { return false; }
bool ask_avx512_compress() noexcept { return false; }
#endif

}  // namespace

bool processor_has_ssse3() noexcept {
    static const bool has = ask_ssse3();
    return has;
}

bool processor_has_avx2() noexcept {
    static const bool has = ask_avx2();
    return has;
}

bool processor_has_avx512_compress() noexcept {
    static const bool has = ask_avx512_compress();
    return has;
}

}  // namespace zorvik
