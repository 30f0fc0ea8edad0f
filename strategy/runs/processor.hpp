// What the processor offers beyond the x86-64 baseline, asked once.
#pragma once

namespace zorvik {

bool processor_has_ssse3() noexcept;
bool processor_has_avx2() noexcept;  // and the system saves its registers
// AVX-512 F, BW and VBMI2 (the byte compress), and the system saves the
// 512-bit registers.
bool processor_has_avx512_compress() noexcept;

}  // namespace zorvik
