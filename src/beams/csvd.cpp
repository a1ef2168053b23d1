#include "beams/csvd.hpp"

#include <array>
#include <cmath>
#include <string>

#include "files/textio.hpp"

namespace utilities {

namespace {

[[noreturn]] void csvd_fail(const char* line)
{
    textio::fatal(std::string(" \nCSVD - Fatal error!\n") + line);
}

double sqabs(cplx z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Complex value divided by a real one, part by part.
cplx cdivr(cplx z, double d) { return {z.real() / d, z.imag() / d}; }

}  // namespace

void csvd(std::span<cplx> a, int mmax, int nmax, int m, int n, int p, int nu, int nv,
          std::span<double> s, std::span<cplx> u, std::span<cplx> v)
{
    if (n < 1) csvd_fail("  Input N < 1.");
    if (n > csvd_nbig) csvd_fail("  NBIG < N.");
    if (m < 1) csvd_fail("  Input M < 1.");
    if (m < n) csvd_fail("  M < N.");

    const std::size_t lda = static_cast<std::size_t>(mmax);
    const std::size_t ldv = static_cast<std::size_t>(nmax);
    const int np = n + p;
    // The threshold and the split test need finite entries: a non-number
    // would be skipped as a zero column or keep the iteration going forever.
    for (int j = 1; j <= np; ++j)
        for (int i = 1; i <= m; ++i) {
            const cplx z = a[(i - 1) + (j - 1) * lda];
            if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) csvd_fail("  Input not finite.");
        }

    // Relative precision and squared-norm floor, both single-precision values.
    const double eta = 1.1920928955078125e-07;
    const double tol = static_cast<double>(1.5e-31f);

    auto A = [&](int i, int j) -> cplx& { return a[(i - 1) + (j - 1) * lda]; };
    auto U = [&](int i, int j) -> cplx& { return u[(i - 1) + (j - 1) * lda]; };
    auto V = [&](int i, int j) -> cplx& { return v[(i - 1) + (j - 1) * ldv]; };
    // 1-based work arrays: B(k) the column norms removed, C(k) the row norms
    // removed (C(1) = 0), T the superdiagonal during the iteration.
    std::array<double, csvd_nbig + 1> B{}, C{}, T{};
    auto S = [&](int k) -> double& { return s[k - 1]; };

    // Householder reduction to an upper bidiagonal matrix.
    C[1] = 0.0;
    for (int k = 1;; ++k) {
        // Column reflection.
        double z = 0.0;
        for (int i = k; i <= m; ++i) z += sqabs(A(i, k));
        B[k] = 0.0;
        if (z > tol) {
            z = std::sqrt(z);
            B[k] = z;
            const double w = std::abs(A(k, k));
            cplx q(1.0, 0.0);
            if (w != 0.0) q = cdivr(A(k, k), w);
            A(k, k) = q * (z + w);
            if (k != np) {
                for (int j = k + 1; j <= np; ++j) {
                    cplx sum(0.0, 0.0);
                    for (int i = k; i <= m; ++i) sum += std::conj(A(i, k)) * A(i, j);
                    q = cdivr(sum, z * (z + w));
                    for (int i = k; i <= m; ++i) A(i, j) -= q * A(i, k);
                }
                // Make the row entries follow the phase of the new diagonal.
                q = cdivr(-std::conj(A(k, k)), std::abs(A(k, k)));
                for (int j = k + 1; j <= np; ++j) A(k, j) = q * A(k, j);
            }
        }
        if (k == n) break;
        // Row reflection.
        z = 0.0;
        for (int j = k + 1; j <= n; ++j) z += sqabs(A(k, j));
        C[k + 1] = 0.0;
        if (z > tol) {
            z = std::sqrt(z);
            C[k + 1] = z;
            const double w = std::abs(A(k, k + 1));
            cplx q(1.0, 0.0);
            if (w != 0.0) q = cdivr(A(k, k + 1), w);
            A(k, k + 1) = q * (z + w);
            for (int i = k + 1; i <= m; ++i) {
                cplx sum(0.0, 0.0);
                for (int j = k + 1; j <= n; ++j) sum += std::conj(A(k, j)) * A(i, j);
                q = cdivr(sum, z * (z + w));
                for (int j = k + 1; j <= n; ++j) A(i, j) -= q * A(k, j);
            }
            q = cdivr(-std::conj(A(k, k + 1)), std::abs(A(k, k + 1)));
            for (int i = k + 1; i <= m; ++i) A(i, k + 1) = A(i, k + 1) * q;
        }
    }

