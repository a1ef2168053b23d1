// Three-component fields, the audio-sideband kernels and the propagation
// operator: the identities of the field algebra, the kernels against their
// closed forms, ope against diffract and, on a one-sample grid, the sideband
// amplitudes of one arm leg against the closed form of a modulated path.
#include "sidebands/asfield.hpp"
#include "sidebands/ope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "propagation/armstep.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/sideband_sweeps.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

namespace {

using namespace operators;
using propag::kernel;

// Tests the three-component asfield type and the operators built on it. The field algebra,
// covering flips, inner products, couplings, distances, powers and the fused sweeps, is checked on
// five grid shapes, mostly to the last bit against plain sample-wise forms. The sideband kernels
// in slots 11 to 50 are checked against closed forms derived from path kernels 1 to 10. ope is
// then checked against diffract, against itself across thread counts and against a modulated arm
// leg on a one-sample grid. build_askernels reads init::nug and the kernels, so each test sets
// these before building, and misuse must throw RunError with status 1.
const double pi = std::numbers::pi;

// Every sample gets independent standard-normal real and imaginary parts, so the identities are
// tested on generic data with no zero samples; the caller's generator keeps the sequence
// reproducible.
field random_field(std::mt19937& g)
{
    std::normal_distribution<double> d;
    field f = hilbert::newfield();
    for (cplx& z : f) z = cplx(d(g), d(g));
    return f;
}

// The three components are drawn one after another from the same generator, so they differ from
// one another.
asfield random_as(std::mt19937& g)
{
    asfield e;
    for (field& f : e.c) f = random_field(g);
    return e;
}

// memcmp rather than == makes a NaN match itself and tells -0 from +0, which the bit-for-bit
// checks below rely on.
bool same_bits(const field& a, const field& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t q = 0; q < a.size(); ++q)
        if (std::memcmp(&a[q], &b[q], sizeof(cplx)) != 0) return false;
    return true;
}

// Largest sample difference over the largest magnitude in b: a difference of 1e-14 against a peak
// of 2 gives 5e-15.
double maxrel(const field& a, const field& b)
{
    double m = 0, s = 0;
    for (std::size_t q = 0; q < a.size(); ++q) {
        m = std::max(m, std::abs(a[q] - b[q]));
        s = std::max(s, std::abs(b[q]));
    }
    return m / s;
}

// Each test sets the transform kind itself so its results do not depend on tests run earlier.
void use_fft() { init::kindfft = textio::fixed("fft2d", 80); }

// ---------------------------------------------------------------------------
// The algebra: each identity checked on every grid shape of the table.
// ---------------------------------------------------------------------------

