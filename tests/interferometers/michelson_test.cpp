// The Michelson with two arm cavities: the recombination at the beam splitter
// against the plane-wave closed forms, the dark fringe and the energy balance
// of symmetric arms on a grid (beam on and off the axis), independence of the
// input beam's phase, the report after the two arm reports, missing kernels,
// a missing results file, contributions that do not overlap.
#include "interferometers/michelson.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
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

// The ten fields of a run: the two outputs and the eight arm fields.
std::vector<field*> run_fields()
{
    using namespace propag;
    return {&erefc, &edfc, &etr1c, &enc, &enrefc, &entrc, &etr2c, &ewc, &ewrefc, &ewtrc};
}

// Energy balance of the report: input power less the power toward the laser,
// at the dark port, and what each arm does not reflect.
double balance(const field& e)
{
    using namespace propag;
    return pw(e) - pw(erefc) - pw(edfc) - (pw(etr1c) - pw(enrefc)) - (pw(etr2c) - pw(ewrefc));
}

class MichelsonTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    // Two identical arms behind a lossless beam splitter: equal end-mirror
    // losses, no substrate loss on either input mirror (so that the two
    // through-substrate reflectivities agree).
    static Detector symmetric(Detector d = Detector())
    {
        d.mirror("p22", "3.0e-5").mirror("p11a", "0.0").mirror("p21a", "0.0");
        d.mirror("psc", "0.0").mirror("psa", "0.0");
        return d;
    }
    static Detector one_sample(Detector d = Detector())
    {
        d.param("ndimx", "1").param("ndimy", "1").param("eps_cav", "1e-12");
        return d;
    }
    // Loads the detector and builds the arm kernels and the ways from the
    // beam splitter to the input mirrors with the driver's rule.
    static void load(Detector d)
    {
        d.load();
        Detector::kernel(1, init::brasn);
        Detector::kernel(2, init::brasw);
        Detector::kernel(4, init::bsni);
        Detector::kernel(5, init::bswi);
    }
    // michelson(e); returns what was printed.
    static std::string run(const field& e)
    {
        ::testing::internal::CaptureStdout();
        try {
            propag::michelson(e);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    static void release_fields()
    {
        for (field* f : run_fields()) propag::releaseres(*f);
    }
    std::string result(const char* name) const { return dir.results() + "/" + name; }

    testenv::ScratchDir dir;
};

// The values of the last seven records of the results file: P(erefC),
// P(edfC), the contrast defect and the energy balance.
std::vector<double> reported()
{
    const auto l = testenv::read_lines(init::results_path());
    EXPECT_GE(l.size(), 7u);
    std::vector<double> v;
    for (std::size_t k : {l.size() - 6, l.size() - 5, l.size() - 4, l.size() - 1}) {
        const std::string& s = l[k];
        const std::size_t eq = s.rfind('=');
        std::string num = s.substr(eq + 1);
        if (!num.empty() && num.back() == 'W') num.pop_back();
        std::istringstream in(num);
        std::string tok;
        in >> tok;
        double x = 0;
        EXPECT_TRUE(textio::parse_real(tok, x)) << s;
        v.push_back(x);
    }
    return v;
}

}  // namespace

