// The cavity of the single recycling mirror and an arm's input mirror:
// the two-mirror closed form (free and locked, both arms, detuned kernels),
// a wide beam on a grid, the mirrored injection map, the lock cadence, the
// ends of a run, missing kernels and arm numbers.
#include "interferometers/ecavpp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;

const cplx I(0, 1);

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(dir)) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class EcavppTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    // One sample: every field is a number and each propagation a phase
    // factor. The two arms differ in their substrate losses and in the
    // distance from the beam splitter, so that each arm's mirror and kernel
    // show in the result.
    static Detector one_sample(const char* tr1 = "0.03")
    {
        Detector d;
        d.param("ndimx", "1").param("ndimy", "1").param("eps_cav", "1e-13");
        d.param("bsni", "5.0").param("bswi", "61.7");
        d.mirror("p11a", "0.002").mirror("p21a", "0.0005").mirror("tr1", tr1);
        return d;
    }
    // Loads the detector and builds kernel 3 and the two kernels to the input
    // mirrors, as the driver's rule would for these distances.
    static void load(Detector d)
    {
        d.load();
        Detector::kernel(3, init::pr3bs);
        Detector::kernel(4, init::bsni);
        Detector::kernel(5, init::bswi);
    }
    // ecavpp with the number of passes it made (four propagations each) and
    // what it printed.
    field run(int n, const char* mode, const field& e, long long& passes, std::string& printed)
    {
        const unsigned long long calls = propag::diffract_calls;
        ::testing::internal::CaptureStdout();
        field out;
        try {
            out = propag::ecavpp(n, mode, e);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        printed = ::testing::internal::GetCapturedStdout();
        const unsigned long long made = propag::diffract_calls - calls;
        EXPECT_EQ(made % 4, 0u);
        passes = static_cast<long long>(made / 4);
        return out;
    }
    field run(int n, const char* mode, const field& e, long long& passes)
    {
        std::string printed;
        field out = run(n, mode, e, passes, printed);
        EXPECT_EQ(printed, "");
        return out;
    }
    field run(int n, const char* mode, const field& e)
    {
        long long passes = 0;
        return run(n, mode, e, passes);
    }

    testenv::ScratchDir dir;
};

// Amplitude reflectivity of arm n's input mirror seen through its substrate.
double r_input(int n) { return n == 1 ? mirrors::r11a : mirrors::r21a; }

}  // namespace

// Two-mirror cavity on one sample: with t, r the recycling mirror's
// transmission and reflectivity, r_a the input mirror's reflectivity through
// its substrate (both reflections carry the factor i) and K3, Kn the phase
// factors of the two propagations, the round trip is
//   rho = (i r)(i r_a) K3^2 Kn^2
// and the steady field inside the recycling mirror is E = t e / (1 - rho).
// Locked, rho is turned onto the positive real axis: E = t e / (1 - r r_a),
// the resonant build-up, whatever the kernel's detuning before the call.
TEST_F(EcavppTest, TwoMirrorClosedFormOnOneSample)
{
    struct Case {
        int n;
        const char* mode;
        double detune;  // turn of kernel 3 before the call (rad)
    };
    const std::vector<Case> cases = {
        {1, "unlock", 0.0}, {1, "unlock", 0.7}, {2, "unlock", -2.0}, {2, "unlock", 0.0},
        {1, "lock", 0.0},   {1, "lock", 0.7},   {2, "lock", -2.0},   {2, "lock", 1.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + c.mode + " " + std::to_string(c.detune));
        load(one_sample());
        propag::correct_prop(3, c.detune);
        const cplx k3 = propag::kernel(3)[0], kn = propag::kernel(c.n + 3)[0];
        const double t = mirrors::tr, r = mirrors::rr, ra = r_input(c.n);
        ASSERT_NEAR(t * t + r * r, 1.0, 1e-15);  // lossless recycling mirror
        const cplx e = init::e0[0];
        ASSERT_GT(std::abs(e), 0);

        const field got = run(c.n, c.mode, init::e0);
        ASSERT_EQ(got.size(), 1u);
        const double resonant = t / (1 - r * ra);
        ASSERT_GT(resonant * resonant, 50.0);  // a real build-up
        if (textio::is_lock(c.mode)) {
            EXPECT_NEAR(std::abs(got[0] / e), resonant, 1e-9 * resonant);
            // The round trip through the tuned kernel 3 is real and positive.
            const cplx k3t = propag::kernel(3)[0];
            const cplx rho = (I * r) * (I * ra) * k3t * k3t * kn * kn;
            EXPECT_NEAR(std::arg(rho), 0.0, 1e-9);
        } else {
            const cplx rho = (I * r) * (I * ra) * k3 * k3 * kn * kn;
            const cplx expect = t * e / (1.0 - rho);
            EXPECT_LT(std::abs(got[0] - expect), 1e-10 * std::abs(expect));
            EXPECT_EQ(propag::kernel(3)[0], k3);
            if (c.detune != 0) {
                EXPECT_LT(std::norm(expect / e), 0.9 * resonant * resonant);
            }
        }
        // The work record holds the arm's input mirror.
        const mirrors::mirtype& m = c.n == 1 ? mirrors::m11 : mirrors::m21;
        EXPECT_EQ(mirrors::mi.tmap, m.tmap);
        EXPECT_EQ(mirrors::mi.rmapa, m.rmapa);
        EXPECT_EQ(mirrors::mi.rmapc, m.rmapc);
        Detector::release();
    }
}