TEST(AsField, AlgebraIdentities)
{
    use_fft();
    // Every check gets the same two independent random fields a and b, which are drawn afresh for
    // each grid.
    struct Check {
        const char* name;
        std::function<void(const asfield& a, const asfield& b)> run;
    };
    const Check checks[] = {
        {"hflip_as is an involution and flips each component alone",
         [](const asfield& a, const asfield&) {
             const asfield f = hflip_as(a);
             const asfield ff = hflip_as(f);
             for (int k = 1; k <= 3; ++k) {
                 EXPECT_TRUE(same_bits(ff.comp(k), a.comp(k)));
                 EXPECT_TRUE(same_bits(f.comp(k), hilbert::hflip(a.comp(k))));
             }
         }},
        {"hflip_as keeps column 1 and the centre column",
         [](const asfield& a, const asfield&) {
             // Column 1 and, on an even width, column nx/2+1 map to themselves. For nx 2 these are
             // both columns, so the flip is the identity there, and only for nx above 2 must
             // column 2 move.
             const asfield f = hflip_as(a);
             const int nx = init::ndimx;
             for (int k = 1; k <= 3; ++k)
                 for (int j = 1; j <= init::ndimy; ++j) {
                     EXPECT_EQ(f.comp(k)[hilbert::idx(1, j)], a.comp(k)[hilbert::idx(1, j)]);
                     if (nx % 2 == 0) {
                         EXPECT_EQ(f.comp(k)[hilbert::idx(nx / 2 + 1, j)], a.comp(k)[hilbert::idx(nx / 2 + 1, j)]);
                     }
                     if (nx > 2) {
                         EXPECT_NE(f.comp(k)[hilbert::idx(2, j)], a.comp(k)[hilbert::idx(2, j)]);
                     }
                 }
         }},
        {"hprod_as of a component with itself is its power, imaginary part exactly 0",
         [](const asfield& a, const asfield&) {
             for (int k = 1; k <= 3; ++k) {
                 // The imaginary part must be exactly 0, while the real part only has to agree
                 // with power_as to 1e-13 relative.
                 const cplx h = hprod_as(a, k, a, k);
                 EXPECT_EQ(h.imag(), 0.0);
                 EXPECT_NEAR(h.real(), power_as(k, a), 1e-13 * power_as(k, a));
             }
         }},
        {"hprod_as is conjugate-symmetric across any pair of components",
         [](const asfield& a, const asfield& b) {
             for (int ka = 1; ka <= 3; ++ka)
                 for (int kb = 1; kb <= 3; ++kb) {
                     // Swapping the arguments must conjugate hprod_as exactly and leave coupl_as
                     // unchanged, for every pair of components, including unlike ones.
                     EXPECT_EQ(hprod_as(b, kb, a, ka), std::conj(hprod_as(a, ka, b, kb)));
                     EXPECT_EQ(coupl_as(a, ka, b, kb), coupl_as(b, kb, a, ka));
                 }
         }},
        {"coupl_as is 1 for a complex multiple, NaN against a dark component",
         [](const asfield& a, const asfield&) {
             asfield m = newasfield();
             // Component 3 of m is a complex multiple of a's component 2, so the coupling is 1.
             // Component 1 of m stays all zero from newasfield, so its power is exactly 0 and a
             // coupling against it is NaN.
             for (std::size_t q = 0; q < m.comp(3).size(); ++q) m.comp(3)[q] = cplx(-0.7, 2.5) * a.comp(2)[q];
             EXPECT_NEAR(coupl_as(a, 2, m, 3), 1.0, 1e-13);
             EXPECT_TRUE(std::isnan(coupl_as(a, 1, m, 1)));
             EXPECT_EQ(power_as(1, m), 0.0);
         }},
        {"disth_as is symmetric, 0 on itself and blind to the other components",
         [](const asfield& a, const asfield& b) {
             for (int k = 1; k <= 3; ++k) {
                 EXPECT_EQ(disth_as(k, a, a), 0.0);
                 EXPECT_EQ(disth_as(k, a, b), disth_as(k, b, a));
                 // Filling the other components of c with a large constant must not change
                 // disth_as on component k, which shows only component k is read.
                 asfield c = b;
                 for (int o = 1; o <= 3; ++o)
                     if (o != k)
                         for (cplx& z : c.comp(o)) z = cplx(1e3, -4e2);
                 EXPECT_EQ(disth_as(k, a, c), disth_as(k, a, b));
                 EXPECT_EQ(disth_as(k, a, b), hilbert::disth(a.comp(k), b.comp(k)));
             }
         }},
        {"the fused and vector sweeps are the plain sample-wise forms to the last bit",
         [](const asfield& a, const asfield& b) {
             // This reference applies op sample by sample to each component; the sweeps below must
             // give its exact bits, not just close values.
             const auto plain = [](const asfield& x, const asfield& y, auto op) {
                 asfield r = x;
                 for (int k = 1; k <= 3; ++k)
                     for (std::size_t q = 0; q < r.comp(k).size(); ++q) r.comp(k)[q] = op(x.comp(k)[q], y.comp(k)[q]);
                 return r;
             };
             const auto times = [](cplx x, cplx y) { return x * y; };
             const auto plus = [](cplx x, cplx y) { return x + y; };
             const asfield ab = plain(a, b, times), flip_ab = hflip_as(ab);
             const asfield c = plain(b, b, plus);
             asfield r = newasfield(), u = newasfield(), in_place = a;
             const auto same = [](const asfield& x, const asfield& y) {
                 for (int k = 1; k <= 3; ++k) EXPECT_TRUE(same_bits(x.comp(k), y.comp(k))) << k;
             };
             mul(a, b, r);
             same(r, ab);
             // Here the output is also the first input; this aliasing is accepted, while the calls
             // in MisuseStopsTheRun that share storage are refused.
             mul(in_place, b, in_place);
             same(in_place, ab);
             add(a, b, r);
             same(r, plain(a, b, plus));
             sub(a, b, r);
             same(r, plain(a, b, [](cplx x, cplx y) { return x - y; }));
             r = b;
             // r starts as b, so the flipped product of a and r lands in r as hflip_as(a times b).
             flipmul(a, r);
             same(r, flip_ab);
             asfield flipped_in_place = b;
             flipmul(a, flipped_in_place);
             same(flipped_in_place, flip_ab);
             asfield other = newasfield();
             // The first result is a flipped product plus a plain product, here hflip(a b) + c a;
             // the second output is not checked until the next call.
             flipmul_cross(a, b, c, a, r, b, c, other);
             same(r, plain(flip_ab, plain(c, a, times), plus));
             asfield replaced = c;
             // r gets hflip(a b) and u gets c plus that.
             flipmul_sum_change(a, b, r, c, u, replaced);
             same(r, flip_ab);
             same(u, plain(c, flip_ab, plus));
             // Sweeps with several results: two beams crossing a mirror, a
             // beam transmitted and reflected, the beam-splitter returns.
             const auto minus = [](cplx x, cplx y) { return x - y; };
             const asfield flip_bc = hflip_as(plain(b, c, times));
             flipmul_cross(a, b, c, a, r, b, c, u);
             same(r, plain(flip_ab, plain(c, a, times), plus));
             same(u, plain(hflip_as(plain(b, a, times)), plain(c, b, times), plus));
             // The same crossing and a returned field with an injection, each
             // replacing a field in the sweep that measures its change.
             const auto change_of = [](const asfield& now, const asfield& was, int k) {
                 return hilbert::disth(now.comp(k), was.comp(k)) / std::sqrt(hilbert::power(was.comp(k)));
             };
             const auto bits = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
             asfield o1 = newasfield(), o2 = newasfield(), o2_kept = newasfield(), stored = c;
             const asref kept(o2_kept);
             // The first result replaces stored, the asref kept receives a copy of the second
             // result, and each returned change is the distance from the new field to the one it
             // replaced divided by the root power of the replaced one.
             const auto ch = flipmul_cross_change(a, b, c, a, o1, b, o2, stored, &kept);
             same(o1, r);
             // The second result of the changing form equals flipmul_cross with c flipped in the
             // seventh place.
             flipmul_cross(a, b, c, a, r, b, hflip_as(c), u);
             same(o2, u);
             same(o2_kept, u);
             same(stored, r);
             for (int k = 1; k <= 3; ++k) EXPECT_TRUE(bits(ch[k - 1], change_of(r, c, k))) << k;
             asfield ret = newasfield(), sum = newasfield();
             stored = a;
             const auto cs = flipmul_sum_change(a, b, ret, c, sum, stored);
             same(ret, flip_ab);
             same(sum, plain(c, flip_ab, plus));
             same(stored, sum);
             for (int k = 1; k <= 3; ++k) EXPECT_TRUE(bits(cs[k - 1], change_of(sum, a, k))) << k;
             asfield v = newasfield();
             const asref v3(v);
             // r gets the plain product c b, u gets hflip(a b), and the asref v receives a copy of
             // u.
             mul_flipmul(c, a, b, r, u, &v3);
             same(r, plain(c, b, times));
             same(u, flip_ab);
             same(v, flip_ab);
             asfield dn = newasfield(), dw = newasfield(), rn = newasfield(), rw = newasfield();
             // Four products and two differences: dn = hflip(a b), dw = c c, rn = a b, rw =
             // hflip(b c), then r = dn - dw and u = rn - rw.
             split_returns(a, c, a, b, b, c, dn, dw, rn, rw, r, u);
             same(dn, flip_ab);
             same(dw, plain(c, c, times));
             same(rn, plain(a, b, times));
             same(rw, flip_bc);
             same(r, plain(flip_ab, plain(c, c, times), minus));
             same(u, plain(plain(a, b, times), flip_bc, minus));
             // Changes of fields that replace earlier ones: the sums of
             // hilbert::disth and hilbert::power, and the fields replaced.
             asfield before = b;
             const field* now3[3] = {&a.comp(1), &a.comp(2), &a.comp(3)};
             field* before3[3] = {&before.comp(1), &before.comp(2), &before.comp(3)};
             double sd[3], sp[3];
             // The sums leave out the dx dy area factor and the square root, and each now field is
             // copied over its before field. Scaled by dx dy, and rooted for the distance, they
             // must equal disth and power bit for bit.
             propag::change_sums(3, now3, before3, sd, sp);
             same(before, a);
             for (int k = 1; k <= 3; ++k) {
                 const double d = std::sqrt(sd[k - 1] * init::dx * init::dy), p = sp[k - 1] * init::dx * init::dy;
                 EXPECT_TRUE(bits(d, hilbert::disth(a.comp(k), b.comp(k)))) << k;
                 EXPECT_TRUE(bits(p, hilbert::power(b.comp(k)))) << k;
             }
             // The output of the mode cleaner, each component a complex
             // multiple of the reference, and the sums of its signal and
             // carrier power: the build's complex product and hilbert::hprod
             // and hilbert::power.
             const cplx coef[3] = {{0.3, -1.1}, {-2.5, 0.7}, {1e-3, 4.0}};
             const cplx* ref3[3] = {b.comp(1).data(), b.comp(2).data(), b.comp(3).data()};
             asfield out = newasfield(), want = newasfield();
             cplx* out3[3] = {out.comp(1).data(), out.comp(2).data(), out.comp(3).data()};
             double ps[5];
             // out gets coef[k] times reference component k. ps holds, in order, the real and
             // imaginary parts of the product of components 1 and 2, those of components 3 and 1,
             // and the power of component 1, all without the dx dy factor.
             propag::projection_sums(b.comp(1).size(), coef, ref3, out3, ps);
             for (int k = 1; k <= 3; ++k)
                 for (std::size_t q = 0; q < want.comp(k).size(); ++q) want.comp(k)[q] = coef[k - 1] * b.comp(k)[q];
             same(out, want);
             const cplx h12 = hilbert::hprod(want.comp(1), want.comp(2)), h31 = hilbert::hprod(want.comp(3), want.comp(1));
             const auto scaled = [](double x) { return x * init::dx * init::dy; };
             EXPECT_TRUE(bits(scaled(ps[0]), h12.real()) && bits(scaled(ps[1]), h12.imag()));
             EXPECT_TRUE(bits(scaled(ps[2]), h31.real()) && bits(scaled(ps[3]), h31.imag()));
             EXPECT_TRUE(bits(scaled(ps[4]), hilbert::power(want.comp(1))));
         }},
        {"maps zero outside an aperture: the sweeps read zeros there and give the same bits",
         [](const asfield& a, const asfield& b) {
             // Maps: row 0 all +0 (outside), one -0 part in the last row
             // (which keeps that row inside).
             const auto cut = [](asfield m) {
                 // Each component has its first and last rows zeroed, then a -0 written at the
                 // start of the last row.
                 const std::size_t nx = static_cast<std::size_t>(init::ndimx);
                 const std::size_t last = static_cast<std::size_t>(init::ndimy - 1) * nx;
                 for (field& f : m.c) {
                     for (std::size_t i = 0; i < nx; ++i) f[i] = f[last + i] = cplx(0, 0);
                     f[last] = cplx(-0.0, 0);
                 }
                 return m;
             };
             const asfield m = cut(a), t = cut(b);
             const propag::Aperture ap({&m.comp(1), &m.comp(2), &m.comp(3), &t.comp(1), &t.comp(2), &t.comp(3)});
             // On a one-row grid the first and last rows are the same row, so its -0 keeps it
             // inside and no row is outside.
             EXPECT_EQ(ap.rows_outside(), init::ndimy > 1 ? 1u : 0u);
             asfield x = b;
             // A NaN at sample 0 makes the plain product with the zero map NaN there, since 0
             // times NaN is NaN; the aperture forms must reproduce even that sample's bits.
             x.comp(2)[0] = cplx(std::nan(""), 0);
             const auto same = [](const asfield& p, const asfield& q) {
                 for (int k = 1; k <= 3; ++k) EXPECT_TRUE(same_bits(p.comp(k), q.comp(k))) << k;
             };
             asfield r1 = newasfield(), r2 = newasfield(), u1 = newasfield(), u2 = newasfield();
             r1 = r2 = x;
             flipmul(m, r1);
             flipmul(m, r2, &ap);
             same(r1, r2);
             asfield i1 = x, i2 = x;
             flipmul(m, i1);
             flipmul(m, i2, &ap);
             same(i1, i2);
             asfield p1 = b, p2 = b;
             flipmul_sum_change(m, x, r1, a, u1, p1);
             flipmul_sum_change(m, x, r2, a, u2, p2, &ap);
             same(r1, r2);
             same(u1, u2);
             flipmul_cross(m, x, t, a, r1, t, m, u1);
             flipmul_cross(m, x, t, a, r2, t, m, u2, &ap);
             same(r1, r2);
             same(u1, u2);
             asfield s1 = a, s2 = a;
             const auto c1 = flipmul_cross_change(m, x, t, a, r1, t, u1, s1);
             const auto c2 = flipmul_cross_change(m, x, t, a, r2, t, u2, s2, nullptr, &ap);
             same(r1, r2);
             same(u1, u2);
             same(s1, s2);
             // The change arrays are compared as bytes, so NaN changes must match as well.
             EXPECT_EQ(std::memcmp(c1.data(), c2.data(), sizeof c1), 0);
             s1 = s2 = a;
             const auto d1 = flipmul_sum_change(m, x, r1, b, u1, s1);
             const auto d2 = flipmul_sum_change(m, x, r2, b, u2, s2, &ap);
             same(r1, r2);
             same(u1, u2);
             same(s1, s2);
             EXPECT_EQ(std::memcmp(d1.data(), d2.data(), sizeof d1), 0);
             asfield v1 = newasfield(), v2 = newasfield();
             const asref w1(v1), w2(v2);
             mul_flipmul(t, m, x, r1, u1, &w1);
             mul_flipmul(t, m, x, r2, u2, &w2, &ap);
             same(r1, r2);
             same(u1, u2);
             same(v1, v2);
             asfield o[2][4];
             for (auto& row : o)
                 for (asfield& f : row) f = newasfield();
             split_returns(m, t, m, t, x, a, o[0][0], o[0][1], o[0][2], o[0][3], r1, u1);
             split_returns(m, t, m, t, x, a, o[1][0], o[1][1], o[1][2], o[1][3], r2, u2, &ap);
             for (int j = 0; j < 4; ++j) same(o[0][j], o[1][j]);
             same(r1, r2);
             same(u1, u2);
         }},
        {"three equal components carry equal powers",
         [](const asfield& a, const asfield&) {
             asfield e;
             for (field& f : e.c) f = a.comp(1);
             EXPECT_EQ(power_as(1, e), power_as(2, e));
             EXPECT_EQ(power_as(1, e), power_as(3, e));
         }},
    };
    // The shapes include a single column, a single row and 2 by 1, where the flip and the row cut
    // meet their edge cases. The generator is seeded once, so each grid draws new fields.
    struct Grid { int nx, ny; } grids[] = {{4, 4}, {8, 2}, {1, 4}, {16, 1}, {2, 1}};
    std::mt19937 g(7);
    for (const Grid& gr : grids) {
        testenv::set_grid(gr.nx, gr.ny, 0.3, 0.2);
        const asfield a = random_as(g), b = random_as(g);
        for (const Check& c : checks) {
            // The trace names the check and the grid, so a failure shows which shape it came from.
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(gr.nx) + "x" + std::to_string(gr.ny));
            c.run(a, b);
        }
    }
}

