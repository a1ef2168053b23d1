// Output mode cleaner and coupling defect.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "mirrors/omc.hpp"
#include "files/textio.hpp"
#include "beams/tilt.hpp"

namespace {

constexpr double pi = 3.141592653589793;

field uniform(cplx v)
{
    field f = hilbert::newfield();
    for (cplx& z : f) z = v;
    return f;
}

// A field of unit modulus with the phase ph(x, y).
template <class F>
field phasefield(F ph)
{
    field f = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i)
            f[hilbert::idx(i, j)] = std::polar(1.0, ph(hilbert::xcoord(i), hilbert::ycoord(j)));
    return f;
}

class OmcTest : public testing::Test {
protected:
    void SetUp() override
    {
        testenv::set_grid(32, 32, 0.16, 0.16);
        init::lambda = 1.064e-6;
        init::base = "HG";
        init::lgtype = "cos";
        init::m = init::n = 0;
        mirrors::td1 = 1.0;
        mirrors::alphas = 1.3;
        mirrors::betas = 0.9;
        mirrors::srm1 = {};
        for (mirrors::mirtype* m : {&mirrors::m11, &mirrors::m12, &mirrors::m21, &mirrors::m22, &mirrors::mcin,
                                    &mirrors::mcout, &mirrors::mcend})
            *m = {};
        mirrors::rm11 = mirrors::rm12 = mirrors::rm21 = mirrors::rm22 = 0.05;
        mirrors::rmmcin = mirrors::rmmcout = mirrors::rmmcend = 0.05;
    }
    // Mode-cleaner setting used throughout.
    const double dist = 120.0, w = 0.012, tet = 3e-6, phi = 0.7, tx = 0.004, ty = -0.002;
};

TEST_F(OmcTest, ReferenceModeWithoutSignalRecyclingPassesWhole)
{
    const double p = 2.5;
    field ref = utilities::etilt(hilbert::deftem(0, 0, w, dist, tx, ty), tet, phi, tx, ty);
    field e = ref;
    for (cplx& z : e) z *= std::sqrt(p) * std::polar(1.0, 0.4);
    EXPECT_NEAR(utilities::omc(e, dist, w, tet, phi, tx, ty), p, 1e-12 * p);
    // An orthogonal mode (HG10 of the same beam) does not pass.
    field e10 = utilities::etilt(hilbert::deftem(1, 0, w, dist, tx, ty), tet, phi, tx, ty);
    EXPECT_LT(utilities::omc(e10, dist, w, tet, phi, tx, ty), 1e-12);
    // A mixture passes its fundamental share.
    field mix = hilbert::newfield();
    for (std::size_t k = 0; k < mix.size(); ++k) mix[k] = std::sqrt(0.3) * ref[k] + std::sqrt(0.7) * e10[k];
    EXPECT_NEAR(utilities::omc(mix, dist, w, tet, phi, tx, ty), 0.3, 1e-9);
}

TEST_F(OmcTest, SignalRecyclingBranchSeesTheModeThroughSR1)
{
    // SR1's reflection with a phase that is odd in x, so that the mirror
    // image in x matters.
    mirrors::srm1.rmapa = phasefield([](double x, double y) { return 40.0 * x + 3.0 * y * y + pi / 2; });
    for (cplx& z : mirrors::srm1.rmapa) z *= 0.9;
    const double s = mirrors::alphas * mirrors::betas;
    field scaled = hilbert::deftem(0, 0, w / s, dist / (s * s), tx, ty);
    field seen = hilbert::newfield();
    for (std::size_t k = 0; k < seen.size(); ++k) seen[k] = scaled[k] * mirrors::srm1.rmapa[k];
    const field ref = utilities::etilt(hilbert::hflip(seen), tet, phi, tx, ty);
    const field unflipped = utilities::etilt(seen, tet, phi, tx, ty);
    field e = ref;
    const double norm = std::sqrt(1.7 / hilbert::power(ref));  // SR1 reflects 81 %
    for (cplx& z : e) z *= norm;
    for (double td : {0.3, 0.999999, std::nan("")}) {
        mirrors::td1 = td;
        EXPECT_NEAR(utilities::omc(e, dist, w, tet, phi, tx, ty), 1.7, 1e-11) << td;
        EXPECT_LT(utilities::omc(unflipped, dist, w, tet, phi, tx, ty), 0.9) << td;
    }
    // Exactly 1: no signal recycling, the plain mode; the scaled one no longer fits.
    mirrors::td1 = 1.0;
    EXPECT_LT(utilities::omc(e, dist, w, tet, phi, tx, ty), 0.9 * 1.7);
}

