#include "exact/gmres.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

namespace zorvik::exact {
namespace {

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    // Four sums side by side: one would wait on each addition's latency.
    const std::size_t n = a.size();
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) {
        s0 += a[t] * b[t];
        s1 += a[t + 1] * b[t + 1];
        s2 += a[t + 2] * b[t + 2];
        s3 += a[t + 3] * b[t + 3];
    }
    for (; t < n; ++t) s0 += a[t] * b[t];
    return (s0 + s1) + (s2 + s3);
}

double one_norm(const std::vector<double>& a) {
    double s = 0.0;
    for (double x : a) s += std::fabs(x);
    return s;
}

// Bitwise, so 0.0 and -0.0 differ: a prepared basis is taken up only if the cycle would start from
// exactly the same vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

// Written out rather than std::hypot, whose versioned libm symbol would
// raise the glibc the wheel needs.
double hypot_of(double a, double b) {
    a = std::fabs(a);
    b = std::fabs(b);
    const double big = std::max(a, b), small = std::min(a, b);
    if (big == 0.0 || big > std::numeric_limits<double>::max()) return big;
    const double r = small / big;
    return big * std::sqrt(1.0 + r * r);
}

// A basis long enough for a large block's whole first cycle (as far as
// kBasisBytes allow): a restart drops what the basis has found, so that
// restarting every 60 columns takes about twice the passes.
std::size_t restart_length_for(std::size_t n) {
    constexpr std::size_t kBasisBytes = std::size_t{64} << 20;
    // The + 1 keeps n = 0 from dividing by zero. For 100,000 unknowns 64 MiB hold 83 vectors; a
    // million would get 8, raised to 60; 10 unknowns get 10.
    return std::min(std::clamp<std::size_t>(kBasisBytes / (sizeof(double) * n + 1), 60, 240), n);
}

Krylov::Krylov(std::vector<double> first, std::size_t length)
    : length_(length), h_(length + 1, std::vector<double>(length, 0.0)), cs_(length), sn_(length) {
    basis_.reserve(length + 1);
    basis_.push_back(std::move(first));
    open_ = length_ > 0;
}

bool Krylov::extend(const Product& product, const Product& precondition) {
    if (!open_) return false;
    const std::size_t j = columns_, n = basis_[0].size();
    std::vector<double> w(n);
    if (precondition) {
        preconditioned_.resize(n);
        precondition(basis_[j], preconditioned_);
        product(preconditioned_, w);
    } else {
        product(basis_[j], w);
    }
    ++products_;
    for (std::size_t i = 0; i <= j; ++i) {  // modified Gram-Schmidt
        h_[i][j] = dot(w, basis_[i]);
        for (std::size_t t = 0; t < n; ++t) w[t] -= h_[i][j] * basis_[i][t];
    }
    const double w_norm = std::sqrt(dot(w, w));
    h_[j + 1][j] = w_norm;
    for (std::size_t i = 0; i < j; ++i) {
        const double a = cs_[i] * h_[i][j] + sn_[i] * h_[i + 1][j];
        h_[i + 1][j] = -sn_[i] * h_[i][j] + cs_[i] * h_[i + 1][j];
        h_[i][j] = a;
    }
    const double d = hypot_of(h_[j][j], h_[j + 1][j]);
    if (d == 0.0) {  // nothing new: the solution is in the basis so far
        open_ = false;
        return false;
    }
    cs_[j] = h_[j][j] / d;
    sn_[j] = h_[j + 1][j] / d;
    h_[j][j] = d;
    h_[j + 1][j] = 0.0;
    unit_residual_ = std::fabs(-sn_[j] * unit_residual_);
    columns_ = j + 1;
    if (w_norm == 0.0 || columns_ == length_) {
        open_ = false;
    } else {
        for (double& x : w) x /= w_norm;
        basis_.push_back(std::move(w));
    }
    return true;
}

