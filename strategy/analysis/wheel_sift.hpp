// The wheel numbers randint(0, 36) accepts among six-bit draws.
#pragma once

namespace zorvik {

// Copies the values of `draws[0, count)` below 37 to `kept`, in order, and
// returns how many there were. `kept` has room for `count` values and may be
// `draws` itself.
int keep_wheel_numbers(const unsigned char* draws, int count, unsigned char* kept) noexcept;

}  // namespace zorvik
