// Map routines of the mirrors: reflection and transmission maps of a face,
// the aperture cut, the weighted curvature and plane fits, and the thermal,
// deformation and compensation loaders.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "files/textio.hpp"

namespace {

namespace mr = mirrors;
namespace mu = mirutils;
constexpr double pi = std::numbers::pi;
const std::string kNomap = textio::fixed("nomap", 80);

// Writes a map file of n x n samples spanning [-half, half] in x and y with
// the values f(x, y) (x outer, y inner).
void write_map(const std::string& path, int n, double half, const std::function<double(double, double)>& f)
{
    std::string s;
    s += textio::Rec().integer(n).str() + "\n" + textio::Rec().integer(n).str() + "\n";
    for (double v : {-half, half, -half, half}) s += (textio::Rec() << v).str() + "\n";
    const double step = 2 * half / (n - 1);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) s += (textio::Rec() << f(-half + (i - 1) * step, -half + (j - 1) * step)).str() + "\n";
    testenv::write_file(path, s);
}

// Runs f and returns the message of the fatal error it ends with ("" if none).
std::string fatal_message(const std::function<void()>& f)
{
    try {
        f();
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        return e.what();
    }
    return "";
}

class MirutilsTest : public ::testing::Test {
protected:
    // 32 x 32 samples over 0.5 m: dx = 1/64 m, every coordinate exact.
    void SetUp() override { grid(32, 32); }
    void TearDown() override { mu::release_workmaps(); }

    void grid(int nx, int ny)
    {
        testenv::set_grid(nx, ny, 0.5, 0.5);
        init::lambda = 1.064e-6;
        init::w0 = 0.05;
        mu::alloc_workmaps();
        a = hilbert::newfield();
        b = hilbert::newfield();
        reset_scalars();
    }

    // Every scalar that a face reads: plain, centred, untilted mirrors.
    static void reset_scalars()
    {
        using namespace mirrors;
        for (double* v : {&tx12, &ty12, &tet12, &phi12, &tx22, &ty22, &tet22, &phi22, &tx11, &ty11, &tet11,
                          &phi11, &tx21, &ty21, &tet21, &phi21, &txr1, &tyr1, &tetr1, &phir1, &txr2, &tyr2,
                          &tetr2, &phir2, &txr3, &tyr3, &tetr3, &phir3, &txr, &tyr, &tetr, &phir, &txd, &tyd,
                          &tetd, &phid, &txd1, &tyd1, &tetd1, &phid1, &txd2, &tyd2, &tetd2, &phid2, &txd3,
                          &tyd3, &tetd3, &phid3, &astr2, &astr3, &asts2, &asts3})
            *v = 0.0;
        for (double* v : {&rm12, &rm22, &rm11, &rm21, &rmprm1, &rmprm2, &rmprm3, &rmrec, &rmsrec, &rmsrm1,
                          &rmsrm2, &rmsrm3, &rms, &rm11t, &rm21t, &rmrect, &rmprm1t, &rmst, &rmsrect, &rmsrm1t})
            *v = 0.2;
        for (double* v : {&rayc1, &rayc2, &rayc11, &rayc21, &rayc11ar, &rayc21ar, &raycprm1, &raycprm2,
                          &raycprm3, &raycr, &raycd, &raycsrm1, &raycsrm2, &raycsrm3})
            *v = 1e8;
        for (double* v : {&r12, &r22, &r11a, &r11c, &r21a, &r21c, &r11ar, &r21ar, &rprm1, &rprm2, &rprm3, &rr,
                          &rd, &rsrm1, &rsrm2, &rsrm3, &rsc, &rsa})
            *v = 0.5;
        for (double* v : {&nni, &nwi, &nprm1, &nsrm1}) *v = 1.45;
        alphar = betar = alphas = betas = 1.0;
        z0r = z1r = z0s = z1s = 1e12;
    }

    static double X(int i) { return hilbert::xcoord(i); }
    static double Y(int j) { return hilbert::ycoord(j); }
    static std::size_t K(int i, int j) { return hilbert::idx(i, j); }
    // Grid index of an exact coordinate.
    static int I(double x) { return static_cast<int>(std::lround((x + 0.25) * 64)) + 1; }

    field a, b;
};

// --- coating -------------------------------------------------------------------

