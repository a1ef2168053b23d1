// Complex singular value decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "beams/csvd.hpp"
#include "files/textio.hpp"

namespace {

using Mat = std::vector<cplx>;

// Fills the leading rows x cols block column by column (element (i, j) at i + j*ld) with uniform
// values in [-1, 1] for both parts; a fixed seed makes every case repeat exactly.
Mat random_matrix(int rows, int cols, int ld, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    // Sizing by ld rather than rows leaves the padding rows of each column at zero, so
    // reconstruction and norm checks over the m x n block are not disturbed.
    Mat a(static_cast<std::size_t>(ld) * cols, cplx(0, 0));
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) a[i + j * ld] = cplx(d(gen), d(gen));
    return a;
}

struct Result {
    Mat a, u, v;
    std::vector<double> s;
};

// Decomposition of the m x n matrix `a0` (leading dimension mmax) with p
// right-hand sides after it; U gets nu columns, V gets nv.
Result decompose(const Mat& a0, int mmax, int nmax, int m, int n, int p, int nu, int nv)
{
    Result r;
    r.a = a0;
    // Sentinels (-7 for S, 9+9i for U and V) make any entry that csvd leaves unwritten stand out
    // in the checks.
    r.s.assign(n, -7.0);
    // U gets at least n columns of mmax rows even when nu < n; with nu or nv zero the vector stays
    // empty and csvd receives an empty buffer.
    if (nu > 0) r.u.assign(static_cast<std::size_t>(mmax) * std::max(n, nu), cplx(9, 9));
    if (nv > 0) r.v.assign(static_cast<std::size_t>(nmax) * std::max(n, nv), cplx(9, 9));
    utilities::csvd(r.a, mmax, nmax, m, n, p, nu, nv, r.s, r.u, r.v);
    return r;
}

// Squared Frobenius norm of the leading m x n block only, so padding rows beyond m are ignored.
double frob2(const Mat& a, int m, int n, int ld)
{
    double s = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) s += std::norm(a[i + j * ld]);
    return s;
}

// Checks U diag(S) V^H = A, orthonormal columns, sorted non-negative S and
// sum S^2 = |A|_F^2.
void check_decomposition(const Mat& a0, const Result& r, int mmax, int nmax, int m, int n, int nu)
{
    const double norm = std::sqrt(frob2(a0, m, n, mmax));
    // The reconstruction tolerance scales with |A|_F, so larger matrices are not held to a tighter
    // relative bound.
    const double tol = 2e-6 * norm;
    for (int k = 0; k < n; ++k) {
        EXPECT_GE(r.s[k], 0.0);
        if (k > 0) {
            EXPECT_GE(r.s[k - 1], r.s[k]);
        }
    }
    double ss = 0;
    for (double x : r.s) ss += x * x;
    // Holds for any exact SVD, since the sum of S^2 is the trace of A^H A; this catches a wrong
    // value that ordering alone would miss.
    EXPECT_NEAR(ss, norm * norm, 1e-12 * norm * norm);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            cplx sum(0, 0);
            // Only the first n columns of U enter; U is indexed with leading dimension mmax and V
            // with nmax.
            for (int k = 0; k < n; ++k) sum += r.u[i + k * mmax] * r.s[k] * std::conj(r.v[j + k * nmax]);
            EXPECT_LT(std::abs(sum - a0[i + j * mmax]), tol) << i << "," << j;
        }
    // With nu = m, as in the right-hand-side test, this checks a full unitary basis of the m rows,
    // not just the n leading columns.
    for (int c1 = 0; c1 < nu; ++c1)
        for (int c2 = 0; c2 < nu; ++c2) {
            cplx d(0, 0);
            for (int i = 0; i < m; ++i) d += std::conj(r.u[i + c1 * mmax]) * r.u[i + c2 * mmax];
            EXPECT_LT(std::abs(d - (c1 == c2 ? 1.0 : 0.0)), 2e-6);
        }
    for (int c1 = 0; c1 < n; ++c1)
        for (int c2 = 0; c2 < n; ++c2) {
            cplx d(0, 0);
            for (int i = 0; i < n; ++i) d += std::conj(r.v[i + c1 * nmax]) * r.v[i + c2 * nmax];
            EXPECT_LT(std::abs(d - (c1 == c2 ? 1.0 : 0.0)), 2e-6);
        }
}

