// The wheel numbers randint(0, 36) accepts among six-bit draws.
#pragma once

#include <cstdint>

namespace zorvik {

// Copies the values of `draws[0, count)` below 37 to `kept`, in order, and
// returns how many there were. `kept` has room for `count` values and may be
// `draws` itself.
int keep_wheel_numbers(const unsigned char* draws, int count, unsigned char* kept) noexcept;

// The wheel numbers randint(0, 36) takes from the Twister words
// `words[0, count)`, in order, into `kept` (room for `count`); returns how
// many. `draws` (room for `count`) may be used on the way.
int sift_wheel_numbers(const std::uint32_t* words, int count, unsigned char* draws, unsigned char* kept) noexcept;

}  // namespace zorvik