TEST_F(MirutilsTest, IdealCurvedEndMirror)
{
    // A curved mirror of radius R reflects with the phase exp(-2ik r^2/(2R)) on
    // its coated face: the sagitta r^2/2R is crossed twice.
    const double R = 1500.0, r = 0.9;
    mr::rayc1 = R;
    mr::r12 = r;
    mr::rm12 = 0.125;
    const double k = 2 * pi / init::lambda;
    mu::coating("NE", kNomap, a, b);
    int inside = 0;
    for (int j = 1; j <= 32; ++j)
        for (int i = 1; i <= 32; ++i) {
            const double r2 = X(i) * X(i) + Y(j) * Y(j);
            EXPECT_EQ(b[K(i, j)], cplx(0, 0));
            if (r2 <= 0.125 * 0.125) {
                ++inside;
                EXPECT_NEAR(mu::cfinal[K(i, j)], r2 / (2 * R), 1e-18);
                const cplx want = cplx(0, 1) * r * std::exp(cplx(0, -2 * k * r2 / (2 * R)));
                EXPECT_NEAR(std::abs(a[K(i, j)] - want), 0.0, 1e-12);
            } else {
                EXPECT_EQ(a[K(i, j)], cplx(0, 0));
                EXPECT_EQ(mu::cfinal[K(i, j)], 0.0);
            }
        }
    // The sample at (0.125, 0) lies exactly on the edge and counts as inside.
    EXPECT_NE(a[K(I(0.125), I(0.0))], cplx(0, 0));
    EXPECT_EQ(a[K(I(0.125 + 1.0 / 64), I(0.0))], cplx(0, 0));
    EXPECT_GT(inside, 150);
}

TEST_F(MirutilsTest, InputMirrorFacesCarryOppositePhases)
{
    // Seen through the substrate (first map) the curvature has the opposite sign.
    mr::rayc11 = 2000.0;
    mr::r11a = 0.7;
    mr::r11c = 0.8;
    const double k = 2 * pi / init::lambda;
    mu::coating("NI", kNomap, a, b);
    const int i = I(0.0625), j = I(-0.03125);
    const double r2 = X(i) * X(i) + Y(j) * Y(j);
    const double ph = 2 * k * r2 / (2 * 2000.0);
    EXPECT_NEAR(std::abs(a[K(i, j)] - cplx(0, 0.7) * std::exp(cplx(0, ph))), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(b[K(i, j)] - cplx(0, 0.8) * std::exp(cplx(0, -ph))), 0.0, 1e-12);
}

TEST_F(MirutilsTest, TiltDeflectsTheReflectedBeamByTwiceTheAngle)
{
    // One-dimensional grid: the far field of a Gaussian reflected on a flat
    // mirror tilted by theta peaks at the spatial frequency 2 theta / lambda.
    mu::release_workmaps();
    grid(256, 1);
    const double theta = 2e-5;
    mr::tet12 = theta;
    mr::r12 = 1.0;
    mr::rm12 = 1.0;
    mu::coating("NE", kNomap, a, b);
    const double w = 0.04;
    auto farfield = [&](double f) {
        cplx s = 0;
        for (int i = 1; i <= 256; ++i) {
            const double x = X(i);
            s += a[K(i, 1)] * std::exp(-x * x / (w * w)) * std::exp(cplx(0, -2 * pi * f * x));
        }
        return std::abs(s);
    };
    double best = 0, fbest = 0;
    for (int n = -400; n <= 400; ++n) {
        const double f = n * 0.5;  // 1/m
        if (farfield(f) > best) best = farfield(f), fbest = f;
    }
    EXPECT_NEAR(fbest, 2 * theta / init::lambda, 0.5);
    // The tilt direction follows the azimuth: psi = pi turns the deflection over.
    mr::phi12 = pi;
    mu::coating("NE", kNomap, a, b);
    EXPECT_NEAR(farfield(-fbest), best, 1e-9 * best);
}

TEST_F(MirutilsTest, SingleSampleDirectionIgnoresOffsetAndTilt)
{
    mu::release_workmaps();
    grid(1, 16);
    mr::rayc1 = 800.0;
    mu::coating("NE", kNomap, a, b);
    const field ref = a;
    mr::tx12 = 0.05;
    mr::tet12 = 1e-4;  // tilt along x
    mu::coating("NE", kNomap, a, b);
    EXPECT_EQ(a, ref);
    mr::ty12 = 0.05;
    mu::coating("NE", kNomap, a, b);
    EXPECT_NE(a, ref);
}

