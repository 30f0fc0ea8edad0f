// Restarted GMRES for the block solve (solver.hpp), on its own so that it can
// be tested on a small dense system.
#pragma once

#include <functional>
#include <vector>

namespace zorvik::exact {

// v -> A v.
using Apply = std::function<std::vector<double>(const std::vector<double>&)>;

// Solves A z = rhs until the residual's 2-norm is below tolerance / sqrt(n),
// which bounds its 1-norm by `tolerance`. A solve that does not get there
// (200 restarts) returns its best: the caller measures the residual.
// `precondition`, when given, applies M^-1 for some M near A: the iteration
// works on A M^-1 (preconditioned on the right, so that its residual is A's).
std::vector<double> gmres(const Apply& apply, const std::vector<double>& rhs, double tolerance,
                          const Apply& precondition = nullptr);

// sqrt(a² + b²) without overflow or underflow on the way.
double hypot_of(double a, double b);

}  // namespace zorvik::exact