// A uniform beam filling a 16 x 16 window is the one plane wave of the
// periodic grid, which every propagation only turns in phase; with flat
// mirrors wider than the window it meets the two-mirror closed form on the
// grid. The recycling mirror's maps are made flat (its curvature is fixed in
// the mirror build) and so is the input mirror's reflection.
TEST_F(EcavppTest, WideBeamBetweenFlatMirrorsOnAGrid)
{
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        Detector d = one_sample();
        d.param("ndimx", "16").param("ndimy", "16").param("fenx", "0.2").param("feny", "0.2");
        load(d);
        const double t = mirrors::tr, r = mirrors::rr, ra = r_input(n);
        mirrors::mirtype& input = n == 1 ? mirrors::m11 : mirrors::m21;
        for (std::size_t q = 0; q < input.rmapa.size(); ++q) {
            mirrors::recyc.tmap[q] = t;
            mirrors::recyc.rmapc[q] = I * r;
            input.rmapa[q] = I * ra;
        }
        const field e(init::e0.size(), cplx(0.3, -0.4));
        propag::correct_prop(3, 0.9);  // off resonance before the lock
        const field got = run(n, "lock", e);
        const double gain = (t / (1 - r * ra)) * (t / (1 - r * ra));
        EXPECT_NEAR(hilbert::power(got) / hilbert::power(e), gain, 1e-4 * gain);
        for (const cplx& z : got) EXPECT_NEAR(std::abs(z - got[0]), 0.0, 1e-9);
        Detector::release();
    }
}

// Each round trip holds two reflections, each mirroring the field in x, so a
// beam off the axis stays on its own side of the axis: between flat mirrors,
// an off-centre beam builds up a cavity field whose far side holds only the
// spread of diffraction (a few per cent over the longer west path).
TEST_F(EcavppTest, OffAxisBeamStaysOnItsSide)
{
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        Detector d = one_sample();
        d.param("ndimx", "32").param("ndimy", "16").param("fenx", "0.4").param("feny", "0.2");
        d.param("w0", "0.03").param("posit", "0.0").param("txe0", "0.08");
        load(d);
        mirrors::mirtype& input = n == 1 ? mirrors::m11 : mirrors::m21;
        for (std::size_t q = 0; q < input.rmapa.size(); ++q) {
            mirrors::recyc.rmapc[q] = I * mirrors::rr;
            input.rmapa[q] = I * r_input(n);
        }
        const field got = run(n, "lock", init::e0);
        double near = 0, far = 0;
        for (int j = 1; j <= init::ndimy; ++j)
            for (int i = 1; i <= init::ndimx; ++i) {
                const double x = hilbert::xcoord(i);
                (x > 0 ? near : far) += std::norm(got[hilbert::idx(i, j)]);
            }
        EXPECT_GT(near, 10.0 * hilbert::power(init::e0) / (init::dx * init::dy));
        EXPECT_LT(far, 0.2 * near);  // about half and half with one mirroring left out
        Detector::release();
    }
}

// The beam enters through the recycling mirror's transmission map mirrored
// in x. With no reflection on the recycling mirror the cavity holds only the
// injected field: the run returns it on its second pass. An x-asymmetric map
// and an off-centre beam tell the mirrored map from the map as it stands.
TEST_F(EcavppTest, InjectionThroughTheMirroredTransmissionMap)
{
    Detector d;
    d.param("ndimx", "16").param("ndimy", "8").param("txe0", "0.03");
    load(d);
    const int nx = init::ndimx, ny = init::ndimy;
    field tmap(init::e0.size());
    for (int j = 1; j <= ny; ++j)
        for (int i = 1; i <= nx; ++i) tmap[hilbert::idx(i, j)] = cplx(0.1 * i, 0.01 * j);
    mirrors::recyc.tmap = tmap;
    mirrors::recyc.rmapc = field(tmap.size());
    long long passes = 0;
    const field got = run(1, "lock", init::e0, passes);
    EXPECT_EQ(passes, 2);
    double moved = 0;
    for (int j = 1; j <= ny; ++j) {
        for (int i = 1; i <= nx; ++i) {
            const int im = i == 1 ? 1 : nx + 2 - i;  // mirror sample about the grid centre
            const std::size_t q = hilbert::idx(i, j);
            EXPECT_EQ(got[q], tmap[hilbert::idx(im, j)] * init::e0[q]) << i << " " << j;
            moved += std::abs(got[q] - tmap[q] * init::e0[q]);
        }
    }
    EXPECT_GT(moved, 0.1 * std::sqrt(hilbert::power(init::e0)));
}