TEST_F(MirutilsTest, ApertureCentresFollowTheCodeTables)
{
    // Each face is given translations (+dx0, +dy0) and a small radius; the
    // aperture must sit at the signed centre of its code, not at the mirrored
    // one. A substrate is computed in the frame mirrored in x from its
    // coating's (the build mirrors it back under the coated face): its centre
    // is the coating's with x negated.
    using namespace mirrors;
    const double dx0 = 0.0625, dy0 = 0.03125;
    struct Case {
        const char* code;
        bool coat;
        std::vector<double*> tx, ty, rad;
        int sx, sy;
    };
    const std::vector<Case> cases = {
        {"NE", true, {&tx12}, {&ty12}, {&rm12}, 1, 1},
        {"WE", true, {&tx22}, {&ty22}, {&rm22}, 1, 1},
        {"NI", true, {&tx11}, {&ty11}, {&rm11}, 1, 1},
        {"NIar", true, {&tx11}, {&ty11}, {&rm11}, 1, 1},
        {"WI", true, {&tx21}, {&ty21}, {&rm21}, -1, -1},
        {"WIar", true, {&tx21}, {&ty21}, {&rm21}, -1, -1},
        {"PR", true, {&txr}, {&tyr}, {&rmrec}, -1, -1},
        {"SR", true, {&txd}, {&tyd}, {&rmsrec}, -1, -1},
        {"PRM1", true, {&txr1}, {&tyr1}, {&rmprm1}, 1, 1},
        {"PRM2", true, {&txr2}, {&tyr2}, {&rmprm2}, 1, 1},
        {"PRM3", true, {&txr3}, {&tyr3}, {&rmprm3}, 1, 1},
        {"SRM1", true, {&txd1}, {&tyd1}, {&rmsrm1}, 1, 1},
        {"SRM2", true, {&txd2}, {&tyd2}, {&rmsrm2}, 1, 1},
        {"SRM3", true, {&txd3}, {&tyd3}, {&rmsrm3}, 1, 1},
        {"NI", false, {&tx11}, {&ty11}, {&rm11}, -1, 1},
        {"NIar", false, {&tx11}, {&ty11}, {&rm11}, -1, 1},
        {"WI", false, {&tx21}, {&ty21}, {&rm21}, 1, -1},
        {"WIar", false, {&tx21}, {&ty21}, {&rm21}, 1, -1},
        {"PRM1", false, {&txr1}, {&tyr1}, {&rmprm1}, -1, 1},
        {"SRM1", false, {&txd1}, {&tyd1}, {&rmsrm1}, -1, 1},
        {"PR", false, {&txr}, {&tyr}, {&rmrec}, 1, -1},
        {"SR", false, {&txd}, {&tyd}, {&rmsrec}, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + (c.coat ? " coating" : " transmission"));
        reset_scalars();
        *c.tx[0] = dx0;
        *c.ty[0] = dy0;
        *c.rad[0] = 0.01;
        std::fill(a.begin(), a.end(), cplx(7, 0));
        std::fill(b.begin(), b.end(), cplx(7, 0));
        if (c.coat) mu::coating(c.code, kNomap, a, b);
        else mu::transmission(c.code, kNomap, a);
        auto lit = [&](double x, double y) {
            const std::size_t k = K(I(x), I(y));
            return c.coat ? std::abs(a[k]) + std::abs(b[k]) > 0 : std::abs(a[k]) > 0;
        };
        EXPECT_TRUE(lit(c.sx * dx0, c.sy * dy0));
        EXPECT_FALSE(lit(-c.sx * dx0, c.sy * dy0));
        EXPECT_FALSE(lit(c.sx * dx0, -c.sy * dy0));
        EXPECT_FALSE(lit(0.0, 0.0));
    }
}

TEST_F(MirutilsTest, EveryFaceTakesTheTiltOfItsOwnRecord)
{
    // Every tilt record at once, each with its own angle and an azimuth off
    // the axes: the face tilted by theta toward psi loses the height
    // theta (x cos psi + y sin psi) at (x, y) of its frame, whatever its
    // curvature; a sign, a cosine for a sine or another mirror's record shows.
    // The beam splitter has no tilt.
    using namespace mirrors;
    struct Rec { double* tet; double* phi; };
    const std::vector<Rec> recs = {{&tet12, &phi12}, {&tet22, &phi22}, {&tet11, &phi11}, {&tet21, &phi21},
                                   {&tetr1, &phir1}, {&tetr2, &phir2}, {&tetr3, &phir3}, {&tetr, &phir},
                                   {&tetd, &phid}, {&tetd1, &phid1}, {&tetd2, &phid2}, {&tetd3, &phid3}};
    auto theta = [](std::size_t k) { return (k % 2 ? -1.0 : 1.0) * 1e-6 * static_cast<double>(k + 1); };
    auto psi = [](std::size_t k) { return 0.3 + 0.47 * static_cast<double>(k); };
    struct Case { const char* code; int rec; };
    const Case cases[] = {{"NE", 0},   {"WE", 1},   {"NI", 2},   {"NIar", 2}, {"WI", 3},   {"WIar", 3},
                          {"PRM1", 4}, {"PRM2", 5}, {"PRM3", 6}, {"PR", 7},   {"SR", 8},   {"SRM1", 9},
                          {"SRM2", 10}, {"SRM3", 11}, {"BS", -1}};
    // Curved faces and folding angles, so that the tilt rides on a real surface.
    for (double* v : {&rayc1, &rayc2, &rayc11, &rayc21, &raycprm3, &raycsrm3, &raycr, &raycd}) *v = 2500.0;
    raycprm1 = raycsrm1 = raycprm2 = raycsrm2 = -30.0;
    astr2 = asts2 = 0.02;
    astr3 = asts3 = 0.01;
    const int i = I(0.09375), j = I(-0.046875);
    const double x = X(i), y = Y(j);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        for (const Rec& r : recs) *r.tet = *r.phi = 0.0;
        mu::coating(c.code, kNomap, a, b);
        const double flat = mu::cfinal[K(i, j)];
        for (std::size_t k = 0; k < recs.size(); ++k) {
            *recs[k].tet = theta(k);
            *recs[k].phi = psi(k);
        }
        mu::coating(c.code, kNomap, a, b);
        const double want = c.rec < 0 ? 0.0 : -theta(c.rec) * (x * std::cos(psi(c.rec)) + y * std::sin(psi(c.rec)));
        EXPECT_NEAR(mu::cfinal[K(i, j)] - flat, want, 1e-9 * std::abs(want) + 1e-20);
        if (c.rec >= 0) {
            EXPECT_GT(std::abs(want), 1e-8);
        }
    }
}

