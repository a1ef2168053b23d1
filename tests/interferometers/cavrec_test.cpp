// The power-recycled X arm: gains against the plane-wave formulas, energy
// balance, lock quality and schedule, the four lock choices, the report.
#include "interferometers/cavrec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/alloc_count.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "support/unsettled.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;

struct Rec3 {
    int it;
    double a, b;
};
std::vector<Rec3> history(const std::string& path)
{
    std::vector<Rec3> h;
    for (const std::string& l : testenv::read_lines(path)) {
        std::istringstream s(l);
        std::string x, y, z;
        s >> x >> y >> z;
        Rec3 r{};
        EXPECT_TRUE(textio::parse_int(x, r.it) && textio::parse_real(y, r.a) && textio::parse_real(z, r.b)) << l;
        h.push_back(r);
    }
    return h;
}

class CavrecTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    // Loads the detector (1 x 1 grid unless changed), the recycling input beam
    // and the four kernels of the power-recycled arm.
    void load(Detector d = one_sample())
    {
        d.load();
        d.recycling_beam();
        Detector::dc_kernels();
    }
    // Moderate finesse: arm gain about 40, recycling gain about 10, so that a
    // run settles in a few hundred passes.
    static Detector moderate(Detector d)
    {
        d.mirror("t11", "0.1").mirror("tr1", "0.1");
        return d;
    }
    static Detector one_sample()
    {
        Detector d;
        d.param("ndimx", "1").param("ndimy", "1").param("eps_cav", "1e-12").param("eps_rec", "1e-11");
        return moderate(d);
    }
    std::string run(const char* arm, const char* rec)
    {
        double x = 0;
        ::testing::internal::CaptureStdout();
        try {
            propag::cavrec(1, arm, rec, init::e0, x);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        EXPECT_EQ(x, 0.0);
        return ::testing::internal::GetCapturedStdout();
    }
    void release_fields()
    {
        for (field* f : {&propag::enc, &propag::enrefc, &propag::entrc, &propag::erecc, &propag::errecc})
            propag::releaseres(*f);
    }
    std::string hist(const char* name) const { return dir.results() + "/" + name; }
    std::vector<std::string> block() const
    {
        const auto l = testenv::read_lines(init::results_path());
        // From the record before the last " X arm cavity" to the end.
        auto k = l.size();
        while (k > 0 && l[k - 1] != " X arm cavity") --k;
        return {l.begin() + (k > 1 ? k - 2 : 0), l.end()};
    }

    testenv::ScratchDir dir;
};

double pw(const field& f) { return hilbert::power(f); }

}  // namespace

// On a one-sample grid the detector is a scalar network: with both locks on
// resonance the arm gain is t^2/(1 - r1 r2)^2 and the recycling gain
// tp^2/(1 - rp1 rp2^2 rp3^2 |r_arm|)^2, with the amplitudes of the mirror maps.
TEST_F(CavrecTest, LockedGainsMatchThePlaneWaveFormulas)
{
    load();
    const std::string out = run("lock", "lock");
    using namespace mirrors;
    const double t = std::abs(m11.tmap[0]), r1 = std::abs(m11.rmapc[0]), r2 = std::abs(m12.rmapa[0]);
    const double rho = r1 * r2;
    const cplx rarm = m11.rmapa[0] + m11.tmap[0] * m11.tmap[0] * rho / (m11.rmapc[0] * (1 - rho));
    const double f2 = std::norm(prm2.rmapa[0]), f3 = std::norm(prm3.rmapc[0]);
    const double loop = std::abs(prm1.rmapc[0]) * f2 * f3 * std::abs(rarm);
    const double arm_gain = t * t / ((1 - rho) * (1 - rho)) * f2 * f3;
    const double rec_gain = std::norm(prm1.tmap[0]) / ((1 - loop) * (1 - loop));
    ASSERT_GT(arm_gain, 30);
    ASSERT_GT(rec_gain, 20);
    EXPECT_NEAR(pw(propag::enc) / pw(propag::erecc), arm_gain, 1e-6 * arm_gain);
    EXPECT_NEAR(pw(propag::erecc) / pw(init::e0), rec_gain, 1e-5 * rec_gain);
    EXPECT_NE(out.find(" Signal locked "), std::string::npos) << out;
}