// ---------------------------------------------------------------------------
// Kernels and ope.
// ---------------------------------------------------------------------------

class AsKernels : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An 8 by 8 detector, random kernels in slots 1 to 10 and allocated sideband slots: each
        // test then builds slots 11 to 50 from these.
        testenv::Detector d;
        d.param("ndimx", "8").param("ndimy", "8");
        d.load();
        use_fft();
        std::mt19937 g(3);
        for (int k = 1; k <= 10; ++k) {
            propag::allocprop(k);
            propag::setprop(k, random_field(g));
        }
        alloc_askernels();
    }
    void TearDown() override { testenv::Detector::release(); }

    // Slot k of propag::kernels. For path n, the four sideband families sit at 10+n, 20+n, 30+n
    // and 40+n.
    static const field& K(int k) { return propag::kernels[static_cast<std::size_t>(k)]; }
    testenv::ScratchDir dir;
};

TEST_F(AsKernels, FamiliesAgainstTheirClosedForms)
{
    // The example's distances, and one signal frequency per row; the last has
    // an arm transit near a zero of the sinc.
    for (double nug : {100.0, 2500.0, -730.0, 49965.0}) {
        SCOPED_TRACE(nug);
        init::nug = nug;
        build_askernels();
        for (int n = 1; n <= 10; ++n) {
            const double L = propag::path_length(n);
            // For a 3000 m path at nug 2500, x = 2 pi 2500 3000 / c, which is about 0.157.
            const double x = 2 * pi * nug * L / clight;
            const double amp = pi * L / init::lambda * std::abs(std::sin(x) / x);
            for (std::size_t q = 0; q < K(n).size(); ++q) {
                const cplx k = K(n)[q];
                const double tol = 1e-12 * std::norm(k);
                // Slots 10+n and 20+n keep the modulus of K(n), and their product is K(n) squared,
                // so their phases sit equally far on either side of K(n)'s phase.
                EXPECT_NEAR(std::abs(K(10 + n)[q]), std::abs(k), 1e-13 * std::abs(k));
                EXPECT_NEAR(std::abs(K(20 + n)[q]), std::abs(k), 1e-13 * std::abs(k));
                EXPECT_NEAR(std::abs(K(10 + n)[q] * K(20 + n)[q] - k * k), 0.0, tol);
                const cplx shift = std::polar(1.0, x);
                // Slot 30+n is slot 40+n turned by e^{ix}, and its modulus is amp times |K(n)|,
                // where amp is pi L / lambda times |sin x / x|.
                EXPECT_NEAR(std::abs(K(30 + n)[q] - K(40 + n)[q] * shift), 0.0, 1e-12 * std::abs(K(30 + n)[q]));
                EXPECT_NEAR(std::abs(K(30 + n)[q]), amp * std::abs(k), 1e-12 * amp * std::abs(k));
                // qp / K is i s_N times a positive or negative real: the
                // conversion leads the carrier by a quarter period.
                const cplx ratio = K(30 + n)[q] / (k * std::polar(1.0, x / 2));
                EXPECT_NEAR(ratio.real(), 0.0, 1e-9 * std::abs(ratio));
                // The sign of the imaginary part follows path_sign(n) times the sinc, so it flips
                // across each zero of the sinc.
                EXPECT_GT(ratio.imag() * path_sign(n) * std::sin(x) / x, 0.0);
            }
        }
    }
}