TEST_F(MirutilsTest, RecyclingMirrorsUseWhichMapsTheirTableGives)
{
    // Flat mirrors with flat folded-cavity phases: every face reflects i*r on
    // the maps of its table and 0 on the dashed ones.
    const int c = I(0.0);
    struct Case { const char* code; double first, second; };
    mr::rprm1 = 0.1; mr::rprm2 = 0.2; mr::rprm3 = 0.3;
    mr::rsrm1 = 0.4; mr::rsrm2 = 0.5; mr::rsrm3 = 0.6;
    mr::rsc = 0.7; mr::rsa = 0.65;
    mr::rr = 0.8; mr::rd = 0.9;
    for (const Case& t : {Case{"PRM1", 0.1, 0.1}, Case{"PRM2", 0.2, 0}, Case{"PRM3", 0, 0.3},
                          Case{"SRM1", 0.4, 0.4}, Case{"SRM2", 0.5, 0}, Case{"SRM3", 0, 0.6},
                          Case{"PR", 0.8, 0.8}, Case{"SR", 0.9, 0.9}, Case{"BS", 0.7, 0.65}}) {
        SCOPED_TRACE(t.code);
        mu::coating(t.code, kNomap, a, b);
        EXPECT_NEAR(std::abs(a[K(c, c)] - cplx(0, t.first)), 0, 1e-15);
        EXPECT_NEAR(std::abs(b[K(c, c)] - cplx(0, t.second)), 0, 1e-15);
    }
}

TEST_F(MirutilsTest, FoldedCavityQuadraticPhases)
{
    // PR1 carries the lens of the beam-size ratio: phi1 = phi - 2 pi beta r^2/(lambda z1).
    mr::alphar = 1.5;
    mr::betar = 1.2;
    mr::z0r = 40.0;
    mr::z1r = 30.0;
    mr::raycprm1 = 1e8;
    mr::astr2 = 0.1;
    mr::raycprm2 = 900.0;
    const double lam = init::lambda;
    const int i = I(0.03125), j = I(0.015625);
    const double x = X(i), y = Y(j), r2 = x * x + y * y;
    mu::coating("PRM1", kNomap, a, b);
    const double phi = 4 * pi * (1.5 * 1.5 * 1.2 * 1.2 * r2 / 2e8) / lam;
    const double phi1 = phi - 2 * pi * 1.2 * r2 / (lam * 30.0);
    EXPECT_NEAR(std::arg(b[K(i, j)] / cplx(0, 1)), std::remainder(-phi1, 2 * pi), 1e-9);
    EXPECT_NEAR(std::arg(a[K(i, j)] / cplx(0, 1)), std::remainder(phi1, 2 * pi), 1e-9);
    // PR2: astigmatic height alpha^2 (x^2/cos a + y^2 cos a)/2R.
    mu::coating("PRM2", kNomap, a, b);
    const double h2 = 1.5 * 1.5 * (x * x / std::cos(0.1) + y * y * std::cos(0.1)) / (2 * 900.0);
    EXPECT_NEAR(mu::cfinal[K(i, j)], h2, 1e-16);
    const double phi2 = 4 * pi * h2 / lam - pi * 1.5 * r2 / (lam * 40.0) + pi * r2 / (lam * 30.0);
    EXPECT_NEAR(std::arg(a[K(i, j)] / cplx(0, 1)), std::remainder(-phi2, 2 * pi), 1e-9);
}

