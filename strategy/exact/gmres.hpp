// Restarted GMRES for the block solve (solver.hpp), on its own so that it can
// be tested on a small dense system.
//
// The method is GMRES(m) of Saad and Schultz (Y. Saad, M. H. Schultz, "GMRES:
// a generalized minimal residual algorithm for solving nonsymmetric linear
// systems", SIAM J. Sci. Stat. Comput. 7 (1986) 856-869): each cycle builds an
// orthonormal basis of the Krylov space of the residual by the Arnoldi process
// (modified Gram-Schmidt), and takes the step within it that leaves the least
// residual 2-norm, found by Givens rotations of the Hessenberg matrix as the
// columns come (so that the residual is known at every column without forming
// the step). The preconditioner acts on the right (Y. Saad, "Iterative Methods
// for Sparse Linear Systems", 2nd ed., SIAM 2003, algorithm 9.5): the basis
// is that of A M^-1, so that the residual the iteration sees and stops on is
// A's own.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace zorvik::exact {

// A linear map of vectors of one length n, x -> y, writing y into a buffer
// of the caller's of length n (which never overlaps x): the matrix product
// y = A x, or a preconditioner's y = M^-1 x.
using Product = std::function<void(std::span<const double> x, std::span<double> y)>;

// The Arnoldi process of one GMRES cycle, from a unit first vector: the
// Krylov basis and the Hessenberg matrix with its Givens rotations applied.
// None of it depends on the scale of the right-hand side, only on its
// direction, so that it can be worked out before the right-hand side is
// known (and on another thread) and then taken up by `gmres`.
class Krylov {
public:
    Krylov(std::vector<double> first, std::size_t length);

    // Adds the next column (one product, and one application of
    // `precondition` when it is given); false when there is none (the basis
    // spans the solution already, or holds `length` columns).
    bool extend(const Product& product, const Product& precondition);
    // Adds columns until a cycle that aims at `aim` for a unit right-hand
    // side would end (ends_cycle), or no column is left to add.
    void extend_until(double aim, const Product& product, const Product& precondition);

    std::size_t columns() const { return columns_; }
    std::size_t products() const { return products_; }  // taken so far (a column each, maybe one more)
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
    std::vector<double> preconditioned_;  // M^-1 of the last column, for the product
    std::size_t columns_ = 0;
    std::size_t products_ = 0;
    bool open_ = true;        // another column may be added
    double unit_residual_ = 1.0;  // of a unit right-hand side, after the columns so far
};

// Whether a cycle that aims at a residual 2-norm of `aim` ends with its
// column number `columns` (from 1), which leaves `residual`, its rotation's
// sine being `sine` (the residual after the column over the residual before):
// once within the aim, or once near it and stalled. Near the aim the rounding of the products, not the basis,
// bounds what the cycle reaches (the true residual stays above what the
// rotations reckon, and columns stop taking anything off): a restart from
// the residual worked out gets further in a few columns.
bool ends_cycle(std::size_t columns, double residual, double sine, double aim);

// The longest basis a cycle keeps for n unknowns.
std::size_t restart_length_for(std::size_t n);

// What a GMRES solve found, and what it took.
struct GmresOutcome {
    std::vector<double> x;      // the solution
    std::size_t iterations = 0;  // Arnoldi steps, over all cycles (each a product and an M^-1)
    std::size_t cycles = 0;      // cycles begun: restarts + 1 (0 for a right-hand side of nought)
    // Products taken here: the steps' (but for those of a prepared process)
    // and one after each cycle, for the residual it left.
    std::size_t products = 0;
    // ||rhs - A x|| / ||rhs|| (2-norms; 0 for a right-hand side of nought):
    // the residual worked out after the last cycle, or where the solve ran out
    // of cycles, its estimate from the rotations (equal but for rounding).
    double error = 0.0;
    bool converged = false;  // the residual got within the tolerance
};

// Solves A x = rhs, for n = rhs.size() unknowns, until the residual's 1-norm
// is at most `tolerance`. Each cycle aims at a 2-norm of tolerance / sqrt(n)
// (which bounds the 1-norm) and ends there or where it stalls near it
// (ends_cycle); the residual worked out after it decides whether another
// cycle follows. A solve that does not get there in 200 cycles returns its
// best, with `converged` false. `precondition`, when given, applies M^-1 for some M
// near A: the iteration works on A M^-1 (preconditioned on the right, so that
// its residual is A's). `prepared`, when given and its first vector is that
// of rhs (bit for bit), is the first cycle's process, extended here as far as
// the cycle needs (the answer is that of a solve without it).
GmresOutcome gmres(const Product& product, std::span<const double> rhs, double tolerance,
                   const Product& precondition = nullptr, Krylov* prepared = nullptr);

// sqrt(a² + b²) without overflow or underflow on the way.
double hypot_of(double a, double b);

}  // namespace zorvik::exact