TEST_F(AsKernels, EqualArmsGiveOppositeConversionAndNegativeFrequencySwapsFamilies)
{
    // With equal arm lengths and kernel 2 equal to kernel 1, the two arms' conversion kernels must
    // be exact negatives to 1e-14.
    init::brasw = init::brasn;
    propag::setprop(2, K(1));
    init::nug = 317.0;
    build_askernels();
    for (std::size_t q = 0; q < K(1).size(); ++q) {
        EXPECT_NEAR(std::abs(K(32)[q] + K(31)[q]), 0.0, 1e-14 * std::abs(K(31)[q]));
        EXPECT_NEAR(std::abs(K(42)[q] + K(41)[q]), 0.0, 1e-14 * std::abs(K(41)[q]));
    }
    // Indexed by slot number, so entries 0 to 10 stay empty.
    std::array<field, 51> plus;
    for (int k = 11; k <= 50; ++k) plus[k] = K(k);
    init::nug = -317.0;
    build_askernels();
    for (int n = 1; n <= 10; ++n)
        for (int f = 0; f < 2; ++f) {
            // Negating nug swaps the families pairwise: for n = 3, slot 13 with 23 and slot 33
            // with 43.
            const int a = 10 + 20 * f + n, b = 20 + 20 * f + n;  // pp <-> pm, qp <-> qm
            EXPECT_LT(maxrel(K(a), plus[b]), 1e-13) << a;
            EXPECT_LT(maxrel(K(b), plus[a]), 1e-13) << b;
        }
}