TEST_F(MirutilsTest, BeamSplitterWithoutMapsIsAnEllipse)
{
    mr::rms = 0.125;
    mr::rsc = 0.7;
    mr::rsa = 0.69;
    mu::coating("BS", kNomap, a, b);
    field t = hilbert::newfield();
    mu::transmission("BS", kNomap, t);
    for (int j = 1; j <= 32; ++j)
        for (int i = 1; i <= 32; ++i) {
            const double u = X(i) / (0.125 / std::sqrt(2.0)), v = Y(j) / 0.125;
            const double e = u * u + v * v;
            if (std::abs(e - 1) < 1e-9) continue;  // decided by rounding
            const bool in = e < 1;
            EXPECT_EQ(a[K(i, j)], in ? cplx(0, 0.7) : cplx(0, 0));
            EXPECT_EQ(b[K(i, j)], in ? cplx(0, 0.69) : cplx(0, 0));
            EXPECT_EQ(t[K(i, j)], in ? cplx(1, 0) : cplx(0, 0));
            EXPECT_EQ(mu::cfinal[K(i, j)], 0.0);
        }
    // Semi-axis rms along y: the sample on the ellipse's edge is inside.
    EXPECT_EQ(a[K(I(0.0), I(0.125))], cplx(0, 0.7));
    // Along x the semi-axis is rms/sqrt(2) ~ 0.088: 0.09375 is outside.
    EXPECT_EQ(a[K(I(0.09375), I(0.0))], cplx(0, 0));
}

TEST_F(MirutilsTest, MeasuredSurfaceAddsToTheHeight)
{
    testenv::ScratchDir dir;
    // A paraboloid height map plus a tilt: the bicubic sampling reproduces it exactly.
    write_map("m.map", 21, 0.25, [](double x, double y) { return 3e-9 * (x * x + 2 * y * y) / 0.01 + 1e-8 * x; });
    interpol::takemap("m.map");
    mr::rayc1 = 1000.0;
    mr::tet12 = 4e-7;
    mr::phi12 = 0.0;
    mu::cdef[K(I(0.0625), I(0.0))] = 1e-9;
    mu::thermcs[K(I(0.0625), I(0.0))] = 2e-9;
    mu::coating("NE", textio::fixed("m.map", 80), a, b);
    for (int i : {I(0.0), I(0.0625), I(-0.125)}) {
        const double x = X(i);
        double want = x * x / 2000.0 + 3e-9 * x * x / 0.01 + 1e-8 * x - 4e-7 * x;
        if (x == 0.0625) want += 3e-9;
        EXPECT_NEAR(mu::cfinal[K(i, I(0.0))], want, 1e-17) << x;
    }
    // The input mirror's coated face ignores the compensation map.
    mr::rayc11 = 1000.0;
    mu::coating("NI", textio::fixed("m.map", 80), a, b);
    const double x = 0.0625;
    EXPECT_NEAR(mu::cfinal[K(I(x), I(0.0))], x * x / 2000.0 + 3e-9 * x * x / 0.01 + 1e-8 * x + 1e-9, 1e-17);
}

TEST_F(MirutilsTest, UnknownFaceCodeIsFatal)
{
    EXPECT_NE(fatal_message([&] { mu::coating("XX", kNomap, a, b); }), "");
    EXPECT_NE(fatal_message([&] { mu::transmission("NE", kNomap, a); }), "");
}

// --- transmission -------------------------------------------------------------

TEST_F(MirutilsTest, SubstrateLensOfAnInputMirror)
{
    // Without maps the substrate of an input mirror is the lens -(n-1) r^2/(4R),
    // crossed with e^(-i 4 pi P/lambda); thermal maps add to the path.
    mr::rayc11 = 2000.0;
    mr::nni = 1.45;
    mr::rm11 = 0.125;
    const int i = I(0.0625), j = I(0.03125);
    mu::lens[K(i, j)] = 5e-9;
    mu::thermcs[K(i, j)] = -2e-9;
    mu::transmission("NI", kNomap, a);
    const double r2 = X(i) * X(i) + Y(j) * Y(j);
    const double p = -0.45 * r2 / 8000.0 + 3e-9;
    EXPECT_NEAR(mu::trans[K(i, j)], p, 1e-18);
    EXPECT_NEAR(std::abs(a[K(i, j)] - std::exp(cplx(0, -4 * pi * p / init::lambda))), 0, 1e-9);
    for (const cplx& z : a) EXPECT_TRUE(z == cplx(0, 0) || std::abs(std::abs(z) - 1) < 1e-14);

    // The single recycling mirror crosses its path once, with the opposite sign.
    mr::rmrec = 0.125;
    mu::lens[K(i, j)] = 1e-7;
    mu::thermcs[K(i, j)] = 0;
    mu::transmission("PR", kNomap, a);
    EXPECT_EQ(mu::trans[K(i, j)], 1e-7);
    EXPECT_NEAR(std::abs(a[K(i, j)] - std::exp(cplx(0, 2 * pi * 1e-7 / init::lambda))), 0, 1e-12);
}

