// What the processor offers beyond the x86-64 baseline, asked once.
#pragma once

namespace zorvik {

bool processor_has_ssse3() noexcept;
bool processor_has_avx2() noexcept;  // and the system saves its registers

}  // namespace zorvik
