#include "exact/gmres.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace zorvik::exact {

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

// The large blocks need about a hundred passes: a basis that long (as far
// as kBasisBytes allow) converges in half the passes that restarts every
// 60 take (measured on 20.6 M states: 97 passes a block against 210).
std::vector<double> gmres(const Apply& apply, const std::vector<double>& rhs, double tolerance,
                          const Apply& precondition) {
    const std::size_t n = rhs.size();
    constexpr std::size_t kBasisBytes = std::size_t{64} << 20;
    const std::size_t restart_length = std::clamp<std::size_t>(kBasisBytes / (sizeof(double) * n + 1), 60, 240);
    constexpr int kRestarts = 200;
    auto dot = [n](const std::vector<double>& a, const std::vector<double>& b) {
        // Four sums side by side: one would wait on each addition's latency.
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
    };
    const double limit = tolerance / std::sqrt(static_cast<double>(n));  // a 2-norm this small bounds the 1-norm
    std::vector<double> z(n, 0.0);
    std::vector<double> r = rhs;
    for (int restart = 0; restart < kRestarts; ++restart) {
        if (restart > 0) {
            r = apply(z);
            for (std::size_t i = 0; i < n; ++i) r[i] = rhs[i] - r[i];
        }
        const double beta = std::sqrt(dot(r, r));
        if (beta <= limit) break;
        const std::size_t m = std::min(restart_length, n);
        std::vector<std::vector<double>> basis{r};
        for (double& x : basis[0]) x /= beta;
        std::vector<std::vector<double>> h(m + 1, std::vector<double>(m, 0.0));  // Hessenberg, rotated
        std::vector<double> cs(m), sn(m), g(m + 1, 0.0);
        g[0] = beta;
        std::size_t used = 0;
        for (std::size_t j = 0; j < m; ++j) {
            std::vector<double> w = apply(precondition ? precondition(basis[j]) : basis[j]);
            for (std::size_t i = 0; i <= j; ++i) {  // modified Gram-Schmidt
                h[i][j] = dot(w, basis[i]);
                for (std::size_t t = 0; t < n; ++t) w[t] -= h[i][j] * basis[i][t];
            }
            const double w_norm = std::sqrt(dot(w, w));
            h[j + 1][j] = w_norm;
            for (std::size_t i = 0; i < j; ++i) {
                const double a = cs[i] * h[i][j] + sn[i] * h[i + 1][j];
                h[i + 1][j] = -sn[i] * h[i][j] + cs[i] * h[i + 1][j];
                h[i][j] = a;
            }
            const double d = hypot_of(h[j][j], h[j + 1][j]);
            if (d == 0.0) break;  // nothing new: the solution is in the basis so far
            cs[j] = h[j][j] / d;
            sn[j] = h[j + 1][j] / d;
            h[j][j] = d;
            h[j + 1][j] = 0.0;
            g[j + 1] = -sn[j] * g[j];
            g[j] = cs[j] * g[j];
            used = j + 1;
            if (std::fabs(g[j + 1]) <= limit * 0.5 || w_norm == 0.0 || j + 1 == m) break;
            for (double& x : w) x /= w_norm;
            basis.push_back(std::move(w));
        }
        // z += M^-1 basis y, y from the triangular system.
        std::vector<double> y(used, 0.0);
        for (std::size_t i = used; i-- > 0;) {
            double s = g[i];
            for (std::size_t t = i + 1; t < used; ++t) s -= h[i][t] * y[t];
            y[i] = s / h[i][i];
        }
        std::vector<double> step(n, 0.0);
        for (std::size_t i = 0; i < used; ++i)
            for (std::size_t t = 0; t < n; ++t) step[t] += y[i] * basis[i][t];
        if (precondition) step = precondition(step);
        for (std::size_t t = 0; t < n; ++t) z[t] += step[t];
    }
    return z;
}

}  // namespace zorvik::exact