TEST_F(MirutilsTest, AntiReflectiveFaceKeepsItsTransmissionInside)
{
    mr::rm11 = 0.125;
    std::fill(a.begin(), a.end(), cplx(0.3, 0.4));
    mu::transmission("NIar", kNomap, a);
    EXPECT_EQ(a[K(I(0.0), I(0.0))], cplx(0.3, 0.4));
    EXPECT_EQ(a[K(I(0.125), I(0.0))], cplx(0.3, 0.4));
    EXPECT_EQ(a[K(I(0.140625), I(0.0))], cplx(0, 0));
}

TEST_F(MirutilsTest, MapMeanFillsTheRingAndIgnoresZeros)
{
    // A substrate map of 33 samples on [-0.25, 0.25] falls on the grid samples:
    // c on x >= 0, 0 elsewhere. Outside the substrate-map radius (but inside the
    // mirror) the path is the mean over the nonzero samples, that is c.
    testenv::ScratchDir dir;
    const double c = 1.0 / 1048576 * 1e-6;
    write_map("s.map", 33, 0.25, [c](double x, double) { return x >= 0 ? c : 0.0; });
    interpol::takemap("s.map");
    mr::rm21 = 0.25;
    mr::rm21t = 0.0625;
    mr::rayc21 = 1e30;
    mu::transmission("WI", textio::fixed("s.map", 80), a);
    EXPECT_NEAR(mu::trans[K(I(-0.1875), I(0.0))], c, 1e-25);   // outside rt, map 0 there
    EXPECT_NEAR(mu::trans[K(I(0.1875), I(0.0))], c, 1e-25);
    EXPECT_NEAR(mu::trans[K(I(-0.03125), I(0.0))], 0.0, 1e-25);  // inside rt: the map itself
    EXPECT_NEAR(mu::trans[K(I(0.03125), I(0.0))], c, 1e-25);

    // A map that is zero over its whole disc has a zero mean (not 0/0).
    write_map("z.map", 33, 0.25, [](double, double) { return 0.0; });
    interpol::takemap("z.map");
    mu::transmission("WI", textio::fixed("z.map", 80), a);
    for (double v : mu::trans) EXPECT_TRUE(std::isfinite(v));
}

// --- ediaph ---------------------------------------------------------------------

TEST_F(MirutilsTest, ApertureCut)
{
    field e = hilbert::newfield();
    for (std::size_t k = 0; k < e.size(); ++k) e[k] = cplx(1.0 + k, -0.5);
    const field keep = e;
    EXPECT_EQ(mu::ediaph(e, 1.0), e);
    for (const cplx& z : mu::ediaph(e, -1.0)) EXPECT_EQ(z, cplx(0, 0));
    const field d = mu::ediaph(e, 0.125);
    EXPECT_EQ(d[K(I(0.0), I(-0.125))], e[K(I(0.0), I(-0.125))]);
    EXPECT_EQ(d[K(I(0.09375), I(0.09375))], cplx(0, 0));
    EXPECT_EQ(e, keep);
}

// --- fits -----------------------------------------------------------------------

TEST_F(MirutilsTest, CurvatureFitReturnsTheRadius)
{
    const double R = 1700.0, xc = 0.03125, yc = -0.015625;
    rgrid z = hilbert::newrgrid();
    for (int j = 1; j <= 32; ++j)
        for (int i = 1; i <= 32; ++i) {
            const double x = X(i) - xc, y = Y(j) - yc;
            z[K(i, j)] = (x * x + y * y) / (2 * R) + 3e-7;
        }
    for (const char* kind : {"curv", "flat", "curvature"}) {
        mu::rcfit = 0;
        mu::mircurv(kind, z, xc, yc, 0.2, 2000.0, 1000.0);
        EXPECT_NEAR(mu::rcfit, R, 1e-6 * R) << kind;
    }
    // A flat map has an infinite radius, a sphere of the opposite sign a negative one.
    for (double& v : z) v = -v;
    mu::mircurv("flat", z, xc, yc, 0.2, 0, 0);
    EXPECT_NEAR(mu::rcfit, -R, 1e-6 * R);
}