// On one sample the beam splitter is a 2 x 2 matrix: transmission ts, coated
// reflection i rs, substrate reflection i rsa. With N, W the fields the arms
// reflect (|N|^2 = P(eXrefC), |W|^2 = P(eWrefC), propagation being a phase),
// the phase that darkens the output port leaves
//   P(edfC)  = (rsa |N| - ts |W|)^2   (the difference of the two amplitudes)
//   P(erefC) = (ts |N| + rs |W|)^2
// and a lossless splitter (ts^2 + rs^2 = 1, rsa = rs) conserves energy: the
// balance is 0. The arms receive ts e and i rs e.
TEST_F(MichelsonTest, BeamSplitterRecombinationOnOneSample)
{
    struct Case {
        const char* what;
        Detector det;
        bool lossless;
    };
    std::vector<Case> cases = {
        {"symmetric arms, lossless splitter", one_sample(symmetric()), true},
        {"lossy substrate face: unequal contributions", one_sample(symmetric()), false},
        {"unequal arms, 30 % splitter", one_sample(symmetric()), true},
        {"the example's mirrors", one_sample(), false},
    };
    cases[1].det.mirror("psa", "0.1");
    cases[2].det.mirror("t21", "0.03").mirror("rsc", "0.3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.det);
        const field e = init::e0;
        run(e);
        using namespace propag;
        const double ts = mirrors::ts, rs = mirrors::rsc, rsa = mirrors::rsa;
        const double n = std::sqrt(pw(enrefc)), w = std::sqrt(pw(ewrefc));
        const double pin = pw(e);
        EXPECT_NEAR(pw(etr1c), ts * ts * pin, 1e-14 * pin);
        EXPECT_NEAR(pw(etr2c), rs * rs * pin, 1e-14 * pin);
        EXPECT_NEAR(pw(edfc), (rsa * n - ts * w) * (rsa * n - ts * w), 1e-12 * pin);
        EXPECT_NEAR(pw(erefc), (ts * n + rs * w) * (ts * n + rs * w), 1e-12 * pin);
        if (c.lossless) {
            EXPECT_NEAR(balance(e), 0.0, 1e-12 * pin);
        }
        const std::vector<double> v = reported();
        EXPECT_NEAR(v[0], pw(erefc), 1e-5 * pin);
        EXPECT_NEAR(v[1], pw(edfc), 1e-5 * std::max(pw(edfc), 1e-30));
        EXPECT_NEAR(v[2], 2 * pw(edfc) / pin, 1e-5 * std::max(2 * pw(edfc) / pin, 1e-30));
        EXPECT_NEAR(v[3], balance(e), 1e-5 * std::max(std::abs(balance(e)), 1e-30));
        Detector::release();
    }
}

// Two identical arms on a 32 x 32 grid (window inside the splitter's
// aperture): the two returning beams overlap sample by sample at the output
// port, which stays dark, and a lossless splitter keeps the energy balance at
// 0. A beam off the axis (by a third of a sample: larger offsets leave the
// arm locks on different modes) tests the mirroring of each reflection: the
// north beam, reflected through the substrate toward the output port, must
// land on the side of the transmitted west beam.
TEST_F(MichelsonTest, SymmetricArmsGiveADarkFringe)
{
    for (const char* offset : {"0.0", "0.002"}) {
        SCOPED_TRACE(offset);
        Detector d = symmetric();
        d.param("txe0", offset).param("fenx", "0.2").param("feny", "0.2");
        load(d);
        const field e = init::e0;
        run(e);
        const double pin = pw(e);
        // The arms are on resonance: most of the power sits in them.
        EXPECT_GT(pw(propag::enc), 20 * pw(propag::etr1c));
        EXPECT_GT(pw(propag::ewc), 20 * pw(propag::etr2c));
        // Left to the dark port: the small difference of the two arm runs'
        // convergence (a beam on the wrong side would leave several per cent).
        EXPECT_LT(pw(propag::edfc), 1e-6 * pin);
        EXPECT_NEAR(balance(e), 0.0, 1e-12 * pin);
        const std::vector<double> v = reported();
        EXPECT_LT(v[2], 2e-6);
        EXPECT_NEAR(v[3], 0.0, 1e-12 * pin);
        Detector::release();
    }
}

// With the west input mirror much farther from the splitter than the north
// one, the returning west beam has spread and curved on its longer way back
// (the beam's Rayleigh range is about 190 m): the two beams no longer match at
// the output port, and no phase makes it dark.
TEST_F(MichelsonTest, UnequalWaysBackLeaveTheOutputPortBright)
{
    Detector d = symmetric();
    d.param("fenx", "0.2").param("feny", "0.2").param("bswi", "400.0");
    load(d);
    run(init::e0);
    const double pin = pw(init::e0);
    EXPECT_GT(pw(propag::edfc), 1e-3 * pin);
    EXPECT_NEAR(balance(init::e0), 0.0, 1e-12 * pin);
}