// The lock turns kernel 3 only in mode "lock" (trailing blanks ignored,
// letter case significant) and only on passes 100, 200, ...: a locked run
// that converges before pass 100 leaves it as it was.
TEST_F(EcavppTest, LockOnlyEveryHundredthPassOfALockedRun)
{
    struct Case {
        const char* mode;
        const char* tr1;  // 0.5: low finesse, converged in well under 100 passes
        bool turned;
    };
    const std::vector<Case> cases = {
        {"lock", "0.03", true},    {"lock    ", "0.03", true}, {"unlock", "0.03", false},
        {"Lock", "0.03", false},   {"lock", "0.5", false},     {"unlock", "0.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " tr1 " + c.tr1);
        load(one_sample(c.tr1));
        propag::correct_prop(3, 0.4);
        const field before = propag::kernel(3);
        long long passes = 0;
        run(1, c.mode, init::e0, passes);
        if (c.turned) {
            EXPECT_GE(passes, 100);
            EXPECT_NE(propag::kernel(3), before);
        } else {
            EXPECT_EQ(propag::kernel(3), before);
        }
        if (std::string(c.tr1) == "0.5") {
            EXPECT_LT(passes, 100);
        }
        Detector::release();
    }
}

// A start field already at the fixed point (resonant kernel, start factor the
// resonant build-up) converges on pass 1: the run returns that pass's field
// and makes no lock step.
TEST_F(EcavppTest, FirstPassConvergenceReturnsAtOnce)
{
    load(one_sample());
    // Turn kernel 3 onto resonance: rho = -r r_a K3^2 K4^2 real and positive.
    const cplx k3 = propag::kernel(3)[0], k4 = propag::kernel(4)[0];
    propag::correct_prop(3, -0.5 * std::arg(-(k3 * k3 * k4 * k4)));
    const field before = propag::kernel(3);
    long long passes = 0;
    const field got = run(1, "lock", init::e0, passes);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(propag::kernel(3), before);
    const double f = mirrors::tr / (1 - mirrors::r11a * mirrors::rr);
    EXPECT_LT(std::abs(got[0] - f * init::e0[0]), 1e-13 * std::abs(f * init::e0[0]));
}

// A zero beam never converges (its relative change is not a number): the run
// stops at its first pass, saying that no light enters, the lock steps
// leaving kernel 3 as it was.
TEST_F(EcavppTest, ZeroBeamStopsAtTheFirstPass)
{
    load(one_sample());
    const field before = propag::kernel(3);
    const unsigned long long calls = propag::diffract_calls;
    try {
        long long passes = 0;
        run(2, "lock", field(1), passes);
        ADD_FAILURE() << "a zero beam went through";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(std::string(e.what()).rfind(" recycling-mirror cavity, carrier: no light enters the cavity field "
                                              "(its power stays 0 at pass 1)", 0), 0u) << e.what();
    }
    EXPECT_EQ(propag::diffract_calls - calls, 4u);  // one round trip
    EXPECT_EQ(propag::kernel(3)[0], before[0]);
}

// Missing kernels and arm numbers other than 1 and 2 are fatal before
// anything is changed; nothing is printed or written by a run.
TEST_F(EcavppTest, MissingKernelsAndUnknownArmsAreFatal)
{
    struct Case {
        int n;
        std::vector<int> built;
        std::string message;
    };
    const std::vector<Case> cases = {
        {1, {}, "kernel 3 (prop_"},      {1, {3}, "kernel 4 (prop_"}, {1, {3, 5}, "kernel 4 (prop_"},
        {2, {3, 4}, "kernel 5 (prop_"},  {2, {4, 5}, "kernel 3 (prop_"},
        {0, {3, 4, 5}, " error: the cavity does not exist"},
        {3, {3, 4, 5, 6}, " error: the cavity does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " arm " + std::to_string(c.n));
        Detector d = one_sample();
        d.load();
        for (int k : c.built) Detector::kernel(k, 10.0);
        const mirrors::mirtype mi = mirrors::mi;
        const auto files = listing(dir.results());
        try {
            run(c.n, "lock", init::e0);
            ADD_FAILURE() << "no error";
        } catch (const textio::RunError& err) {
            EXPECT_EQ(err.status, 1);
            const std::string msg = err.what();
            EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
            if (c.message.rfind("kernel", 0) == 0) {
                EXPECT_NE(msg.find("built"), std::string::npos) << msg;
            }
        }
        EXPECT_EQ(mirrors::mi.rmapa, mi.rmapa);
        EXPECT_EQ(listing(dir.results()), files);
        Detector::release();
    }
    // A complete run writes no file either.
    load(one_sample());
    const auto files = listing(dir.results());
    run(1, "lock", init::e0);
    EXPECT_EQ(listing(dir.results()), files);
}