void Krylov::extend_until(double aim, const Product& product, const Product& precondition) {
    while (!(columns_ > 0 && ends_cycle(columns_, unit_residual_, std::fabs(sn_[columns_ - 1]), aim)) &&
           extend(product, precondition)) {
    }
}

bool ends_cycle(std::size_t columns, double residual, double sine, double aim) {
    // Near: within a hundred times the aim. Stalled: a column, from the
    // fourth on, that takes off less than half of what is left (converging,
    // each takes off most; the first few of a restart may take off little).
    constexpr double kNear = 100.0, kStalled = 0.5;
    constexpr std::size_t kFirstToStall = 4;
    return residual <= aim || (columns >= kFirstToStall && residual <= kNear * aim && sine > kStalled);
}

GmresOutcome gmres(const Product& product, std::span<const double> rhs, double tolerance,
                   const Product& precondition, Krylov* prepared) {
    const std::size_t n = rhs.size();
    constexpr std::size_t kCycles = 200;
    const double limit = tolerance / std::sqrt(static_cast<double>(n));  // a 2-norm this small bounds the 1-norm
    GmresOutcome out;
    std::vector<double>& z = out.x;
    z.assign(n, 0.0);
    std::vector<double> r(rhs.begin(), rhs.end()), step(n), preconditioned(precondition ? n : 0);
    const double rhs_norm = std::sqrt(dot(r, r));
    double residual = rhs_norm;  // GMRES's account of ||rhs - A z||
    for (std::size_t cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle > 0) {
            product(z, r);
            ++out.products;
            for (std::size_t i = 0; i < n; ++i) r[i] = rhs[i] - r[i];
        }
        const double beta = std::sqrt(dot(r, r));
        residual = beta;
        if (beta <= limit || one_norm(r) <= tolerance) {
            out.converged = true;
            break;
        }
        ++out.cycles;
        const std::size_t m = restart_length_for(n);
        for (double& x : r) x /= beta;
        std::optional<Krylov> own;
        Krylov* krylov = prepared;
        if (cycle > 0 || !prepared || prepared->length() != m || !same_bits(prepared->first(), r))
            krylov = &own.emplace(r, m);
        const std::size_t products_before = krylov->products();
        std::vector<double> g(m + 1, 0.0);
        g[0] = beta;
        std::size_t used = 0;
        for (std::size_t j = 0; j < m; ++j) {
            if (j == krylov->columns() && !krylov->extend(product, precondition)) break;
            ++out.iterations;
            g[j + 1] = -krylov->sin(j) * g[j];
            g[j] = krylov->cos(j) * g[j];
            used = j + 1;
            residual = std::fabs(g[j + 1]);
            if (ends_cycle(j + 1, residual, std::fabs(krylov->sin(j)), limit * 0.5) || krylov->last_direction(j)) break;
        }
        out.products += krylov->products() - products_before;
        // z += M^-1 basis y, y from the triangular system.
        std::vector<double> y(used, 0.0);
        for (std::size_t i = used; i-- > 0;) {
            double s = g[i];
            for (std::size_t t = i + 1; t < used; ++t) s -= krylov->h(i, t) * y[t];
            y[i] = s / krylov->h(i, i);
        }
        std::fill(step.begin(), step.end(), 0.0);
        for (std::size_t i = 0; i < used; ++i) {
            const std::vector<double>& b = krylov->basis(i);
            for (std::size_t t = 0; t < n; ++t) step[t] += y[i] * b[t];
        }
        if (precondition) {
            precondition(step, preconditioned);
            for (std::size_t t = 0; t < n; ++t) z[t] += preconditioned[t];
        } else {
            for (std::size_t t = 0; t < n; ++t) z[t] += step[t];
        }
    }
    if (!out.converged) out.converged = residual <= limit;  // out of cycles: by the rotations' account
    out.error = rhs_norm > 0.0 ? residual / rhs_norm : 0.0;
    return out;
}

}  // namespace zorvik::exact