class AlignmentTest : public MirutilsTest {
protected:
    testenv::ScratchDir dir;
    // Table of 33 x 33 samples on [-0.25, 0.25]: step 1/64, on the grid samples.
    void load(const std::function<double(double, double)>& f)
    {
        write_map("a.map", 33, 0.25, f);
        interpol::takemap("a.map");
        file = f;
    }
    static double tx(int i) { return -0.25 + (i - 1) / 64.0; }
    std::function<double(double, double)> file;
};

TEST_F(AlignmentTest, PlaneIsRemovedInsideTheRegionOnly)
{
    load([](double x, double y) { return 2e-6 * x - 3e-6 * y + 4e-8; });
    mu::alignment("flat", 0.03125, -0.015625, 0.125, 0, 0);
    int in = 0;
    for (int j = 1; j <= 33; ++j)
        for (int i = 1; i <= 33; ++i) {
            const double x = tx(i), y = tx(j);
            if (x * x + y * y <= 0.125 * 0.125) {
                EXPECT_NEAR(interpol::map(i, j), 0, 1e-20);
                ++in;
            } else {
                EXPECT_EQ(interpol::map(i, j), file(x, y));
            }
        }
    EXPECT_GT(in, 150);
    // The sample at distance exactly rad, (0.125, 0), belongs to the region.
    EXPECT_NEAR(interpol::map(25, 17), 0, 1e-20);
}

TEST_F(AlignmentTest, CurvatureKindRestoresTheOutsideAndAddsCurvatures)
{
    // A sphere of radius 3000 seen with the mirror's own 6000: the fitted
    // radius is that of both curvatures together, 1/(1/3000 + 1/6000) = 2000.
    auto f = [](double x, double y) { return (x * x + y * y) / 6000.0 + 1e-6 * x; };
    load(f);
    mu::alignment("curvX", 0.0, 0.0, 0.125, 6000.0, 3000.0);
    EXPECT_NEAR(mu::rcfit, 2000.0, 1e-6);
    EXPECT_NEAR(interpol::map(1, 1), f(-0.25, -0.25), 1e-18);
    EXPECT_NEAR(interpol::map(33, 25), f(0.25, 0.125), 1e-18);
    // Inside, the tilt is gone: the map is symmetric about the centre.
    EXPECT_NEAR(interpol::map(11, 17), interpol::map(23, 17), 1e-18);
    // Off-centre beam: the curvature term's slope (xc/rc) is removed as well,
    // so the aligned surface plus the term is flat at the beam position.
    load(f);
    mu::alignment("curv", 0.03125, 0.0, 0.1875, 6000.0, 3000.0);
    auto full = [](int i, int j) { return interpol::map(i, j) + (tx(i) * tx(i) + tx(j) * tx(j)) / 12000.0; };
    EXPECT_NEAR(full(22, 17) - full(16, 17), 0.0, 1e-12);
    EXPECT_GT(full(22, 17) - full(19 + 1, 17), 1e-9);
}

// --- thermal loaders ---------------------------------------------------------------

TEST_F(AlignmentTest, LoadersSampleTheAlignedMapInsideTheCentredDisc)
{
    using mu::ndefichcdef12;
    auto f = [](double x, double y) { return 2e-9 + 5e-7 * (x + 0.5 * y) + (x * x + y * y) * 1e-7; };
    write_map("l.map", 33, 0.25, f);
    mu::ndefichtl21 = textio::fixed("l.map", 80);
    mu::ndefichcdef12 = textio::fixed("l.map", 80);
    mu::ndefichtcs11 = textio::fixed("l.map", 80);
    mu::thermalens("WI", 0.0, 0.0, 0.125, 4000.0, 2000.0);
    // Tilt and offset removed about the beam, the curvature kept; 0 outside.
    const int c = I(0.0);
    auto L = [&](double x, double y) { return mu::lens[K(I(x), I(y))]; };
    EXPECT_NEAR(L(0.0625, 0.0) - L(-0.0625, 0.0), 0.0, 1e-16);
    EXPECT_NEAR(L(0.0625, 0.0) - L(0.0, 0.0), 0.0625 * 0.0625 * 1e-7, 1e-15);
    EXPECT_NE(L(0.125, 0.0), 0.0);               // on the edge: sampled
    EXPECT_EQ(L(0.125, 0.015625), 0.0);          // just outside
    EXPECT_NE(mu::lens[K(c, c)], f(0, 0));
    // The table now holds the aligned map, not the file's values.
    EXPECT_NEAR(interpol::finter(0, 0, 2), mu::lens[K(c, c)], 1e-20);

    // An off-centre beam aligns about its own position, but the sampling stays centred.
    mu::cthdef("NE", 0.05, 0.0, 0.0625, 4000.0, 2000.0);
    EXPECT_EQ(mu::cdef[K(I(0.078125), I(0.0))], 0.0);
    EXPECT_NE(mu::cdef[K(I(-0.0625), I(0.0))], 0.0);
    mu::tcomps("NI", 0.0, 0.0, 0.0, 4000.0, 2000.0);
    int nonzero = 0;
    for (double v : mu::thermcs) nonzero += v != 0.0;
    EXPECT_EQ(nonzero, 1);  // radius 0: only the grid centre
}

