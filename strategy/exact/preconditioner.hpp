// A preconditioner for a block's reset system (solver.hpp).
//
// From a reset row (no losses, even money) the mass comes back to reset rows
// of other balances before it leaves the block: a random walk over the reset
// balances that returns nearly all its mass each excursion (99.6 % in the
// large blocks at (0.05, 100, 10, 50)), so that GMRES alone needs about a
// hundred passes there. Away from the block's edges the walk looks the same
// from every balance: its jumps are those from the reset row nearest the
// middle. The preconditioner is that walk made circular over the grid of
// reset balances, whose inverse is a division in Fourier space; it cuts the
// passes three to four times on the largest blocks.
#pragma once

#include "exact/gmres.hpp"

#include <cstddef>
#include <vector>

namespace zorvik::exact {

// M^-1 for M = I - (the walk with the jumps of `column`, the mass that comes
// back to each reset row from reset row `middle`), over reset rows at
// `balances`, applied by a division in Fourier space. Empty when the
// balances lie on no grid (fewer than two of them). The map keeps its
// transform's buffers: one caller at a time.
Product circular_walk_inverse(const std::vector<long long>& balances, const std::vector<double>& column,
                              std::size_t middle);

// The reset row whose balance lies nearest the middle of their range.
std::size_t middle_of(const std::vector<long long>& balances);

}  // namespace zorvik::exact
