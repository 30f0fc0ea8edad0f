// A probe of GMRES (exact/gmres.hpp) and the circular-walk preconditioner
// (exact/preconditioner.hpp), for tests/test_gmres.py.
//
// Reads doubles on stdin: n, the tolerance, whether to precondition (0 or 1),
// A by rows (n * n), rhs (n). Writes doubles on stdout: x (n), then the
// iterations, the cycles, the products, the error (the relative residual
// GMRES reports) and whether it converged (0 or 1). Exits with 1 on short
// input, 2 when the preconditioner declines the system.
#include "exact/gmres.hpp"
#include "exact/preconditioner.hpp"

#include <cstddef>
#include <cstdio>
#include <span>
#include <vector>

int main() {
    double header[3];
    if (std::fread(header, sizeof(double), 3, stdin) != 3) return 1;
    const std::size_t n = static_cast<std::size_t>(header[0]);
    std::vector<double> a(n * n), rhs(n);
    if (std::fread(a.data(), sizeof(double), n * n, stdin) != n * n) return 1;
    if (std::fread(rhs.data(), sizeof(double), n, stdin) != n) return 1;
    std::size_t products = 0;
    const zorvik::exact::Product product = [&](std::span<const double> x, std::span<double> y) {
        ++products;
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = 0.0;
            for (std::size_t j = 0; j < n; ++j) y[i] += a[i * n + j] * x[j];
        }
    };
    zorvik::exact::Product precondition = nullptr;
    if (header[2] != 0) {  // the circular walk of the jumps from the middle unknown, at balances 0, 1, ...
        std::vector<long long> balances(n);
        for (std::size_t i = 0; i < n; ++i) balances[i] = static_cast<long long>(i);
        const std::size_t middle = zorvik::exact::middle_of(balances);
        std::vector<double> column(n);
        for (std::size_t i = 0; i < n; ++i) column[i] = (i == middle) - a[i * n + middle];
        precondition = zorvik::exact::circular_walk_inverse(balances, column, middle);
        if (!precondition) return 2;
    }
    const zorvik::exact::GmresOutcome solved = zorvik::exact::gmres(product, rhs, header[1], precondition);
    // The count it reports is the count it took.
    if (solved.products != products) return 3;
    std::vector<double> out = solved.x;
    out.insert(out.end(), {static_cast<double>(solved.iterations), static_cast<double>(solved.cycles),
                           static_cast<double>(solved.products), solved.error, solved.converged ? 1.0 : 0.0});
    std::fwrite(out.data(), sizeof(double), out.size(), stdout);
}