// At the pass limit the run hands the driver each error of its stop test that
// is still at or above its threshold, as the last pass left it: both when
// neither threshold can be met, the recycling error alone when the arm's is
// met. A run that converges hands none.
TEST_F(CavrecTest, PassLimitHandsTheErrorsNotMet)
{
    struct Case {
        double eps_rec, eps_cav;
        std::vector<std::string> errors;  // in the order of the stop test
    };
    const Case cases[] = {{0.0, 0.0, {"recycling error", "arm error"}}, {0.0, 0.5, {"recycling error"}},
                          {1e-11, 1e-12, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eps_cav);
        load();
        init::eps_rec = c.eps_rec;
        init::eps_cav = c.eps_cav;
        propag::unconverged.clear();
        const std::string out = run("lock", "lock");
        ASSERT_EQ(propag::unconverged.size(), c.errors.size()) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        EXPECT_EQ(out.find("No convergence") != std::string::npos, !c.errors.empty());
        for (std::size_t k = 0; k < c.errors.size(); ++k) {
            const propag::StopError& e = propag::unconverged[k];
            EXPECT_EQ(e.what, c.errors[k]);
            EXPECT_EQ(e.threshold, k == 0 ? c.eps_rec : c.eps_cav);
            EXPECT_TRUE(std::isfinite(e.error) && e.error >= e.threshold) << e.error;
            // The error the terminal line gives.
            EXPECT_NE(out.find(textio::free_real(e.error)), std::string::npos) << e.error;
        }
        release_fields();
        Detector::release();
    }
}

// A run whose locks cannot settle before its pass limit: both kernels turned
// off resonance, the limit at pass 6, so that the one lock step (pass 4)
// takes out the detunings, far more than the tolerances. The terminal names
// each lock with its last error and tolerance, the report says it instead of
// "locked" (under the line of the pass limit, which names the fields' errors),
// and the errors go to the record of the unconverged points that a scan lists
// at its end ("north arm lock error", "recycling cavity lock error", after the
// stop test's two errors).
TEST_F(CavrecTest, LocksNotSettledAtThePassLimitAreNamedEverywhere)
{
    load();
    propag::correct_prop(1, 0.2);
    propag::correct_prop(6, 0.3);
    propag::unconverged.clear();
    double x = 0;
    ::testing::internal::CaptureStdout();
    propag::cavrec(1, "lock", "lock", init::e0, x, 6);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(propag::unconverged.size(), 4u) << out;
    EXPECT_EQ(propag::unconverged[0].what, "recycling error");
    EXPECT_EQ(propag::unconverged[1].what, "arm error");
    const char* locks[] = {"north arm lock", "recycling cavity lock"};
    for (std::size_t k = 0; k < 2; ++k) {
        const propag::StopError& e = propag::unconverged[k + 2];
        EXPECT_EQ(e.what, std::string(locks[k]) + " error");
        EXPECT_GT(e.error, e.threshold);
        EXPECT_GT(e.threshold, 0.0);
        const std::string line = (textio::Rec() << "No convergence of the " + std::string(locks[k]) + ". Lock error="
                                                << e.error << "Tolerance=" << e.threshold)
                                     .str();
        EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("Signal locked"), std::string::npos) << out;
    const auto b = block();
    ASSERT_GE(b.size(), 5u);
    EXPECT_EQ(b[1], " X arm cavity");
    EXPECT_EQ(b[2], unsettled::stop_line(6, 0, 2, true));
    EXPECT_EQ(b[3], " Long arm lock not settled");
    EXPECT_EQ(b[4], " Recycling cavity lock not settled");
    propag::unconverged.clear();
}

