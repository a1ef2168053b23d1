// The power-recycled west arm (cavrec with arm number 2): gains against the
// plane-wave formulas and the energy balance, the ends of a run (eps_rec,
// pass 10000, pass 500000), the history cadence, the recycling-kernel
// averaging, the arm phase handed to the caller, missing kernels, the report.
#include "interferometers/cavrec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/report_end.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;

double pw(const field& f) { return hilbert::power(f); }

// One record of "story2": pass, recycling error, arm error, recycling gain,
// arm gain, total recycling lock phase.
struct Story {
    int it = 0;
    double v[5] = {};
};

std::vector<Story> story(const std::string& path)
{
    std::vector<Story> h;
    for (const std::string& l : testenv::read_lines(path)) {
        std::istringstream s(l);
        std::string tok[6], extra;
        for (auto& t : tok) s >> t;
        Story r;
        bool ok = textio::parse_int(tok[0], r.it) && !(s >> extra);
        for (int k = 0; k < 5; ++k) ok = ok && textio::parse_real(tok[k + 1], r.v[k]);
        EXPECT_TRUE(ok) << "record: \"" << l << "\"";
        h.push_back(r);
    }
    return h;
}

class CavrecWestTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    // A 16 x 16 detector with the example's mirrors: west arm finesse about 440.
    static Detector grid16(const char* eps_rec)
    {
        Detector d;
        d.param("ndimx", "16").param("ndimy", "16").param("eps_rec", eps_rec);
        return d;
    }
    // One sample: a plane-wave network. Lossless mirrors and the west arm
    // under-coupled (ITM T 0.001 < ETM T 0.02, finesse about 300, recycling
    // gain about 2.5), so that the coupled iteration settles; the end mirror
    // takes a visible share of the power.
    static Detector plane_wave()
    {
        Detector d;
        d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-14");
        d.mirror("t21", "0.001").mirror("t22", "0.02");
        for (const char* loss : {"p21c", "p21a", "p22"}) d.mirror(loss, "0.0");
        return d;
    }
    // The same network with a low-finesse arm (ITM T 0.005, ETM T 0.1,
    // finesse about 57, recycling gain about 2.7): every pass takes the plain
    // step, which settles whatever the arm's coupling; 500000 passes.
    static Detector plane_wave_plain()
    {
        Detector d = plane_wave();
        d.mirror("t21", "0.005").mirror("t22", "0.1");
        return d;
    }
    void load(Detector d)
    {
        d.load();
        Detector::west_kernels();
    }
    // cavrec for the west arm; returns what it printed.
    std::string run(const char* arm, const char* rec, double& phacc)
    {
        ::testing::internal::CaptureStdout();
        try {
            propag::cavrec(2, arm, rec, init::e0, phacc);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    std::string run(const char* arm, const char* rec)
    {
        double phacc = 0;
        return run(arm, rec, phacc);
    }
    static void release_fields()
    {
        for (field* f : {&propag::ewc, &propag::ewrefc, &propag::ewtrc, &propag::erecc, &propag::errecc})
            propag::releaseres(*f);
    }
    std::string story2() const { return dir.results() + "/story2"; }
    // Pass count of the last report.
    static long long last_count()
    {
        const auto l = testenv::read_lines(init::results_path());
        const std::string prefix = " it\xC3\xA9ration= ";
        EXPECT_EQ(l.back().rfind(prefix, 0), 0u) << l.back();
        long long n = -1;
        std::istringstream(l.back().substr(prefix.size())) >> n;
        return n;
    }

    testenv::ScratchDir dir;
};

}  // namespace

// Plane-wave network on one sample: kernel values that put the arm (round
// trip real positive) and the recycling cavity (loop through the arm's complex
// reflectivity real positive) on resonance. Returns the arm and recycling
// gains these kernels give: t^2/(1 - rho)^2 and tr^2/(1 - |loop|)^2.
std::pair<double, double> set_resonant_kernels()
{
    using namespace mirrors;
    const cplx c = m21.rmapc[0] * m22.rmapa[0];
    propag::kernel(2)[0] = std::polar(1.0, -std::arg(c) / 2);
    const cplx k2sq = propag::kernel(2)[0] * propag::kernel(2)[0];
    const cplx rt = c * k2sq;
    const cplx rarm = m21.rmapa[0] + m21.tmap[0] * m21.tmap[0] * m22.rmapa[0] * k2sq / (1.0 - rt);
    propag::kernel(4)[0] = std::polar(1.0, -std::arg(recyc.rmapc[0] * rarm) / 2);
    const double loop = std::abs(recyc.rmapc[0] * rarm);
    const double rho = std::abs(rt);
    return {std::norm(m21.tmap[0]) / ((1 - rho) * (1 - rho)), std::norm(prm1.tmap[0]) / ((1 - loop) * (1 - loop))};
}