TEST_F(OmcTest, ZeroFieldPassesNothingAndUnbuiltSR1Stops)
{
    EXPECT_EQ(utilities::omc(hilbert::newfield(), dist, w, tet, phi, tx, ty), 0.0);
    mirrors::td1 = 0.5;
    field e = hilbert::deftem(0, 0, w, dist, tx, ty);
    try {
        utilities::omc(e, dist, w, tet, phi, tx, ty);
        ADD_FAILURE() << "no stop";
    } catch (const textio::RunError& err) {
        EXPECT_EQ(err.status, 1);
        EXPECT_NE(std::string(err.what()).find("not built"), std::string::npos) << err.what();
    }
}

TEST_F(OmcTest, ReferenceHasTheInputBeamsModeIndices)
{
    // The cleaner's reference is the mode of the input beam: an input beam
    // in HG10 passes whole, its fundamental not at all.
    init::m = 1;
    init::n = 0;
    const field e10 = utilities::etilt(hilbert::deftem(1, 0, w, dist, tx, ty), tet, phi, tx, ty);
    const field e00 = utilities::etilt(hilbert::deftem(0, 0, w, dist, tx, ty), tet, phi, tx, ty);
    EXPECT_NEAR(utilities::omc(e10, dist, w, tet, phi, tx, ty), 1.0, 1e-12);
    EXPECT_LT(utilities::omc(e00, dist, w, tet, phi, tx, ty), 1e-12);
    // omc_reference is the same mode, from the run parameters.
    init::distomc = dist, init::womc = w, init::tetomc = tet, init::phiomc = phi, init::txomc = tx, init::tyomc = ty;
    EXPECT_NEAR(utilities::omc_power(e10, utilities::omc_reference()), 1.0, 1e-12);
}

// A detector without signal recycling, written either way in the mirror
// file: SR1 transmitting everything (T = 1: the signal-recycling path is left
// out, the reference is the plain mode), or SR1 reflecting nothing beside its
// loss (R = 0: the path is kept, and so is the reference seen through SR1's
// surface). Either way the cleaner passes a finite power; the second is the
// limit of an SR1 that reflects a little.
TEST(OmcWithoutSignalRecycling, ReferenceIsDefinedEitherWay)
{
    testenv::ScratchDir dir;
    const struct {
        const char* td1;
        const char* pd1;
        bool sr_path;
        bool reflects;
    } cases[] = {{"1.0", "0.0", false, false}, {"0.5", "0.5", true, false}, {"0.5", "0.4999999999", true, true}};
    std::vector<double> passed;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("T ") + c.td1 + ", loss " + c.pd1);
        testenv::Detector d;
        d.param("fenx", "0.1").param("feny", "0.1").mirror("td1", c.td1).mirror("pd1", c.pd1);
        d.load();
        ASSERT_EQ(mirrors::td1 != 1.0, c.sr_path);
        ASSERT_EQ(mirrors::rsrm1 > 0.0, c.reflects) << mirrors::rsrm1;
        // A cleaner a little wider than the input beam, in the frame of the
        // dark port.
        const double s = c.sr_path ? mirrors::alphas * mirrors::betas : 1.0;
        init::womc = 0.012 * s;
        init::distomc = 30.0 * s * s;
        const field ref = utilities::omc_reference();
        double pref = 0;
        for (const cplx& z : ref) {
            ASSERT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
            pref += std::norm(z);
        }
        EXPECT_GT(pref, 0.0);
        const double p = utilities::omc_power(init::e0, ref);
        EXPECT_TRUE(std::isfinite(p));
        EXPECT_GT(p, 0.1 * hilbert::power(init::e0));
        passed.push_back(p);
        testenv::Detector::release();
    }
    EXPECT_NEAR(passed[1] / passed[2], 1.0, 1e-9);
}

// ---------------------------------------------------------------------------
// Coupling defect
// ---------------------------------------------------------------------------

