// Two-dimensional FFT: conventions, edge cases, and bit identity of the fast
// transform with a plain rendering of the radix-2 algorithm.
#include "propagation/fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <span>
#include <utility>

#include "propagation/plainfft.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using propag::fft1d;
using propag::fft2d;
using propag::fft2db;
using plainfft::plain_fft1d;
using plainfft::plain_fft2d;

// Random field with a wide range of magnitudes, exact zeros of both signs and
// whole zero rows and columns (fields cut by apertures hold many zeros).
field random_field(std::size_t n, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 9);
    field f(n);
    for (cplx& z : f) {
        switch (kind(gen)) {
        case 0: z = cplx(0.0, -0.0); break;
        case 1: z = cplx(-0.0, u(gen)); break;
        case 2: z = cplx(u(gen) * 1e-12, u(gen) * 1e6); break;
        default: z = cplx(u(gen), u(gen));
        }
    }
    return f;
}

bool same_bits(std::span<const cplx> a, std::span<const cplx> b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cplx)) == 0;
}

class Fft : public ::testing::Test {
protected:
    void TearDown() override { testenv::set_grid(8, 8, 0.1, 0.1); }
};

TEST_F(Fft, LineTransformIsBitIdenticalToPlainAlgorithm)
{
    for (int n = 1; n <= 2048; n *= 2) {
        for (int isign : {+1, -1}) {
            const field x = random_field(n, 100u + n);
            EXPECT_TRUE(same_bits(fft1d(x, isign, n), plain_fft1d(x, isign, n))) << "n=" << n << " isign=" << isign;
        }
    }
}

TEST_F(Fft, FieldTransformIsBitIdenticalToPlainAlgorithm)
{
    const std::pair<int, int> shapes[] = {{1, 1}, {1, 64}, {64, 1}, {2, 2},   {4, 16},  {16, 4},
                                          {8, 8}, {2, 32}, {32, 128}, {128, 32}, {256, 256}};
    unsigned seed = 7;
    for (auto [nx, ny] : shapes) {
        testenv::set_grid(nx, ny, 0.3, 0.3);
        for (int isign : {+1, -1}) {
            const field a = random_field(static_cast<std::size_t>(nx) * ny, ++seed);
            const field fast = fft2d(a, isign);
            EXPECT_TRUE(same_bits(fast, plain_fft2d(a, isign, nx, ny)))
                << nx << " x " << ny << " isign=" << isign;
            // Argument untouched, and the in-place form agrees.
            field b = a;
            propag::fft2d_inplace(b.data(), nx, ny, isign);
            EXPECT_TRUE(same_bits(b, fast));
        }
    }
}

// Every line length 1 .. 4096 and both directions, through each way a line is
// transformed: a single line, a column of the y pass (blocks of columns whose
// bounds follow the cache lines of the output, so every alignment of the
// output is tried, with column counts that give narrow, wide and uneven
// blocks), and a row of the x pass with and without the fused product by a
// multiplier (the kernel of a propagation), in place at every alignment.
TEST_F(Fft, EveryLengthAndPassIsBitIdenticalToPlainAlgorithm)
{
    // n samples starting at a 64-byte boundary plus `shift` samples.
    struct Buffer {
        std::vector<cplx> store;
        cplx* p;
        Buffer(std::size_t n, int shift) : store(n + 8)
        {
            const auto a = reinterpret_cast<std::uintptr_t>(store.data());
            p = store.data() + ((64 - a % 64) % 64) / sizeof(cplx) + shift;
        }
    };
    unsigned seed = 500;
    for (int n = 1; n <= 4096; n *= 2) {
        for (int isign : {+1, -1}) {
            const field line = random_field(n, ++seed);
            EXPECT_TRUE(same_bits(fft1d(line, isign, n), plain_fft1d(line, isign, n))) << "n=" << n << " isign=" << isign;

            // y pass: nx columns of n samples, into a separate output and in place.
            for (int nx : {1, 2, 4, 64}) {
                const std::size_t size = static_cast<std::size_t>(nx) * n;
                const field a = random_field(size, ++seed);
                field ref(size);
                std::vector<cplx> col(n);
                for (int i = 0; i < nx; ++i) {
                    for (int j = 0; j < n; ++j) col[j] = a[i + static_cast<std::size_t>(j) * nx];
                    const std::vector<cplx> r = plain_fft1d(col, isign, n);
                    for (int j = 0; j < n; ++j) ref[i + static_cast<std::size_t>(j) * nx] = r[j];
                }
                for (int shift = 0; shift < 4; ++shift) {
                    Buffer out(size, shift), inplace(size, 3 - shift);
                    propag::fft_ypass(a.data(), out.p, nx, n, isign);
                    std::copy(a.begin(), a.end(), inplace.p);
                    propag::fft_ypass(inplace.p, inplace.p, nx, n, isign);
                    EXPECT_EQ(std::memcmp(out.p, ref.data(), size * sizeof(cplx)), 0)
                        << "y pass " << nx << " x " << n << " isign=" << isign << " shift=" << shift;
                    EXPECT_EQ(std::memcmp(inplace.p, ref.data(), size * sizeof(cplx)), 0)
                        << "y pass in place " << nx << " x " << n << " isign=" << isign << " shift=" << 3 - shift;
                }
            }

            // x pass: 4 rows of n samples, plain and times a multiplier.
            const int ny = 4;
            const std::size_t size = static_cast<std::size_t>(n) * ny;
            const field a = random_field(size, ++seed);
            const field mult = random_field(size, ++seed);
            field ref(size), refm(size);
            for (int j = 0; j < ny; ++j) {
                const std::vector<cplx> row(a.begin() + static_cast<std::ptrdiff_t>(j) * n,
                                            a.begin() + static_cast<std::ptrdiff_t>(j + 1) * n);
                const std::vector<cplx> r = plain_fft1d(row, isign, n);
                for (int i = 0; i < n; ++i) {
                    const std::size_t k = static_cast<std::size_t>(j) * n + i;
                    ref[k] = r[i];
                    refm[k] = r[i] * mult[k];
                }
            }
            for (int shift = 0; shift < 4; ++shift) {
                Buffer x(size, shift), xm(size, shift);
                std::copy(a.begin(), a.end(), x.p);
                std::copy(a.begin(), a.end(), xm.p);
                propag::fft_xpass(x.p, n, ny, isign);
                propag::fft_xpass(xm.p, n, ny, isign, mult.data());
                EXPECT_EQ(std::memcmp(x.p, ref.data(), size * sizeof(cplx)), 0)
                    << "x pass n=" << n << " isign=" << isign << " shift=" << shift;
                EXPECT_EQ(std::memcmp(xm.p, refm.data(), size * sizeof(cplx)), 0)
                    << "x pass with multiplier n=" << n << " isign=" << isign << " shift=" << shift;
            }
        }
    }
}