TEST_F(AsKernels, RebuildFollowsKernelsOneToTenOnlyAtTheNextBuild)
{
    init::nug = 100.0;
    build_askernels();
    std::array<field, 51> first;
    for (int k = 11; k <= 50; ++k) first[k] = K(k);
    // A second build with nothing changed reproduces every slot bit for bit.
    build_askernels();
    for (int k = 11; k <= 50; ++k) EXPECT_TRUE(same_bits(K(k), first[k])) << k;
    // Changing kernel 1 leaves slot 11 as it was until the next build; after that build, slot 11
    // is the old slot times e^{0.3i}.
    propag::correct_prop(1, 0.3);
    EXPECT_TRUE(same_bits(K(11), first[11]));
    build_askernels();
    EXPECT_LT(maxrel(K(11), [&] {
                  field f = first[11];
                  for (cplx& z : f) z *= std::polar(1.0, 0.3);
                  return f;
              }()),
              1e-14);
    // nug exactly 0 builds nothing: the slots keep what they hold.
    init::nug = 0;
    // Reallocating first makes the check see fresh zeros rather than the kernels built at 100.
    release_askernels();
    alloc_askernels();
    build_askernels();
    for (int k = 11; k <= 50; ++k)
        for (const cplx& z : K(k)) ASSERT_EQ(z, cplx(0, 0));
}