// Lossless mirrors, apertures beyond the window: all the power that enters
// leaves again, reflected toward the laser or through the end mirror.
TEST_F(CavrecTest, LosslessEnergyBalance)
{
    Detector d = moderate(Detector());
    d.param("ndimx", "32").param("ndimy", "32").param("eps_cav", "1e-10").param("eps_rec", "1e-9");
    for (const char* loss : {"p12", "p11c", "p11a", "pr1", "pr2", "pr3", "tr2", "tr3"}) d.mirror(loss, "0.0");
    d.mirror("t12", "0.05");
    for (const char* rad : {"rm12", "rm11", "rmprm1", "rmprm2", "rmprm3"}) d.mirror(rad, "1.0");
    load(d);
    run("lock", "lock");
    const double pin = pw(init::e0);
    const double pout = pw(propag::errecc) + pw(propag::entrc);
    EXPECT_NEAR(pout / pin, 1.0, 1e-4);
    // The balance is not all reflection (this beam couples 15 % to the
    // recycling cavity's mode; locked on the injected mode, 4 % goes through).
    EXPECT_GT(pw(propag::entrc), 0.02 * pin);
}

// The locks find the maximum: from the locked kernels, turning kernel 6
// (recycling) or kernel 1 (arm) by +-delta and running free lowers the
// recycled or the arm power; with no turn the free run reproduces the locked
// one to the convergence threshold.
TEST_F(CavrecTest, LockedKernelsSitOnTheResonance)
{
    // Low finesse, so that the free run (plain passes only) settles well
    // within its passes and both runs end near the same fixed point.
    Detector d = one_sample();
    d.mirror("t11", "0.3").mirror("tr1", "0.3");
    load(d);
    run("lock", "lock");
    const double prec = pw(propag::erecc), parm = pw(propag::enc), pref = pw(propag::errecc);
    release_fields();
    const field k1 = propag::prop_1, k6 = propag::prop_r1;

    EXPECT_NE(run("unlock", "unlock").find(" Signal locked "), std::string::npos);
    EXPECT_NEAR(pw(propag::erecc), prec, 1e-8 * prec);
    EXPECT_NEAR(pw(propag::enc), parm, 1e-8 * parm);
    EXPECT_NEAR(pw(propag::errecc), pref, 1e-6 * prec);
    EXPECT_EQ(propag::prop_1, k1);
    EXPECT_EQ(propag::prop_r1, k6);
    release_fields();

    struct Case { int kernel; const field* power; double reference; } cases[] = {
        {6, &propag::erecc, prec}, {1, &propag::enc, parm}};
    for (const Case& c : cases)
        for (double delta : {1e-3, -1e-3}) {
            propag::correct_prop(c.kernel, delta);
            run("unlock", "unlock");
            EXPECT_LT(pw(*c.power), c.reference * (1 - 1e-6)) << c.kernel << " " << delta;
            release_fields();
            propag::correct_prop(c.kernel, -delta);
        }
}

// Which kernels each of the four lock choices turns, and what the report and
// the phase history say of it. Only "lock" (trailing blanks dropped) locks.
TEST_F(CavrecTest, LockChoicesTurnTheirKernelsOnly)
{
    struct Case { const char* arm; const char* rec; bool k1, k6; const char* row3; const char* row4; } cases[] = {
        {"lock", "lock", true, true, " Long arm locked", " Recycling cavity locked"},
        {"unlock", "lock", false, true, " Long arm free", " Recycling cavity locked"},
        {"lock   ", "unlock", true, false, " Long arm locked", " Recycling cavity free"},
        {"Lock", "LOCK", false, false, " Long arm free", " Recycling cavity free"},
    };
    load();
    for (const Case& c : cases) {
        Detector::dc_kernels();
        const field k1 = propag::prop_1, k3 = propag::prop_r3, k6 = propag::prop_r1, k7 = propag::prop_r2;
        run(c.arm, c.rec);
        EXPECT_EQ(propag::prop_1 != k1, c.k1) << c.arm << "/" << c.rec;
        EXPECT_EQ(propag::prop_r1 != k6, c.k6) << c.arm << "/" << c.rec;
        EXPECT_EQ(propag::prop_r3, k3);
        EXPECT_EQ(propag::prop_r2, k7);
        const auto b = block();
        ASSERT_GT(b.size(), 6u);
        // The lock lines follow the title, and the line of a run that
        // stopped at its pass limit (the free run, off resonance, here).
        const std::size_t k = b[2].rfind(" No convergence at the pass limit (", 0) == 0 ? 3 : 2;
        EXPECT_EQ(b[k], c.row3);
        EXPECT_EQ(b[k + 1], c.row4);
        bool rec_moved = false, arm_moved = false;
        for (const Rec3& r : history(hist("DCstory1arg"))) {
            rec_moved = rec_moved || r.a != 0;
            arm_moved = arm_moved || r.b != 0;
        }
        EXPECT_EQ(rec_moved, c.k6);
        EXPECT_EQ(arm_moved, c.k1);
        release_fields();
    }
}

