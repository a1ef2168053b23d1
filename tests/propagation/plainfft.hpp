// Plain rendering of the radix-2 transform for the tests: 1-based bit reversal
// by exchanges, cos and sin evaluated at every butterfly, complex arithmetic as
// written, division by n at the end of the inverse. The fast transforms must
// match it to the last bit.
#pragma once

#include <cmath>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "beams/field.hpp"

namespace plainfft {

inline std::vector<cplx> plain_fft1d(std::span<const cplx> x, int isign, int n)
{
    std::vector<cplx> t(x.begin(), x.begin() + n);
    int j = 1;
    for (int i = 1; i <= n; ++i) {
        if (j > i) std::swap(t[i - 1], t[j - 1]);
        int m = n / 2;
        while (m > 1 && j > m) {
            j = j - m;
            m = m / 2;
        }
        j = j + m;
    }
    if (n > 1) {
        int h = 1;
        double theta = std::numbers::pi;
        int f = n;
        do {
            for (int g = 0; g <= n / (2 * h) - 1; ++g) {
                for (int k = 0; k <= h - 1; ++k) {
                    const cplx u = t[2 * h * g + k];
                    const cplx v = t[2 * h * g + h + k];
                    const double alpha = (k * theta) * isign;
                    const cplx w = cplx(std::cos(alpha), std::sin(alpha));
                    const cplx p = w * v;
                    t[2 * h * g + k] = u + p;
                    t[2 * h * g + h + k] = u - p;
                }
            }
            theta = theta / 2;
            h = h * 2;
            f = f / 2;
        } while (f > 1);
    }
    if (isign == -1)
        for (cplx& z : t) z = z / static_cast<double>(n);
    return t;
}

inline field plain_fft2d(const field& a, int isign, int nx, int ny)
{
    field work(a.size());
    std::vector<cplx> line(ny);
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) line[j] = a[i + j * nx];
        const std::vector<cplx> r = plain_fft1d(line, isign, ny);
        for (int j = 0; j < ny; ++j) work[i + j * nx] = r[j];
    }
    std::vector<cplx> row(nx);
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) row[i] = work[i + j * nx];
        const std::vector<cplx> r = plain_fft1d(row, isign, nx);
        for (int i = 0; i < nx; ++i) work[i + j * nx] = r[i];
    }
    return work;
}

}  // namespace plainfft