// Multiplying the input beam by a phase factor multiplies every field by it
// and changes no reported number beyond rounding.
TEST_F(MichelsonTest, InputPhaseChangesNothingReported)
{
    Detector d;  // the example's mirrors: a small but real dark-port power
    const double alpha = 2.2;
    std::vector<double> v[2];
    field df[2], ref[2];
    for (int k = 0; k < 2; ++k) {
        load(d);
        field e = init::e0;
        if (k == 1) {
            for (cplx& z : e) z *= std::polar(1.0, alpha);
        }
        run(e);
        v[k] = reported();
        df[k] = propag::edfc;
        ref[k] = propag::erefc;
        Detector::release();
    }
    ASSERT_GT(v[0][1], 1e-12);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[1][i], v[0][i], 1e-5 * std::abs(v[0][i])) << i;
    const cplx turn = std::polar(1.0, alpha);
    double ddf = 0, dref = 0;
    for (std::size_t q = 0; q < df[0].size(); ++q) {
        ddf = std::max(ddf, std::abs(df[1][q] - turn * df[0][q]));
        dref = std::max(dref, std::abs(ref[1][q] - turn * ref[0][q]));
    }
    double mdf = 0, mref = 0;
    for (std::size_t q = 0; q < df[0].size(); ++q) {
        mdf = std::max(mdf, std::abs(df[0][q]));
        mref = std::max(mref, std::abs(ref[0][q]));
    }
    EXPECT_LT(ddf, 1e-4 * mdf);
    EXPECT_LT(dref, 1e-8 * mref);
}

// The results file holds the north arm's report, the west arm's report and
// then the seven records of the recombination, byte for byte; the terminal
// lines and the history files are those of the two arm runs. The arm runs are
// repeated by hand (fresh kernels) for the reference.
TEST_F(MichelsonTest, ReportAfterTheTwoArmReports)
{
    Detector d = symmetric();
    d.mirror("psa", "0.02");  // a visible dark-port power
    const field& e = init::e0;

    load(d);
    const std::string start = testenv::read_file(init::results_path());
    ::testing::internal::CaptureStdout();
    {
        const std::size_t n = e.size();
        field in(n);
        for (std::size_t q = 0; q < n; ++q) in[q] = mirrors::split.tmapn[q] * e[q];
        propag::cav(1, "lock", in);
        for (std::size_t q = 0; q < n; ++q) in[q] = mirrors::split.rmapc[q] * e[q];
        propag::cav(2, "lock", hilbert::hflip(in));
    }
    const std::string arm_lines = ::testing::internal::GetCapturedStdout();
    const std::string arm_blocks = testenv::read_file(init::results_path()).substr(start.size());
    const std::string h1 = testenv::read_file(result("FPconvCAR"));
    const std::string h2 = testenv::read_file(result("conv2"));
    const field k1 = propag::kernel(1), k2 = propag::kernel(2);
    Detector::release();

    load(d);
    std::filesystem::remove(result("FPconvCAR"));
    std::filesystem::remove(result("conv2"));
    const std::string earlier = testenv::read_file(init::results_path());
    const field k4 = propag::kernel(4), k5 = propag::kernel(5);
    // The report, the arms' blocks and the recombination's, is noted whole
    // where the last ends.
    const testenv::ReportEnds ends;
    const std::string printed = run(e);
    EXPECT_TRUE(ends.whole_at_end()) << ends.sizes.size();
    const std::string all = testenv::read_file(init::results_path());
    ASSERT_EQ(all.rfind(earlier, 0), 0u);
    const std::string block = all.substr(earlier.size());

    auto es = [](double v) { return textio::ES(v, 12, 5); };
    const double pdf = pw(propag::edfc);
    ASSERT_GT(pdf, 1e-6 * pw(e));
    const std::string expected = arm_blocks +
        "  \n"
        "Power of the beam reflected to the laser  P(erefC)=" + es(pw(propag::erefc)) + "W\n"
        "Dark fringe power  P(edfC)=" + es(pdf) + "W\n"
        "Contrast defect  2*P(edfC)/P(ein)=" + es(2 * pdf / pw(e)) + "\n"
        "  \n"
        " Energy losses\n"
        "P(incoming beam)-P(eref)-P(etr)-Losses(north)-Losses(west)=" + es(balance(e)) + "W\n";
    EXPECT_EQ(block, expected);
    ASSERT_NE(arm_blocks.find(" X arm cavity\n"), std::string::npos);
    EXPECT_LT(arm_blocks.find(" X arm cavity\n"), arm_blocks.find(" West cavity\n"));
    EXPECT_EQ(printed, arm_lines);
    EXPECT_EQ(testenv::read_file(result("FPconvCAR")), h1);
    EXPECT_EQ(testenv::read_file(result("conv2")), h2);
    // Kernels 1 and 2 keep the arms' tuning; 4 and 5 are not turned.
    EXPECT_EQ(propag::kernel(1), k1);
    EXPECT_EQ(propag::kernel(2), k2);
    EXPECT_EQ(propag::kernel(4), k4);
    EXPECT_EQ(propag::kernel(5), k5);
}