TEST_F(AsKernels, OpeCarrierIsDiffractAndSidebandsAreMadeInTheArmsOnly)
{
    std::mt19937 g(11);
    for (double nug : {0.0, 1500.0}) {
        SCOPED_TRACE(nug);
        init::nug = nug;
        build_askernels();
        for (int i = 1; i <= 10; ++i) {
            SCOPED_TRACE(i);
            const asfield e = random_as(g);
            const asfield r = ope(i, e);
            // The carrier must be exactly diffract along path i, at either nug.
            EXPECT_TRUE(same_bits(r.comp(1), propag::diffract(i, e.comp(1))));
            // The written form: separate propagations summed.
            for (int s = 2; s <= 3; ++s) {
                // Sideband s along path i uses slot 10(s-1)+i, so 13 and 23 for path 3. In the
                // arms, paths 1 and 2, the carrier is also converted through slot 10(s+1)+i, so 31
                // and 41 for path 1.
                field want = propag::diffract(10 * s - 10 + i, e.comp(s));
                if (i <= 2) {
                    const field conv = propag::diffract(10 * s + 10 + i, e.comp(1));
                    for (std::size_t q = 0; q < want.size(); ++q) want[q] += conv[q];
                }
                if (nug == 0) {
                    // At nug 0 the sidebands must come out exactly zero, not just small.
                    for (const cplx& z : r.comp(s)) EXPECT_EQ(z, cplx(0, 0));
                } else {
                    // Against the summed propagations the agreement is only to 1e-13 relative, not
                    // bit for bit.
                    EXPECT_LT(maxrel(r.comp(s), want), 1e-13);
                }
            }
            // A carrier alone: sidebands only out of an arm, exactly zero elsewhere.
            asfield c = newasfield();
            c.comp(1) = e.comp(1);
            const asfield rc = ope(i, c);
            for (int s = 2; s <= 3; ++s) {
                double p = power_as(s, rc);
                if (i <= 2 && nug != 0) EXPECT_GT(p, 0.0);
                else EXPECT_EQ(p, 0.0);
            }
        }
    }
}