// On resonance, free run: the fields settle to the plane-wave gains, and the
// lossless mirrors return all the input power, reflected toward the laser or
// through the end mirror.
TEST_F(CavrecWestTest, ResonantGainsAndEnergyBalanceOfThePlaneWaveNetwork)
{
    load(plane_wave_plain());
    const auto [arm_gain, rec_gain] = set_resonant_kernels();
    ASSERT_GT(arm_gain, 1.5);
    ASSERT_GT(rec_gain, 2);
    run("unlock", "unlock");
    EXPECT_NEAR(pw(propag::ewc) / pw(propag::erecc), arm_gain, 1e-9 * arm_gain);
    EXPECT_NEAR(pw(propag::erecc) / pw(init::e0), rec_gain, 1e-9 * rec_gain);
    const double pin = pw(init::e0);
    EXPECT_NEAR((pw(propag::errecc) + pw(propag::ewtrc)) / pin, 1.0, 1e-9);
    EXPECT_GT(pw(propag::ewtrc), 0.1 * pin);
}

// How a run ends, and the history it leaves: a record every 100th pass from
// pass 0 up to the last multiple of 100 the run reached, six values each.
TEST_F(CavrecWestTest, RunEndsAndHistoryCadence)
{
    struct Case {
        const char* what;
        Detector det;
        long long passes;  // -1: an eps_rec exit before pass 10000
        bool no_convergence;
    };
    Detector low_finesse = plane_wave();
    low_finesse.mirror("t21", "0.1").param("eps_rec", "1e-3");  // finesse about 50
    const std::vector<Case> cases = {
        {"finesse > 150, eps_rec met in an accelerated pass", grid16("0.03"), -1, false},
        {"finesse > 150, eps_rec never met", grid16("1e-14"), 10000, false},
        {"finesse <= 150: every pass plain, no convergence test", low_finesse, 500000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.det);
        const std::string out = run("lock", "lock");
        const long long n = last_count();
        if (c.passes < 0) {
            EXPECT_GT(n, 0);
            EXPECT_LT(n, 10000);
        } else {
            EXPECT_EQ(n, c.passes);
        }
        if (c.no_convergence) {
            std::istringstream s(out);
            std::string w1, w2, w3, e1, e2, extra;
            s >> w1 >> w2 >> w3 >> e1 >> e2;
            EXPECT_EQ(out.rfind(" pas de convergence ", 0), 0u) << out;
            double x = 0;
            EXPECT_TRUE(textio::parse_real(e1, x) && textio::parse_real(e2, x)) << out;
            EXPECT_FALSE(s >> extra) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        // The pass numbered 500000 is not made: the last pass is 499999.
        const long long last = c.no_convergence ? n - 1 : n;
        const auto h = story(story2());
        ASSERT_EQ(static_cast<long long>(h.size()), last / 100 + 1);
        for (std::size_t k = 0; k < h.size(); ++k) EXPECT_EQ(h[k].it, static_cast<int>(100 * k));
        // Recycling gain of the last record: that of the run's last history
        // pass (at pass 10000 before the averaged kernel re-forms erecc).
        if (last % 100 == 0) {
            const double g = pw(propag::erecc) / pw(init::e0);
            EXPECT_NEAR(h.back().v[2], g, 1e-9 * g);
        }
        Detector::release();
    }
}

// A run that ends at pass 10000 with the recycling lock on leaves kernel 4 as
// it was before the loop, turned by the mean of the total lock phase over the
// 41 history records of passes 6000..10000; without the recycling lock kernel
// 4 is not touched and the phase column stays 0.
TEST_F(CavrecWestTest, RecyclingKernelAveragedAtPass10000)
{
    for (const char* rec : {"lock", "lock   ", "unlock", "Lock"}) {
        SCOPED_TRACE(rec);
        // Start 0.6 rad off resonance: the lock, damped by the square root of
        // the finesse, is still moving after pass 6000.
        load(plane_wave());
        propag::correct_prop(4, 0.6);
        const field before = propag::kernel(4);
        run("unlock", rec);
        ASSERT_EQ(last_count(), 10000);
        const auto h = story(story2());
        ASSERT_EQ(h.size(), 101u);
        const field& after = propag::kernel(4);
        if (textio::is_lock(rec)) {
            double sum = 0;
            for (const Story& s : h)
                if (s.it >= 6000) sum += s.v[4];
            const double mean = sum / 41;
            ASSERT_GT(std::abs(mean - h.back().v[4]), 1e-5);  // the average differs from the last phase
            const cplx turn = std::polar(1.0, mean);
            for (std::size_t q = 0; q < after.size(); ++q)
                EXPECT_LT(std::abs(after[q] - before[q] * turn), 1e-13) << q;
        } else {
            for (const Story& s : h) EXPECT_EQ(s.v[4], 0.0);
            EXPECT_EQ(after, before);
        }
        Detector::release();
    }
}

// Every arm tuning phase of a run is added to the caller's phacc, in both
// regimes, and phacc is never reset: after each call kernel 2 has turned by
// exactly the growth of phacc. Without the arm lock neither moves.
TEST_F(CavrecWestTest, ArmPhaseAccumulatesInTheCallersVariable)
{
    struct Case {
        const char* what;
        Detector det;
        const char* arm;
    };
    const std::vector<Case> cases = {
        {"plain and accelerated passes, locked", grid16("0.03"), "lock"},
        {"plain passes to pass 10000, locked", plane_wave(), "lock"},
        {"free arm", grid16("0.03"), "unlock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.det);
        propag::correct_prop(2, 0.4);  // detuned arm
        double phacc = 0.25;
        for (int call = 1; call <= 2; ++call) {
            SCOPED_TRACE(call);
            const field before = propag::kernel(2);
            const double start = phacc;
            run(c.arm, "unlock", phacc);
            const field& after = propag::kernel(2);
            if (textio::is_lock(c.arm)) {
                if (call == 1) {
                    EXPECT_GT(std::abs(phacc - start), 0.1);
                }
                const cplx turn = std::polar(1.0, phacc - start);
                for (std::size_t q = 0; q < after.size(); ++q)
                    EXPECT_LT(std::abs(after[q] - before[q] * turn), 1e-12) << q;
            } else {
                EXPECT_EQ(phacc, start);
                EXPECT_EQ(after, before);
            }
            release_fields();
        }
        Detector::release();
    }
}

// Kernels 2 and 4 are not built for the "DC" kind: a west run without them
// stops with a clear fatal error before it allocates or writes anything.
TEST_F(CavrecWestTest, MissingKernelsAreFatal)
{
    struct Case {
        std::vector<int> built;
        int missing;
    };
    for (const Case& c : {Case{{}, 2}, Case{{4}, 2}, Case{{2}, 4}}) {
        SCOPED_TRACE(c.missing);
        Detector d = grid16("0.03");
        d.load();
        for (int k : c.built) Detector::kernel(k, 100.0);
        const std::string results = testenv::read_file(init::results_path());
        try {
            run("lock", "lock");
            ADD_FAILURE() << "no error";
        } catch (const textio::RunError& err) {
            EXPECT_EQ(err.status, 1);
            const std::string msg = err.what();
            EXPECT_NE(msg.find("kernel " + std::to_string(c.missing) + " (prop_"), std::string::npos) << msg;
            EXPECT_NE(msg.find("not built"), std::string::npos) << msg;
        }
        for (field* f : {&propag::ewc, &propag::ewrefc, &propag::ewtrc, &propag::erecc, &propag::errecc})
            EXPECT_TRUE(f->empty());
        EXPECT_FALSE(std::filesystem::exists(story2()));
        EXPECT_EQ(testenv::read_file(init::results_path()), results);
        Detector::release();
    }
}

// The report block, byte for byte: fifteen records appended after the earlier
// content, the values those of the result fields, the couplings taken with the
// input beam, the pass count under a label holding the e-acute in UTF-8, and
// nothing after it.
TEST_F(CavrecWestTest, ReportBlock)
{
    load(grid16("0.03"));
    const std::string earlier = testenv::read_file(init::results_path());
    run("lock", "unlock");
    const std::string all = testenv::read_file(init::results_path());
    ASSERT_EQ(all.rfind(earlier, 0), 0u);
    const std::string block = all.substr(earlier.size());

    using propag::erecc;
    const field& e = init::e0;
    const double pw_ = pw(propag::ewc), pr = pw(erecc), pref = pw(propag::ewrefc);
    auto es = [](double v) { return textio::ES(v, 12, 5); };
    const long long n = last_count();
    ASSERT_LT(n, 10000);
    const std::string expected =
        "  \n"
        " West cavity\n"
        " Long arm locked\n"
        " Recycling cavity free\n"
        "Intracavity beam power  P(eWC)=" + es(pw_) + "W\n"
        "Power enhancement Q=" + es(pw_ / pr) + "\n"
        "Power of the beam transmitted by end mirror=" + es(pw(propag::ewtrc)) + "W\n"
        "Power of the beam reflected by the cavity  P(eWrefC)=" + es(pref) + "W\n"
        "Arm reflection  P(eWrefC)/P(erecC)=" + es(pref / pr) + "\n"
        "Recycled beam power  P(erecC)=" + es(pr) + "W\n"
        "Recycling gain  P(erecC)/P(e)=" + es(pr / pw(e)) + "\n"
        "Power of the beam reflected to the laser=" + es(pw(propag::errecc)) + "W\n"
        "Coupling (e,eWC)=" + es(hilbert::coupl(e, propag::ewc)) + "\n"
        "Coupling (e,erecC)=" + es(hilbert::coupl(e, erecc)) + "\n"
        " it\xC3\xA9ration= " + std::to_string(n) + "\n";
    EXPECT_EQ(block, expected);
    // The e-acute is the two bytes of its UTF-8 form.
    const std::string last = block.substr(block.rfind(" it"));
    EXPECT_EQ(static_cast<unsigned char>(last[3]), 0xC3);
    EXPECT_EQ(static_cast<unsigned char>(last[4]), 0xA9);
    EXPECT_EQ(last.find('='), 11u);
    // The values are not degenerate: a real run on this grid.
    EXPECT_GT(pw_, 0.1);
    EXPECT_GT(pr, 0.1);

    // The swapped flags, and a second run appending a second block.
    release_fields();
    run("unlock", "lock");
    const auto l = testenv::read_lines(init::results_path());
    ASSERT_GE(l.size(), 30u);
    EXPECT_EQ(l[l.size() - 15], "  ");
    EXPECT_EQ(l[l.size() - 13], " Long arm free");
    EXPECT_EQ(l[l.size() - 12], " Recycling cavity locked");
    EXPECT_EQ(l[l.size() - 30], "  ");
    EXPECT_EQ(l[l.size() - 29], " West cavity");
}

// The branch reached directly, after the entry steps formed by the caller,
// gives the same fields and kernels as the model called with arm number 2.
TEST_F(CavrecWestTest, DirectCallMatchesTheModelEntry)
{
    std::vector<field> got[2];
    for (int direct = 0; direct <= 1; ++direct) {
        load(grid16("0.03"));
        const std::size_t n = init::e0.size();
        field etr(n), erecold(n);
        for (std::size_t q = 0; q < n; ++q) {
            etr[q] = mirrors::prm1.tmap[q] * init::e0[q];
            erecold[q] = (mirrors::surt * mirrors::prm1.tmap[q]) * init::e0[q];
        }
        double phacc = 0;
        ::testing::internal::CaptureStdout();
        {
            // Either way the branch's report is noted whole where it ends.
            const testenv::ReportEnds ends;
            if (direct) {
                propag::argw = 0;
                propag::cavrec_west("lock", "lock", init::e0, phacc, etr, erecold);
            } else {
                propag::cavrec(2, "lock", "lock", init::e0, phacc);
            }
            EXPECT_TRUE(ends.whole_at_end()) << direct;
        }
        ::testing::internal::GetCapturedStdout();
        got[direct] = {propag::ewc, propag::ewrefc, propag::ewtrc, propag::erecc, propag::errecc,
                       propag::kernel(2), propag::kernel(4)};
        Detector::release();
    }
    EXPECT_EQ(got[0], got[1]);
}
