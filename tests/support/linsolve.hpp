// The small dense complex systems of the plane-wave models in the tests: the
// fixed point u = M u + c of a network of one-sample fields, solved as
// (1 - M) u = c by Gaussian elimination with partial pivoting.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <utility>

namespace linsolve {

template <std::size_t N>
using Vec = std::array<std::complex<double>, N>;

// The solution x of a x = b.
template <std::size_t N>
Vec<N> solve(std::array<Vec<N>, N> a, Vec<N> b)
{
    for (std::size_t p = 0; p < N; ++p) {
        std::size_t best = p;
        for (std::size_t i = p + 1; i < N; ++i)
            if (std::abs(a[i][p]) > std::abs(a[best][p])) best = i;
        std::swap(a[p], a[best]);
        std::swap(b[p], b[best]);
        for (std::size_t i = p + 1; i < N; ++i) {
            const std::complex<double> f = a[i][p] / a[p][p];
            for (std::size_t j = p; j < N; ++j) a[i][j] -= f * a[p][j];
            b[i] -= f * b[p];
        }
    }
    Vec<N> x{};
    for (std::size_t i = N; i-- > 0;) {
        std::complex<double> s = b[i];
        for (std::size_t j = i + 1; j < N; ++j) s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    return x;
}

}  // namespace linsolve
