// The Twister's next block of 624 words, and the six top bits of its outputs,
// eight words at a time on processors with AVX2, word by word elsewhere; the
// same values either way.
#pragma once

#include "rules/twister.hpp"

namespace zorvik {

// Mt19937::regenerate(), the fastest way this processor allows.
void regenerate_block(Mt19937& mt) noexcept;

// six_top_bits(words[i]) into draws[i] for i in [0, count).
void six_top_bits_of(const std::uint32_t* words, int count, unsigned char* draws) noexcept;

}  // namespace zorvik