struct Named {
    const char* name;
    mirrors::mirtype* rec;
    bool coated_c;  // the reflection read is rmapc (else rmapa)
    double* radius;
};

std::vector<Named> table()
{
    return {{"NI", &mirrors::m11, true, &mirrors::rm11},     {"NE", &mirrors::m12, false, &mirrors::rm12},
            {"WI", &mirrors::m21, true, &mirrors::rm21},     {"WE", &mirrors::m22, false, &mirrors::rm22},
            {"MCin", &mirrors::mcin, true, &mirrors::rmmcin}, {"MCout", &mirrors::mcout, false, &mirrors::rmmcout},
            {"MCend", &mirrors::mcend, false, &mirrors::rmmcend}};
}

// Every named record: the map it is read from is `used`, the other face a
// strongly varying phase that would spoil the result if it were read.
void fill_records(const field& used)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> d(-pi, pi);
    field noise = hilbert::newfield();
    for (cplx& z : noise) z = std::polar(0.9, d(gen));
    for (const Named& n : table()) {
        n.rec->tmap = uniform(cplx(0.1, 0));
        n.rec->rmapa = n.coated_c ? noise : used;
        n.rec->rmapc = n.coated_c ? used : noise;
    }
}

TEST_F(OmcTest, DefcoupIsZeroOnFlatMapsAndIgnoresConstantPhases)
{
    const field gauss = hilbert::deftem(0, 0, 0.02, 0.0, 0.0, 0.0);  // real, positive
    fill_records(uniform(cplx(0, 0.99)));
    for (const Named& n : table()) {
        EXPECT_EQ(utilities::defcoup(gauss, n.name), 0.0) << n.name;
        EXPECT_EQ(utilities::defcoup(gauss, std::string(n.name) + "   "), 0.0) << n.name;
    }
    // Constant phases of the field and of the map change nothing.
    field shifted = gauss;
    for (cplx& z : shifted) z *= std::polar(1.0, 2.3);
    fill_records(uniform(std::polar(0.99, -1.2)));
    for (const Named& n : table()) EXPECT_NEAR(utilities::defcoup(shifted, n.name), 0.0, 1e-25) << n.name;
}

TEST_F(OmcTest, DefcoupOfAWavefrontMatchingTheMirror)
{
    // Field phase -k r^2, mirror reflection phase pi/2 + 2 k r^2 (half of it
    // follows the wavefront): no defect. A flat field on that mirror has one.
    const double k = 200.0;  // 2 k r^2 < pi/2 over the 5 cm disc
    field e = hilbert::deftem(0, 0, 0.03, 0.0, 0.0, 0.0);
    const field ph = phasefield([k](double x, double y) { return -k * (x * x + y * y); });
    for (std::size_t i = 0; i < e.size(); ++i) e[i] *= ph[i];
    fill_records(phasefield([k](double x, double y) { return pi / 2 + 2 * k * (x * x + y * y); }));
    EXPECT_NEAR(utilities::defcoup(e, "NE"), 0.0, 1e-24);
    const field flat = hilbert::deftem(0, 0, 0.03, 0.0, 0.0, 0.0);
    EXPECT_GT(utilities::defcoup(flat, "NE"), 1e-3);
}

TEST_F(OmcTest, DefcoupOfAPhaseStepAndThePiFold)
{
    fill_records(uniform(cplx(0, 1)));
    // Uniform intensity; phase 0.2 on the samples with x > 0: the mismatch is
    // 0 on a fraction 1 - f of the disc and 0.2 on f: 4 * 0.04 f (1 - f).
    const double rad = 0.05;
    mirrors::rm12 = rad;
    field e = phasefield([](double x, double) { return x > 0 ? 0.2 : 0.0; });
    int inside = 0, right = 0;
    for (int i = 1; i <= init::ndimx; ++i)
        for (int j = 1; j <= init::ndimy; ++j) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            if (std::sqrt(x * x + y * y) <= rad) {
                ++inside;
                if (x > 0) ++right;
            }
        }
    const double f = static_cast<double>(right) / inside;
    EXPECT_NEAR(utilities::defcoup(e, "NE"), 4 * 0.04 * f * (1 - f), 1e-14);
    // A mismatch of exactly pi counts as none: a field of signs +1 / -1.
    field signs = phasefield([](double x, double y) { return (x + 2 * y > 0.01) ? pi : 0.0; });
    EXPECT_NEAR(utilities::defcoup(signs, "NE"), 0.0, 1e-28);
}