    // Negligibility threshold from the largest bidiagonal row, held in single
    // precision.
    float emax = 0.0f;
    for (int k = 1; k <= n; ++k) {
        S(k) = B[k];
        T[k] = C[k];
        const float sum = static_cast<float>(S(k) + T[k]);
        if (sum > emax) emax = sum;
    }
    const double eps = eta * static_cast<double>(emax);

    // Start values of the singular vectors: unit columns. Every column the
    // iteration rotates (1..n) starts as a unit column, also those beyond the
    // ones asked for, so that no undefined content mixes into the result.
    if (nu > 0) {
        const int ncol = nu > n ? nu : n;
        for (int j = 1; j <= ncol; ++j) {
            for (int i = 1; i <= m; ++i) U(i, j) = cplx(0.0, 0.0);
            if (j <= m) U(j, j) = cplx(1.0, 0.0);
        }
    }
    if (nv > 0) {
        const int ncol = nv > n ? nv : n;
        for (int j = 1; j <= ncol; ++j) {
            for (int i = 1; i <= n; ++i) V(i, j) = cplx(0.0, 0.0);
            if (j <= n) V(j, j) = cplx(1.0, 0.0);
        }
    }

    // Givens rotation of two columns of U or V (rows 1..n, real parts, kept in
    // single precision) and of two rows of the right-hand sides.
    auto rotcols = [&](auto& M, int c1, int c2, double cs, double sn) {
        for (int j = 1; j <= n; ++j) {
            const double x = M(j, c1).real();
            const double y = M(j, c2).real();
            M(j, c1) = cplx(static_cast<double>(static_cast<float>(x * cs + y * sn)), 0.0);
            M(j, c2) = cplx(static_cast<double>(static_cast<float>(y * cs - x * sn)), 0.0);
        }
    };
    auto rotrows = [&](int r1, int r2, double cs, double sn) {
        for (int j = n + 1; j <= np; ++j) {
            const cplx q = A(r1, j);
            const cplx r = A(r2, j);
            A(r1, j) = q * cs + r * sn;
            A(r2, j) = r * cs - q * sn;
        }
    };