// The lock schedule seen through the history files: a lock step every 4th
// pass until the locks have settled on converged fields, then frozen: the
// run ends on the pass of that last step or after it, the phases of the last
// records still, and both kernels at their own lock zero (the arm field's
// round trip and the returned field in phase with the field they went round
// from); the first error record carries the arm error of pass 3.
TEST_F(CavrecTest, LockScheduleThroughTheHistoryFiles)
{
    load();
    const std::string out = run("lock", "lock");
    const auto arg = history(hist("DCstory1arg"));
    const auto err = history(hist("DCstory1err"));
    const auto pow = history(hist("DCstory1pow"));
    ASSERT_GT(arg.size(), 3u);
    ASSERT_EQ(err.size(), arg.size());
    ASSERT_EQ(pow.size(), arg.size());
    for (std::size_t k = 0; k < arg.size(); ++k) EXPECT_EQ(arg[k].it, static_cast<int>(4 * (k + 1)));
    EXPECT_NE(arg[0].a, 0.0);
    EXPECT_NE(arg[0].b, 0.0);
    // The last steps are within the tolerances (far below 1e-6 rad here).
    const Rec3& last = arg.back();
    const Rec3& before = arg[arg.size() - 2];
    EXPECT_NEAR(last.a, before.a, 1e-6);
    EXPECT_NEAR(last.b, before.b, 1e-6);
    EXPECT_NE(out.find(" Signal locked "), std::string::npos) << out;
    // At the end both locks read zero on the final fields.
    const field rt = propag::roundtrip(1, propag::enc);
    EXPECT_LT(std::abs(std::arg(hilbert::hprod(rt, propag::enc))), 1e-5);
    field t = init::e0, ret = propag::erecc;
    for (std::size_t q = 0; q < t.size(); ++q) {
        t[q] = mirrors::prm1.tmap[q] * init::e0[q];
        ret[q] -= t[q];
    }
    EXPECT_LT(std::abs(std::arg(hilbert::hprod(ret, propag::erecc))), 1e-4);
    EXPECT_LT(std::abs(std::arg(hilbert::hprod(ret, t))), 1e-3);

    // Records of pass 4: the power gain starts near the recycling start factor.
    EXPECT_GT(err[0].a, 0);
    EXPECT_GT(err[0].b, 0);
}

// With no lock every pass is a full pass: no phase ever moves, no kernel is
// turned, and the errors are below their thresholds at the end.
TEST_F(CavrecTest, FreeRunIsAllFullPasses)
{
    load();
    const std::string out = run("unlock", "unlock");
    for (const Rec3& r : history(hist("DCstory1arg"))) {
        EXPECT_EQ(r.a, 0.0);
        EXPECT_EQ(r.b, 0.0);
    }
    const auto err = history(hist("DCstory1err"));
    ASSERT_FALSE(err.empty());
    EXPECT_LT(err.back().a, 1e-9);
}

