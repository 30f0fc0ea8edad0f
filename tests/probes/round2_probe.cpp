// A probe of the native round(x, 2), for tests/test_analysis_round.py.
//
//   round2_probe < DOUBLES > ROUNDED
//       reads doubles as raw machine words until the end of its input and
//       writes each rounded to two decimals, in the same form.
#include "rules/round2.hpp"

#include <cstdio>
#include <vector>

int main() {
    std::vector<double> xs(1 << 16);
    for (;;) {
        const std::size_t n = std::fread(xs.data(), sizeof(double), xs.size(), stdin);
        if (n == 0) return 0;
        for (std::size_t i = 0; i < n; ++i) xs[i] = zorvik::round2(xs[i]);
        std::fwrite(xs.data(), sizeof(double), n, stdout);
    }
}