    // QR iteration on the bidiagonal matrix.
    for (int k = n; k >= 1; --k) {
        int sweeps = 0;
        for (;;) {
            // Split test.
            int l = k;
            bool cancel = false;
            for (l = k; l >= 1; --l) {
                if (l == 1 || std::fabs(T[l]) <= eps) break;
                if (std::fabs(S(l - 1)) <= eps) {
                    cancel = true;
                    break;
                }
            }
            if (cancel) {
                // Cancellation of T(l) when S(l-1) is negligible.
                double cs = 0.0, sn = 1.0;
                const int l1 = l - 1;
                for (int i = l; i <= k; ++i) {
                    const double f = sn * T[i];
                    T[i] = cs * T[i];
                    if (std::fabs(f) <= eps) break;
                    const double h = S(i);
                    const double w = std::sqrt(f * f + h * h);
                    S(i) = w;
                    cs = h / w;
                    sn = -f / w;
                    if (nu > 0) rotcols(U, l1, i, cs, sn);
                    if (p > 0) rotrows(l1, i, cs, sn);
                }
            }
            // Convergence test.
            double w = S(k);
            if (l == k) {
                if (w < 0.0) {
                    S(k) = -w;
                    if (nv > 0)
                        for (int j = 1; j <= n; ++j) V(j, k) = -V(j, k);
                }
                break;
            }
            if (++sweeps > 1000) csvd_fail("  No convergence.");
            // Shift from the bottom 2 x 2 minor.
            double x = S(l);
            double y = S(k - 1);
            double g = T[k - 1];
            double h = T[k];
            double f = ((y - w) * (y + w) + (g - h) * (g + h)) / (2.0 * h * y);
            g = std::sqrt(f * f + 1.0);
            if (f < 0.0) g = -g;
            f = ((x - w) * (x + w) + (y / (f + g) - h) * h) / x;
            // QR sweep.
            double cs = 1.0, sn = 1.0;
            for (int i = l + 1; i <= k; ++i) {
                g = T[i];
                y = S(i);
                h = sn * g;
                g = cs * g;
                w = std::sqrt(h * h + f * f);
                T[i - 1] = w;
                cs = f / w;
                sn = h / w;
                f = x * cs + g * sn;
                g = g * cs - x * sn;
                h = y * sn;
                y = y * cs;
                if (nv > 0) rotcols(V, i - 1, i, cs, sn);
                w = std::sqrt(h * h + f * f);
                S(i - 1) = w;
                cs = f / w;
                sn = h / w;
                f = cs * g + sn * y;
                x = cs * y - sn * g;
                if (nu > 0) rotcols(U, i - 1, i, cs, sn);
                if (p > 0) rotrows(i - 1, i, cs, sn);
            }
            T[l] = 0.0;
            T[k] = f;
            S(k) = x;
        }
    }

    // Sort the singular values into decreasing order (the first of equal
    // values stays first).
    for (int k = 1; k <= n; ++k) {
        double g = -1.0;
        int j = k;
        for (int i = k; i <= n; ++i) {
            if (S(i) > g) {
                g = S(i);
                j = i;
            }
        }
        if (j == k) continue;
        std::swap(S(j), S(k));
        if (nv > 0)
            for (int i = 1; i <= n; ++i) std::swap(V(i, j), V(i, k));
        if (nu > 0)
            for (int i = 1; i <= n; ++i) std::swap(U(i, j), U(i, k));
        if (p > 0)
            for (int i = n + 1; i <= np; ++i) std::swap(A(j, i), A(k, i));
    }

    // Back transformation of U by the column reflections.
    if (nu > 0) {
        for (int k = n; k >= 1; --k) {
            if (B[k] == 0.0) continue;
            const double akk = std::abs(A(k, k));
            cplx q = cdivr(-A(k, k), akk);
            for (int j = 1; j <= nu; ++j) U(k, j) = q * U(k, j);
            for (int j = 1; j <= nu; ++j) {
                cplx sum(0.0, 0.0);
                for (int i = k; i <= m; ++i) sum += std::conj(A(i, k)) * U(i, j);
                q = cdivr(sum, akk * B[k]);
                for (int i = k; i <= m; ++i) U(i, j) -= q * A(i, k);
            }
        }
    }

    // Back transformation of V by the row reflections.
    if (nv > 0 && n >= 2) {
        for (int k = n - 1; k >= 1; --k) {
            if (C[k + 1] == 0.0) continue;
            const double akk = std::abs(A(k, k + 1));
            cplx q = cdivr(-std::conj(A(k, k + 1)), akk);
            for (int j = 1; j <= nv; ++j) V(k + 1, j) = q * V(k + 1, j);
            for (int j = 1; j <= nv; ++j) {
                cplx sum(0.0, 0.0);
                for (int i = k + 1; i <= n; ++i) sum += A(k, i) * V(i, j);
                q = cdivr(sum, akk * C[k + 1]);
                for (int i = k + 1; i <= n; ++i) V(i, j) -= q * std::conj(A(k, i));
            }
        }
    }
}

}  // namespace utilities