TEST_F(AsKernels, OpeIsTheSameForAnyThreadCount)
{
    // Every job shared out, even on this small grid: the rows of the arm
    // spectra are mixed by whichever thread takes them.
    const int threads = parallel::threads();
    // set_min_work returns the previous minimum; it is restored at the end together with the
    // thread count, so later tests keep their settings.
    const std::size_t min_work = parallel::set_min_work(0);
    std::mt19937 g(5);
    init::nug = 1500.0;
    build_askernels();
    const asfield e = random_as(g);
    parallel::set_threads(1);
    std::vector<asfield> one;
    // The single-thread results are the reference that 2, 3 and 8 threads must reproduce bit for
    // bit.
    for (int i = 1; i <= 10; ++i) one.push_back(ope(i, e));
    for (int n : {2, 3, 8}) {
        parallel::set_threads(n);
        for (int i = 1; i <= 10; ++i) {
            SCOPED_TRACE(std::to_string(n) + " threads, path " + std::to_string(i));
            const asfield r = ope(i, e);
            for (int k = 1; k <= ncomp; ++k) EXPECT_TRUE(same_bits(r.comp(k), one[i - 1].comp(k)));
        }
    }
    parallel::set_threads(threads);
    parallel::set_min_work(min_work);
}

TEST(AsOpe, OneSampleArmLegAgainstTheModulatedPath)
{
    // A one-sample grid with unit kernels: a unit carrier through one leg of
    // an arm of length L whose length is modulated at nug comes out with the
    // sidebands i (pi L / lambda) sinc(2 pi nug L / c) exp(+-i pi nug L / c),
    // negated in the west arm.
    testenv::set_grid(1, 1, 0.1, 0.1);
    use_fft();
    init::lambda = 1.064e-6;
    init::brasn = 3000.0;
    init::brasw = 2999.0;
    for (int k = 1; k <= 10; ++k) {
        propag::allocprop(k);
        // Unit kernels on a 1 by 1 grid make each propagation a multiplication by 1, so the output
        // is the closed form alone.
        propag::setprop(k, field{cplx(1, 0)});
    }
    alloc_askernels();
    for (double nug : {10.0, 1000.0, 24000.0, -350.0}) {
        init::nug = nug;
        build_askernels();
        for (int i = 1; i <= 2; ++i) {
            SCOPED_TRACE(std::to_string(nug) + " path " + std::to_string(i));
            const double L = i == 1 ? init::brasn : init::brasw;
            // For nug 1000 and L 3000 m, x = 2 pi 1000 3000 / c, which is about 0.0629, so the
            // sinc is close to 1. At -350 both x and the phase change sign.
            const double x = 2 * pi * nug * L / clight;
            const cplx base = cplx(0, 1) * (pi * L / init::lambda) * (std::sin(x) / x);
            // Path 2, the west arm, has both sidebands negated.
            const double sign = i == 1 ? 1.0 : -1.0;
            const cplx up = sign * base * std::polar(1.0, pi * nug * L / clight);
            const cplx down = sign * base * std::polar(1.0, -pi * nug * L / clight);
            asfield e = newasfield();
            e.comp(1)[0] = 1.0;
            const asfield r = ope(i, e);
            // The carrier passes through unchanged, exactly.
            EXPECT_EQ(r.comp(1)[0], cplx(1, 0));
            EXPECT_NEAR(std::abs(r.comp(2)[0] - up), 0.0, 1e-12 * std::abs(up));
            EXPECT_NEAR(std::abs(r.comp(3)[0] - down), 0.0, 1e-12 * std::abs(down));
        }
    }
    // No fixture here, so the test releases what it allocated itself.
    release_askernels();
    for (int k = 1; k <= 10; ++k) propag::releaseprop(k);
}