// Kernels 1, 2, 4 and 5 must be built: a missing one stops the run with a
// clear fatal error before any field is allocated or any file written.
TEST_F(MichelsonTest, MissingKernelsAreFatal)
{
    struct Case {
        std::vector<int> built;
        int missing;
    };
    const std::vector<Case> cases = {
        {{}, 1}, {{1, 4, 5}, 2}, {{1, 2, 5}, 4}, {{1, 2, 4}, 5}, {{1, 2, 3, 4, 6, 7}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        one_sample().load();
        for (int k : c.built) Detector::kernel(k, 100.0);
        const std::string results = testenv::read_file(init::results_path());
        try {
            run(init::e0);
            ADD_FAILURE() << "no error";
        } catch (const textio::RunError& err) {
            EXPECT_EQ(err.status, 1);
            const std::string msg = err.what();
            EXPECT_NE(msg.find("kernel " + std::to_string(c.missing) + " (prop_"), std::string::npos) << msg;
            EXPECT_NE(msg.find("built"), std::string::npos) << msg;
        }
        for (field* f : run_fields()) EXPECT_TRUE(f->empty());
        EXPECT_FALSE(std::filesystem::exists(result("FPconvCAR")));
        EXPECT_FALSE(std::filesystem::exists(result("conv2")));
        EXPECT_EQ(testenv::read_file(init::results_path()), results);
        Detector::release();
    }
}

// The results file is appended to, never created: without it the run ends
// with status 2 and a message naming it.
TEST_F(MichelsonTest, MissingResultsFileEndsTheRunWithStatus2)
{
    load(one_sample(symmetric()));
    const std::string path = init::results_path();
    std::filesystem::remove(path);
    try {
        run(init::e0);
        ADD_FAILURE() << "no error";
    } catch (const textio::RunError& err) {
        EXPECT_EQ(err.status, 2);
        EXPECT_NE(std::string(err.what()).find(std::string(textio::trim(init::filenout))), std::string::npos)
            << err.what();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Contributions that do not overlap at the output port (here the substrate
// face reflects nothing) have no dark-fringe phase: every phase gives the
// same dark power, the sum of the two. The run takes the west contribution
// as it is and reports finite numbers.
TEST_F(MichelsonTest, NonOverlappingContributionsStayFinite)
{
    load(one_sample(symmetric()));
    std::fill(mirrors::split.rmapa.begin(), mirrors::split.rmapa.end(), cplx(0, 0));
    run(init::e0);
    using namespace propag;
    const double ts = mirrors::ts;
    EXPECT_NEAR(pw(edfc), ts * ts * pw(ewrefc), 1e-12 * pw(init::e0));
    EXPECT_GT(pw(edfc), 1e-3 * pw(init::e0));
    for (const cplx& z : erefc) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
    for (double x : reported()) EXPECT_TRUE(std::isfinite(x)) << x;
}