TEST(Csvd, ReconstructsRandomComplexMatrices)
{
    struct Case { int m, n, mmax, nmax; unsigned seed; };
    // Cases such as {7, 3, 10, 4} have mmax > m and nmax > n, which exercises the
    // leading-dimension handling.
    const Case cases[] = {{8, 5, 8, 5, 1}, {6, 6, 6, 6, 2}, {7, 3, 10, 4, 3}, {12, 9, 12, 9, 4}, {2, 2, 3, 3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << "x" << c.n);
        const Mat a0 = random_matrix(c.m, c.n, c.mmax, c.seed);
        const Result r = decompose(a0, c.mmax, c.nmax, c.m, c.n, 0, c.n, c.n);
        check_decomposition(a0, r, c.mmax, c.nmax, c.m, c.n, c.n);
    }
}

TEST(Csvd, SingularValuesOfAKnownMatrix)
{
    // A = Q1 diag(3, 2, 0.5) Q2^H with unitary Q1, Q2 built from rotations and
    // phases; a rank-deficient column adds an exact zero.
    const int m = 4, n = 3;
    Mat a(m * n, cplx(0, 0));
    // The values are given out of order; the expectations below require csvd to sort them as 3, 2,
    // 0.5.
    const double sv[3] = {0.5, 3.0, 2.0};
    // Columns: sv[k] times a unit vector e^{i k} e_k, rows permuted.
    a[1 + 0 * m] = sv[0] * std::polar(1.0, 0.3);
    a[3 + 1 * m] = sv[1] * std::polar(1.0, -1.1);
    a[0 + 2 * m] = sv[2] * std::polar(1.0, 2.0);
    Result r = decompose(a, m, n, m, n, 0, n, n);
    EXPECT_NEAR(r.s[0], 3.0, 1e-14);
    EXPECT_NEAR(r.s[1], 2.0, 1e-14);
    EXPECT_NEAR(r.s[2], 0.5, 1e-14);
    check_decomposition(a, r, m, n, m, n, n);

    Mat z(m * n, cplx(0, 0));
    z[0] = cplx(1, 1);
    // Index 1 + 2*m is row 1, column 2; column 1 stays all zero. The singular values are then 2
    // (column 2), sqrt(2) (column 0) and an exact 0.
    z[1 + 2 * m] = cplx(0, 2);  // column 2 is zero
    r = decompose(z, m, n, m, n, 0, n, n);
    EXPECT_NEAR(r.s[0], 2.0, 1e-14);
    EXPECT_NEAR(r.s[1], std::sqrt(2.0), 1e-14);
    EXPECT_EQ(r.s[2], 0.0);
    check_decomposition(z, r, m, n, m, n, n);
}

TEST(Csvd, RightHandSidesBecomeUHB)
{
    const int m = 7, n = 4, p = 2, mmax = 9;
    // n + p columns: the last p columns are the right-hand sides B.
    const Mat a0 = random_matrix(m, n + p, mmax, 11);
    const Result r = decompose(a0, mmax, n, m, n, p, m, n);
    check_decomposition(a0, r, mmax, n, m, n, m);
    // After the call, the right-hand-side columns of r.a must hold U^H B, compared row by row
    // against a product built from the returned U.
    for (int k = 0; k < p; ++k)
        for (int i = 0; i < m; ++i) {
            cplx sum(0, 0);
            for (int l = 0; l < m; ++l) sum += std::conj(r.u[l + i * mmax]) * a0[l + (n + k) * mmax];
            EXPECT_LT(std::abs(sum - r.a[i + (n + k) * mmax]), 5e-6) << i << "," << k;
        }
    // Least squares: x = V diag(1/S) (U^H b)(1..n) makes the residual
    // orthogonal to the columns of A.
    std::vector<cplx> x(n, cplx(0, 0));
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) x[j] += r.v[j + k * n] * (r.a[k + n * mmax] / r.s[k]);
    for (int c = 0; c < n; ++c) {
        cplx g(0, 0);
        for (int i = 0; i < m; ++i) {
            cplx res = a0[i + n * mmax];
            for (int j = 0; j < n; ++j) res -= a0[i + j * mmax] * x[j];
            g += std::conj(a0[i + c * mmax]) * res;
        }
        // A^H (b - A x) = 0 is the normal-equation condition that least squares meets.
        EXPECT_LT(std::abs(g), 1e-5);
    }
}