TEST(AsOpe, MisuseStopsTheRun)
{
    testenv::set_grid(4, 4, 0.1, 0.1);
    use_fft();
    asfield e = newasfield();
    // Path indices outside 1 to 10 are refused.
    for (int i : {0, 11}) {
        try {
            ope(i, e);
            ADD_FAILURE() << i;
        } catch (const textio::RunError& x) {
            EXPECT_EQ(x.status, 1);
        }
    }
    // A path whose sideband slots were never allocated.
    for (int k = 1; k <= 10; ++k) propag::setprop(k, hilbert::newfield());
    try {
        ope(3, e);
        ADD_FAILURE();
    } catch (const textio::RunError& x) {
        EXPECT_EQ(x.status, 1);
        EXPECT_NE(std::string(x.what()).find("prop_pp3"), std::string::npos) << x.what();
    }
    // A result sharing storage with an argument.
    asfield r = newasfield();
    // Each call passes one field both as a result and as an argument, and each must throw.
    const std::function<void()> shared[] = {[&] { ope(4, e, e, *std::make_unique<OpeWork>()); },
                                            [&] { flipmul(r, r); },
                                            [&] {
                                                asfield o = newasfield();
                                                flipmul_cross(e, e, e, r, r, e, e, o);
                                            },
                                            [&] { flipmul_sum_change(e, e, r, e, r, e); },
                                            [&] { flipmul_cross(e, e, e, e, r, e, e, r); },
                                            [&] { mul_flipmul(e, e, e, r, r); },
                                            [&] { split_returns(e, e, e, e, e, e, r, e, e, e, e, e); }};
    for (const auto& call : shared) {
        try {
            call();
            ADD_FAILURE();
        } catch (const textio::RunError& x) {
            EXPECT_EQ(x.status, 1);
        }
    }
    // Kernels 1 to 10 were set in this test, so it releases them.
    for (int k = 1; k <= 10; ++k) propag::releaseprop(k);
}

}  // namespace