TEST_F(OmcTest, DefcoupIgnoresEverythingOutsideTheDisc)
{
    fill_records(uniform(cplx(0, 1)));
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> d(-pi, pi);
    field e = hilbert::newfield();
    for (int i = 1; i <= init::ndimx; ++i)
        for (int j = 1; j <= init::ndimy; ++j) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            const bool in = std::sqrt(x * x + y * y) <= 0.03;
            e[hilbert::idx(i, j)] = in ? cplx(0.5, 0.0) : std::polar(1e3, d(gen));
        }
    for (const Named& n : table()) {
        *n.radius = 0.03;
        EXPECT_EQ(utilities::defcoup(e, n.name), 0.0) << n.name;
        *n.radius = 0.06;
        EXPECT_GT(utilities::defcoup(e, n.name), 0.1) << n.name;
        *n.radius = 0.03;
    }
    // No light on the disc: no defect.
    field dark = hilbert::newfield();
    dark[0] = cplx(1, 1);
    EXPECT_EQ(utilities::defcoup(dark, "NE"), 0.0);
}

TEST_F(OmcTest, DefcoupSumsInTheOrderOfItsFormula)
{
    // The defect is printed by the models, so its sums must come out to the
    // last bit: S2 accumulates q * (delta^2), x index outer, y index inner.
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> d(-pi, pi), a(0.1, 2.0);
    field e = hilbert::newfield(), m = hilbert::newfield();
    for (std::size_t k = 0; k < e.size(); ++k) {
        e[k] = std::polar(a(gen), d(gen));
        m[k] = std::polar(0.99, d(gen));
    }
    fill_records(m);
    mirrors::rm12 = 0.06;
    const std::size_t c = hilbert::idx(17, 17);
    double w = 0, s1 = 0, s2 = 0;
    for (int i = 1; i <= init::ndimx; ++i)
        for (int j = 1; j <= init::ndimy; ++j) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            if (!(std::sqrt(x * x + y * y) <= 0.06)) continue;
            const std::size_t k = hilbert::idx(i, j);
            const double dd = hilbert::argument(e[k]) - hilbert::argument(e[c]) + 0.5 * hilbert::argument(m[k]) -
                              0.5 * hilbert::argument(m[c]) - 1.5707963267948966;
            const double delta = (dd - pi * std::floor(dd / pi)) - 1.5707963267948966;
            const double q = e[k].real() * e[k].real() + e[k].imag() * e[k].imag();
            const double delta2 = delta * delta;
            w += q;
            s1 += q * delta;
            s2 += q * delta2;
        }
    const double want = 4.0 * (s2 / w - (s1 / w) * (s1 / w));
    EXPECT_EQ(utilities::defcoup(e, "NE"), want);
    // Uniform phase errors over the disc: variance pi^2/12, defect pi^2/3.
    EXPECT_NEAR(want, pi * pi / 3, 0.5);
}

TEST_F(OmcTest, DefcoupStopsOnUnknownNamesAndUnbuiltRecords)
{
    const field e = hilbert::deftem(0, 0, 0.02, 0.0, 0.0, 0.0);
    for (const char* name : {"ni", "XX", " NE", "MCIN"}) {
        try {
            utilities::defcoup(e, name);
            ADD_FAILURE() << "no stop for " << name;
        } catch (const textio::RunError& err) {
            EXPECT_EQ(err.status, 1);
            EXPECT_NE(std::string(err.what()).find("unknown mirror name"), std::string::npos) << err.what();
        }
    }
    // Mode-cleaner records used before the mode-cleaner mirrors are built.
    fill_records(uniform(cplx(0, 1)));
    for (const Named& n : table()) {
        *n.rec = {};
        try {
            utilities::defcoup(e, n.name);
            ADD_FAILURE() << "no stop for " << n.name;
        } catch (const textio::RunError& err) {
            EXPECT_NE(std::string(err.what()).find("not built"), std::string::npos) << err.what();
        }
    }
}

}  // namespace