TEST_F(AlignmentTest, LoadersSampleAboutTheMovedMirrorInTheFrameOfItsFace)
{
    // A mirror moved by (a, b): each loader samples its map about the
    // mirror's centre in the frame of the face the map is added to. A
    // deformation and an end mirror's compensation go to the coated face (the
    // coating's centre: (tx, ty), for the west input mirror (-tx, -ty)); a
    // lens and an input mirror's compensation go to the substrate, computed
    // in the frame mirrored in x (the coating's centre with x negated).
    auto f = [](double x, double y) { return 1e-7 + 3e-8 * x * y + (x * x + y * y) * 1e-7; };
    write_map("l.map", 33, 0.25, f);
    for (std::string* n : {&mu::ndefichtl11, &mu::ndefichtl21, &mu::ndefichcdef11, &mu::ndefichcdef21,
                           &mu::ndefichcdef12, &mu::ndefichtcs11, &mu::ndefichtcs12})
        *n = textio::fixed("l.map", 80);
    const double a = 0.0625, b = 0.03125, rad = 0.046875;
    using Loader = void (*)(std::string_view, double, double, double, double, double);
    struct Case {
        const char* what;
        Loader load;
        const char* code;
        rgrid* out;
        double* tx;
        double* ty;
        double cx, cy;  // centre of the sampled disc
    };
    using namespace mirrors;
    const std::vector<Case> cases = {
        {"NE deformation", mu::cthdef, "NE", &mu::cdef, &tx12, &ty12, a, b},
        {"NE compensation", mu::tcomps, "NE", &mu::thermcs, &tx12, &ty12, a, b},
        {"NI deformation", mu::cthdef, "NI", &mu::cdef, &tx11, &ty11, a, b},
        {"NI lens", mu::thermalens, "NI", &mu::lens, &tx11, &ty11, -a, b},
        {"NI compensation", mu::tcomps, "NI", &mu::thermcs, &tx11, &ty11, -a, b},
        {"WI deformation", mu::cthdef, "WI", &mu::cdef, &tx21, &ty21, -a, -b},
        {"WI lens", mu::thermalens, "WI", &mu::lens, &tx21, &ty21, a, -b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_scalars();
        *c.tx = a;
        *c.ty = b;
        c.load(c.code, 0.0, 0.0, rad, 4000.0, 2000.0);
        const rgrid& m = *c.out;
        int wrong = 0;
        for (int j = 1; j <= 32; ++j)
            for (int i = 1; i <= 32; ++i) {
                const double x = X(i) - c.cx, y = Y(j) - c.cy;
                const bool in = x * x + y * y <= rad * rad;
                // Inside, the aligned map at the mirror's own coordinates.
                if (in != (m[K(i, j)] != 0.0) || (in && m[K(i, j)] != interpol::finter(x, y, 2))) ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(MirutilsTest, LoadersRefuseUnknownMirrorsWithTheirMessages)
{
    EXPECT_EQ(fatal_message([] { mu::thermalens("NE", 0, 0, 0.1, 1, 1); }),
              " error in the name of the mirror for the thermal lensing");
    EXPECT_EQ(fatal_message([] { mu::cthdef("PR", 0, 0, 0.1, 1, 1); }),
              " error in the name of the mirror for the coating deformation");
    EXPECT_EQ(fatal_message([] { mu::tcomps("BS", 0, 0, 0.1, 1, 1); }),
              " error in the name of the mirror for the coating deformation");
}

TEST_F(MirutilsTest, LoaderOnSingleSampleDirectionTakesTheAxis)
{
    testenv::ScratchDir dir;
    mu::release_workmaps();
    grid(1, 16);
    write_map("t.map", 33, 0.25, [](double x, double y) { return (x * x + y * y) * 1e-6 + 1e-7 * x; });
    mu::ndefichtcs22 = textio::fixed("t.map", 80);
    mu::tcomps("WE", 0.0, 0.0, 0.1, 5000.0, 2500.0);
    // With one sample in x every value is taken at X = 0: symmetric in y.
    EXPECT_NEAR(mu::thermcs[K(1, 9 + 2)], mu::thermcs[K(1, 9 - 2)], 1e-18);
    EXPECT_NE(mu::thermcs[K(1, 9 + 2)], 0.0);
    EXPECT_EQ(mu::thermcs[K(1, 9 + 4)], 0.0);  // Y = 0.125 lies outside rad
}

}  // namespace