// The report block, byte for byte: labels, ES12.5 values, units directly
// after the value, rows without a unit, the free-format records.
TEST_F(CavrecTest, ReportBlockByteExact)
{
    load();
    const std::string term = run("lock", "unlock");
    const double pn = pw(propag::enc), pr = pw(propag::erecc), pref = pw(propag::enrefc);
    const double pe = pw(init::e0);
    const auto es = [](double v) { return textio::ES(v, 12, 5); };
    field etr = init::e0;
    for (std::size_t q = 0; q < etr.size(); ++q) etr[q] = mirrors::prm1.tmap[q] * init::e0[q];
    // " Signal locked N iterations" on the terminal gives the pass count.
    const auto at = term.find(" Signal locked ");
    ASSERT_NE(at, std::string::npos) << term;
    const int it = std::stoi(term.substr(at + 15));
    const auto b = block();
    ASSERT_EQ(b.size(), 16u);
    const std::vector<std::string> expect = {
        "  ",
        " X arm cavity",
        " Long arm locked",
        " Recycling cavity free",
        "Intracavity beam power  P(eXC)=" + es(pn) + "W",
        "Power enhancement Q=" + es(pn / pr),
        "Power of the beam transmitted by end mirror=" + es(pw(propag::entrc)) + "W",
        "Power of the beam reflected by the cavity=" + es(pref) + "W",
        "Arm reflection  P(eXrefC)/P(erecC)=" + es(pref / pr),
        "Recycled beam power=" + es(pr) + "W",
        "Recycling gain  P(erecC)/P(e)=" + es(pr / pe),
        "Power of the beam reflected to the laser=" + es(pw(propag::errecc)) + "W",
        "Coupling (etr,erecC)=" + es(hilbert::coupl(etr, propag::erecc)),
        b[13],
        "  ",
        "  ",
    };
    EXPECT_EQ(b, expect);
    EXPECT_EQ(b[13], " Number of iteration= " + std::to_string(it));
    EXPECT_EQ(b[4].size(), 31u + 12 + 1);
}

// Arm 3 does not exist: a fatal stop before any field or file is made. A
// missing results file ends the run with status 2, the history written.
TEST_F(CavrecTest, BadArmAndMissingResultsFile)
{
    load();
    double x = 0;
    try {
        propag::cavrec(3, "lock", "lock", init::e0, x);
        ADD_FAILURE() << "no stop for arm 3";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_STREQ(e.what(), " error: the cavity does not exist");
    }
    EXPECT_TRUE(propag::allocated_results().empty());
    EXPECT_FALSE(std::filesystem::exists(hist("DCstory1pow")));

    std::filesystem::remove(init::results_path());
    try {
        run("lock", "lock");
        ADD_FAILURE() << "no stop for a missing results file";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find("results.out"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(init::results_path()));
    EXPECT_FALSE(testenv::read_lines(hist("DCstory1err")).empty());
}

// ---------------------------------------------------------------------------
// Memory: the passes reuse the run's work fields. The number of field-sized
// allocations of a run does not grow with its number of passes.
// ---------------------------------------------------------------------------
namespace {
using alloc_count::big_allocs;
using alloc_count::big_size;
}  // namespace

TEST_F(CavrecTest, PassesAllocateNoFields)
{
    Detector d = moderate(Detector());
    d.param("ndimx", "16").param("ndimy", "16");
    load(d);
    long allocs[3] = {};
    std::size_t records[3] = {};
    const char* eps[3] = {"1e-4", "1e-4", "1e-8"};  // the first run warms up the shared scratch
    for (int r = 0; r < 3; ++r) {
        propag::reset_results();
        Detector::dc_kernels();
        init::eps_rec = std::stod(eps[r]);
        init::eps_cav = init::eps_rec;
        big_size = hilbert::gridsize() * sizeof(cplx);
        big_allocs = 0;
        run("lock", "lock");
        allocs[r] = big_allocs;
        big_size = ~std::size_t(0);
        records[r] = testenv::read_lines(hist("DCstory1err")).size();
    }
    ASSERT_GT(records[2], records[1] + 20);
    EXPECT_EQ(allocs[2], allocs[1]);
    EXPECT_LT(allocs[2], 40);
}
