/*
 * Approximates the inverse of I - P, for a walk P between balances, by letting the walk run on a
 * ring, where the inverse is a pointwise multiplication between two Fourier transforms. The moves
 * from one state, such as the central one that middle_of picks, stand for the moves from every
 * state. circular_walk_inverse lays them on an even grid of balances and keeps the reciprocals of
 * their transform; the map it returns scatters a vector onto that grid, filters it and gathers it
 * back.
 */
#include "exact/preconditioner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace zorvik::exact {
namespace {

// An in-place radix-2 FFT over (real, imaginary) arrays of a power-of-two
// size, its twiddles made once; the inverse leaves out the 1 / size.
class Fft {
public:
    explicit Fft(std::size_t size) : size_(size), cos_(size / 2), sin_(size / 2) {
        const double pi = std::acos(-1.0);
        for (std::size_t k = 0; k < size / 2; ++k) {
            const double angle = -2.0 * pi * static_cast<double>(k) / static_cast<double>(size);
            cos_[k] = std::cos(angle);
            sin_[k] = std::sin(angle);
        }
    }

    std::size_t size() const { return size_; }

    void run(double* re, double* im, bool inverse) const {
        const std::size_t n = size_;
        // j runs through the bit-reversed counterparts of i by adding one at the top bit and
        // carrying downwards: for n = 8 it goes 4, 2, 6, 1. Swapping only when i < j exchanges
        // each pair once; a second swap would undo the first.
        for (std::size_t i = 1, j = 0; i < n; ++i) {  // bit reversal
            std::size_t bit = n >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) {
                std::swap(re[i], re[j]);
                std::swap(im[i], im[j]);
            }
        }
        const double sign = inverse ? -1.0 : 1.0;
        for (std::size_t length = 2; length <= n; length <<= 1) {
            // The twiddles are tabled for the full size, so shorter passes skip through them: with
            // n = 8 and length 4, k = 1 reads entry 2, a quarter turn.
            const std::size_t half = length / 2, stride = n / length;
            for (std::size_t i = 0; i < n; i += length) {
                for (std::size_t k = 0; k < half; ++k) {
                    const double wr = cos_[k * stride], wi = sign * sin_[k * stride];
                    const std::size_t a = i + k, b = a + half;
                    const double vr = re[b] * wr - im[b] * wi, vi = re[b] * wi + im[b] * wr;
                    re[b] = re[a] - vr;
                    im[b] = im[a] - vi;
                    re[a] += vr;
                    im[a] += vi;
                }
            }
        }
    }

private:
    std::size_t size_;
    std::vector<double> cos_, sin_;
};

struct CircularWalk {
    Fft fft;
    std::vector<double> inverse_re, inverse_im;  // 1 / (1 - the walk's transform), over the size
    std::vector<std::size_t> at;                 // each reset row's place on the grid
    std::vector<double> re, im;                  // the transform of the vector it is applied to
};

}  // namespace

// The index of the balance nearest the midpoint of the range, which need not be the median: 0, 10,
// 100 aims at 50 and gives index 1. The first wins a tie, and `balances` must not be empty.
std::size_t middle_of(const std::vector<long long>& balances) {
    const auto [low, high] = std::minmax_element(balances.begin(), balances.end());
    const long long target = *low + (*high - *low) / 2;
    std::size_t middle = 0;
    for (std::size_t i = 0; i < balances.size(); ++i)
        if (std::llabs(balances[i] - target) < std::llabs(balances[middle] - target)) middle = i;
    return middle;
}

Product circular_walk_inverse(const std::vector<long long>& balances, const std::vector<double>& column,
                            std::size_t middle) {
    const std::size_t n = balances.size();
    if (n < 2) return nullptr;
    const long long low = *std::min_element(balances.begin(), balances.end());
    long long step = 0;
    // The widest grid that meets every balance: 100, 250, 400 give a step of 150 and a span of 3,
    // hence a ring of 4. The step stays 0 when all balances are equal.
    for (long long b : balances) step = std::gcd(step, b - low);
    if (step == 0) return nullptr;
    const long long high = *std::max_element(balances.begin(), balances.end());
    const std::size_t span = static_cast<std::size_t>((high - low) / step) + 1;
    std::size_t size = 1;
    while (size < span) size <<= 1;

    auto walk = std::make_shared<CircularWalk>(CircularWalk{Fft(size), {}, {}, std::vector<std::size_t>(n), {}, {}});
    std::vector<double> re(size, 0.0), im(size, 0.0);
    const long long m = static_cast<long long>(size);
    for (std::size_t j = 0; j < n; ++j) {
        const long long jump = (balances[j] - balances[middle]) / step;
        // Downward jumps wrap to the ring's far end: on a ring of 4, a jump of -1 lands at 3. The
        // double remainder is needed because % keeps the sign of a negative jump.
        re[static_cast<std::size_t>((jump % m + m) % m)] += column[j];
        walk->at[j] = static_cast<std::size_t>((balances[j] - low) / step);
    }
    walk->fft.run(re.data(), im.data(), false);
    walk->inverse_re.resize(size);
    walk->inverse_im.resize(size);
    for (std::size_t k = 0; k < size; ++k) {
        // The reciprocal of a + ib is (a - ib) / (a² + b²); the factor `size` makes up for the
        // scaling that the inverse transform leaves out.
        const double a = 1.0 - re[k], b = -im[k], norm = (a * a + b * b) * static_cast<double>(size);
        if (!(norm > 0.0)) return nullptr;  // a walk that keeps all its mass: no inverse to offer
        walk->inverse_re[k] = a / norm;
        walk->inverse_im[k] = -b / norm;
    }
    // The transforms' buffers go with the map: it serves one caller at a time.
    walk->re.resize(size);
    walk->im.resize(size);
    // Copies of the returned map share one `walk`, buffers included, so they must not run at the
    // same time either.
    return [walk](std::span<const double> y, std::span<double> out) {
        std::vector<double>& r = walk->re;
        std::vector<double>& i = walk->im;
        std::fill(r.begin(), r.end(), 0.0);
        std::fill(i.begin(), i.end(), 0.0);
        for (std::size_t j = 0; j < y.size(); ++j) r[walk->at[j]] += y[j];
        walk->fft.run(r.data(), i.data(), false);
        for (std::size_t k = 0; k < r.size(); ++k) {
            const double a = r[k], b = i[k], c = walk->inverse_re[k], d = walk->inverse_im[k];
            r[k] = a * c - b * d;
            i[k] = a * d + b * c;
        }
        walk->fft.run(r.data(), i.data(), true);
        // Input and walk are both real, so the imaginary part left here is only rounding; grid
        // places without a row are dropped.
        for (std::size_t j = 0; j < y.size(); ++j) out[j] = r[walk->at[j]];
    };
}

}  // namespace zorvik::exact