TEST_F(Fft, ImpulseAndSignConvention)
{
    const int n = 16;
    std::vector<cplx> imp(n, cplx(0, 0));
    imp[0] = 1.0;
    for (cplx z : fft1d(imp, +1, n)) EXPECT_EQ(z, cplx(1.0, 0.0));
    for (cplx z : fft1d(imp, -1, n)) EXPECT_EQ(z, cplx(1.0 / n, 0.0));

    for (int k0 : {0, 1, 5, 15}) {
        std::vector<cplx> x(n);
        for (int m = 0; m < n; ++m) x[m] = std::polar(1.0, 2.0 * std::numbers::pi * m * k0 / n);
        const std::vector<cplx> inv = fft1d(x, -1, n);
        const std::vector<cplx> fwd = fft1d(x, +1, n);
        const int kfwd = (n - k0) % n;   // element n - k0 + 1 (1-based), element 1 when k0 = 0
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(std::abs(inv[k] - cplx(k == k0 ? 1.0 : 0.0, 0.0)), 0.0, 1e-14) << k0 << " " << k;
            EXPECT_NEAR(std::abs(fwd[k] - cplx(k == kfwd ? n : 0.0, 0.0)), 0.0, 1e-13) << k0 << " " << k;
        }
    }
}

TEST_F(Fft, SingleSampleIsIdentity)
{
    const field x = {cplx(0.25, -3.5)};
    EXPECT_TRUE(same_bits(fft1d(x, +1, 1), x));
    EXPECT_TRUE(same_bits(fft1d(x, -1, 1), x));
    testenv::set_grid(1, 1, 0.1, 0.1);
    EXPECT_TRUE(same_bits(fft2d(x, +1), x));
    EXPECT_TRUE(same_bits(fft2d(x, -1), x));
}

TEST_F(Fft, TwoDimensionalDefinitionAndRoundTrip)
{
    const int nx = 8, ny = 4;
    testenv::set_grid(nx, ny, 0.2, 0.1);
    const field a = random_field(nx * ny, 3);
    const field fa = fft2d(a, +1);
    // Direct sum of the definition: exp(+2 pi i (kx i / nx + ky j / ny)).
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx < nx; ++kx) {
            cplx s = 0;
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                    s += a[i + j * nx] *
                         std::polar(1.0, 2.0 * std::numbers::pi * (double(kx * i) / nx + double(ky * j) / ny));
            EXPECT_NEAR(std::abs(fa[kx + ky * nx] - s), 0.0, 1e-6 * (1 + std::abs(s)));
        }
    const field back = fft2d(fa, -1);
    double err = 0, mag = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        err = std::max(err, std::abs(back[k] - a[k]));
        mag = std::max(mag, std::abs(a[k]));
    }
    EXPECT_LT(err, 1e-14 * mag);
}

TEST_F(Fft, Fft2dbReversesEachHalf)
{
    const int n = 8;
    testenv::set_grid(n, 1, 0.1, 0.1);
    field a(n);
    for (int i = 0; i < n; ++i) a[i] = cplx(i + 1, 0);
    const field r = fft2db(a);
    // Index i (1-based) moves to 4, 3, 2, 1, 8, 7, 6, 5.
    const int to[n] = {4, 3, 2, 1, 8, 7, 6, 5};
    for (int i = 0; i < n; ++i) EXPECT_EQ(r[to[i] - 1], a[i]);

    testenv::set_grid(8, 4, 0.1, 0.1);
    const field b = random_field(32, 11);
    EXPECT_TRUE(same_bits(fft2db(fft2db(b)), b));
    EXPECT_NE(fft2db(b), b);
}

TEST_F(Fft, CountThatIsNotAPowerOfTwoStopsTheRun)
{
    const std::vector<cplx> x(6, cplx(1, 0));
    try {
        fft1d(x, +1, 6);
        FAIL() << "no error";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(std::string(e.what()).find("not a power of two"), std::string::npos) << e.what();
    }
    testenv::set_grid(12, 8, 0.1, 0.1);
    try {
        fft2d(field(96), +1);
        FAIL() << "no error";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(std::string(e.what()), " error in the grid: ndimx= 12 is not a power of two");
    }
    EXPECT_THROW(fft1d(x, 0, 4), textio::RunError);
}

}  // namespace