TEST(Csvd, FewerVectorsThanColumnsGiveTheLeadingOnes)
{
    const int m = 6, n = 5;
    const Mat a0 = random_matrix(m, n, m, 21);
    const Result full = decompose(a0, m, n, m, n, 0, n, n);
    const Result part = decompose(a0, m, n, m, n, 0, 2, 0);
    // Exact equality: asking for fewer vectors must not change the singular values at all, and the
    // leading two U columns must match bit for bit.
    ASSERT_EQ(part.s, full.s);
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < m; ++i) EXPECT_EQ(part.u[i + j * m], full.u[i + j * m]);
    const Result none = decompose(a0, m, n, m, n, 0, 0, 0);
    EXPECT_EQ(none.s, full.s);
}

TEST(Csvd, SingleColumn)
{
    const int m = 5;
    Mat a = random_matrix(m, 1, m, 31);
    const double norm = std::sqrt(frob2(a, m, 1, m));
    Result r = decompose(a, m, 1, m, 1, 0, 1, 1);
    EXPECT_NEAR(r.s[0], norm, 1e-14);
    // A single column has a 1 x 1 V, expected to be exactly 1.
    EXPECT_EQ(r.v[0], cplx(1, 0));
    check_decomposition(a, r, m, 1, m, 1, 1);
    // A column whose squared norm is not above 1.5e-31 counts as zero.
    Mat tiny(m, cplx(1e-16, 0));
    r = decompose(tiny, m, 1, m, 1, 0, 1, 1);
    EXPECT_EQ(r.s[0], 0.0);
    // 1 x 1.
    Mat one{cplx(3, -4)};
    r = decompose(one, 1, 1, 1, 1, 0, 1, 1);
    EXPECT_NEAR(r.s[0], 5.0, 1e-15);
    EXPECT_NEAR(std::abs(r.u[0] * r.s[0] * std::conj(r.v[0]) - one[0]), 0.0, 1e-6);
}

// n = 100 passes, while n = 101 fails the NBIG check in the next test, so 100 is the largest size.
TEST(Csvd, LargestSizeIsAccepted)
{
    const int n = 100;
    const Mat a0 = random_matrix(n, n, n, 41);
    const Result r = decompose(a0, n, n, n, n, 0, 0, 0);
    double ss = 0;
    for (double x : r.s) ss += x * x;
    EXPECT_NEAR(ss, frob2(a0, n, n, n), 1e-10 * ss);
    for (int k = 1; k < n; ++k) {
        EXPECT_GE(r.s[k - 1], r.s[k]);
    }
}

TEST(Csvd, SizeChecksStopWithTheirMessages)
{
    struct Case { int m, n; const char* line; };
    // The order of the checks shows in the cases: N < 1 is reported before M < 1 (m = n = 0), and
    // NBIG before M < N ({99, 101}).
    const Case cases[] = {{3, 0, "  Input N < 1."}, {200, 101, "  NBIG < N."}, {0, 0, "  Input N < 1."},
                          {0, 2, "  Input M < 1."}, {2, 3, "  M < N."}, {99, 101, "  NBIG < N."}};
    for (const Case& c : cases) {
        // max(..., 1) and the extra element keep the buffers non-empty when m or n is 0.
        Mat a(static_cast<std::size_t>(std::max(c.m, 1)) * std::max(c.n, 1) + 1);
        std::vector<double> s(std::max(c.n, 1));
        try {
            utilities::csvd(a, std::max(c.m, 1), std::max(c.n, 1), c.m, c.n, 0, 0, 0, s, {}, {});
            ADD_FAILURE() << "no stop for m=" << c.m << " n=" << c.n;
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 1);
            EXPECT_EQ(std::string(e.what()), std::string(" \nCSVD - Fatal error!\n") + c.line);
        }
    }
}

TEST(Csvd, NonFiniteEntriesStopInsteadOfGivingGarbage)
{
    // A non-number would make its column look like a zero column.
    for (int pos : {0, 5, 11, 13}) {
        Mat a = random_matrix(4, 4, 4, 51);  // 3 columns and one right-hand side
        // Position 5 puts the infinity in the imaginary part, so both parts of each entry are
        // checked.
        a[pos] = pos == 5 ? cplx(0, INFINITY) : cplx(std::nan(""), 0);
        std::vector<double> s(3);
        try {
            utilities::csvd(a, 4, 3, 4, 3, 1, 0, 0, s, {}, {});
            ADD_FAILURE() << "no stop for entry " << pos;
        } catch (const textio::RunError& e) {
            EXPECT_EQ(std::string(e.what()), " \nCSVD - Fatal error!\n  Input not finite.");
        }
    }
}

}  // namespace
