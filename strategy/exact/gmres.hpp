// Restarted GMRES for the block solve (solver.hpp), on its own so that it can
// be tested on a small dense system.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace zorvik::exact {

// v -> A v.
using Apply = std::function<std::vector<double>(const std::vector<double>&)>;

// The Arnoldi process of one GMRES cycle, from a unit first vector: the
// Krylov basis and the Hessenberg matrix with its Givens rotations applied.
// None of it depends on the scale of the right-hand side, only on its
// direction, so that it can be worked out before the right-hand side is
// known (and on another thread) and then taken up by `gmres`.
class Krylov {
public:
    Krylov(std::vector<double> first, std::size_t length);

    // Adds the next column; false when there is none (the basis spans the
    // solution already, or holds `length` columns).
    bool extend(const Apply& apply, const Apply& precondition);
    // Adds columns until the residual left of a unit right-hand side is at
    // most `residual`, or no column is left to add.
    void extend_until(double residual, const Apply& apply, const Apply& precondition);

    std::size_t columns() const { return columns_; }
    std::size_t length() const { return length_; }
    const std::vector<double>& first() const { return basis_[0]; }
    // The rotations of column j, and whether its new direction was nought.
    double cos(std::size_t j) const { return cs_[j]; }
    double sin(std::size_t j) const { return sn_[j]; }
    bool last_direction(std::size_t j) const { return j + 1 == columns_ && !open_; }
    double h(std::size_t i, std::size_t j) const { return h_[i][j]; }
    const std::vector<double>& basis(std::size_t i) const { return basis_[i]; }

private:
    std::size_t length_;
    std::vector<std::vector<double>> basis_;
    std::vector<std::vector<double>> h_;  // Hessenberg, rotated
    std::vector<double> cs_, sn_;
    std::size_t columns_ = 0;
    bool open_ = true;        // another column may be added
    double unit_residual_ = 1.0;  // of a unit right-hand side, after the columns so far
};

// The longest basis a cycle keeps for n unknowns.
std::size_t restart_length_for(std::size_t n);

// Solves A z = rhs until the residual's 2-norm is below tolerance / sqrt(n),
// which bounds its 1-norm by `tolerance`. A solve that does not get there
// (200 restarts) returns its best: the caller measures the residual.
// `precondition`, when given, applies M^-1 for some M near A: the iteration
// works on A M^-1 (preconditioned on the right, so that its residual is A's).
// `prepared`, when given and its first vector is that of rhs, is the first
// cycle's process, extended here as far as the cycle needs (the figures are
// those of a solve without it).
std::vector<double> gmres(const Apply& apply, const std::vector<double>& rhs, double tolerance,
                          const Apply& precondition = nullptr, Krylov* prepared = nullptr);

// sqrt(a² + b²) without overflow or underflow on the way.
double hypot_of(double a, double b);

}  // namespace zorvik::exact
