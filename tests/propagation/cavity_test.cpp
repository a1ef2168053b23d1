// Arm resonance tuning and the Fabry-Perot arm cavity, on ideal mirrors built
// by hand (spherical coatings inside circular apertures, flat substrates).
#include "propagation/cavity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/alloc_count.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"
#include "support/plainfield.hpp"

namespace {

constexpr double pi = std::numbers::pi;
constexpr double lambda = 1.064e-6;

// One arm: lengths in m, transmissions and losses as power fractions.
struct Arm {
    double L = 3000;
    double Rin = 3600, Rend = 3600;  // curvature radii (concave > 0)
    double Tin = 0.014, Pin = 0;     // input mirror transmission and coated-face loss
    double Tend = 0, Pend = 0;       // end mirror
    double ain = 0.14, aend = 0.14;  // aperture radii
};

// Waist distance from the input mirror, Rayleigh range and waist of the arm eigenmode.
struct Mode {
    double x1, zr, w0;
};
Mode eigenmode(const Arm& a)
{
    const double x1 = (a.Rend - a.L) * a.L / (a.Rend + a.Rin - 2 * a.L);
    const double x2 = a.L * (a.Rin - a.L) / (a.Rend + a.Rin - 2 * a.L);
    const double zr = std::sqrt((a.Rend - x2) * x2);
    return {x1, zr, std::sqrt(lambda * zr / pi)};
}

// Reflection of a spherical coating of radius R inside an aperture a:
// i r exp(s i 2 pi rho^2 / (lambda R)), s = -1 for the coated face.
field coating_map(double r, double R, double a, int s)
{
    field m = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            const double rho2 = x * x + y * y;
            if (rho2 > a * a) continue;
            const double phi = 2 * pi * rho2 / (lambda * R);
            m[hilbert::idx(i, j)] = cplx(0, r) * std::exp(cplx(0, s * phi));
        }
    return m;
}
field disc(double v, double a)
{
    field m = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            if (x * x + y * y <= a * a) m[hilbert::idx(i, j)] = v;
        }
    return m;
}

// Fills the records and scalars of arm n (1 north, 2 west) and builds its kernel.
void build_arm(int n, const Arm& a)
{
    const double tin = std::sqrt(a.Tin), tend = std::sqrt(a.Tend);
    const double rc = std::sqrt(1 - a.Pin - a.Tin), rend = std::sqrt(1 - a.Pend - a.Tend);
    mirrors::mirtype& in = n == 1 ? mirrors::m11 : mirrors::m21;
    mirrors::mirtype& end = n == 1 ? mirrors::m12 : mirrors::m22;
    in.tmap = disc(tin, a.ain);
    in.rmapc = coating_map(rc, a.Rin, a.ain, -1);
    in.rmapa = coating_map(rc, a.Rin, a.ain, +1);
    end.tmap = field(hilbert::gridsize(), cplx(tend, 0));
    end.rmapa = coating_map(rend, a.Rend, a.aend, -1);
    end.rmapc = hilbert::newfield();
    const double sic = tin / (1 - rend * rc);
    if (n == 1) {
        mirrors::t11 = tin; mirrors::r11c = rc; mirrors::r12 = rend; mirrors::sic1 = sic;
    } else {
        mirrors::t21 = tin; mirrors::r21c = rc; mirrors::r22 = rend; mirrors::sic2 = sic;
    }
    const Mode m = eigenmode(a);
    propag::buildprop(n, a.L, std::atan(lambda * a.L / (pi * m.w0 * m.w0)) - pi / 2);
}

// The matched input beam of power p: the eigenmode converging toward its waist.
field matched_beam(const Arm& a, double p)
{
    const Mode m = eigenmode(a);
    field e = hilbert::deftem(0, 0, m.w0, -m.x1, 0, 0);
    for (cplx& z : e) z *= std::sqrt(p);
    return e;
}

struct Hist {
    int it;
    double c2, c3, c4;
};
std::vector<Hist> read_history(const std::string& path)
{
    std::vector<Hist> h;
    for (const std::string& l : testenv::read_lines(path)) {
        std::istringstream s(l);
        std::string a, b, c, d;
        s >> a >> b >> c >> d;
        Hist r{};
        EXPECT_TRUE(textio::parse_int(a, r.it) && textio::parse_real(b, r.c2) &&
                    textio::parse_real(c, r.c3) && textio::parse_real(d, r.c4))
            << l;
        h.push_back(r);
    }
    return h;
}

// Value of a report line "label" + ES12.5 [+ unit].
double report_value(const std::vector<std::string>& lines, const std::string& label)
{
    for (const std::string& l : lines)
        if (l.rfind(label, 0) == 0) {
            double v = 0;
            std::string_view f = textio::trim(std::string_view(l).substr(label.size(), 12));
            f.remove_prefix(std::min(f.find_first_not_of(' '), f.size()));
            EXPECT_TRUE(textio::parse_real(f, v)) << l;
            return v;
        }
    ADD_FAILURE() << "no line " << label;
    return 0;
}

class CavityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testenv::set_grid(64, 64, 0.3, 0.3);
        init::lambda = lambda;
        init::kindfft = textio::fixed("fft2d", 80);
        init::base = textio::fixed("HG", 2);
        testenv::use_results_file("results.out");
        init::eps_cav = 1e-9;
        propag::reset_results();
    }
    void TearDown() override
    {
        propag::reset_results();
        for (int k = 1; k <= 2; ++k) propag::releaseprop(k);
    }
    std::string results() const { return init::results_path(); }
    std::string history(const char* name) const { return scratch.results() + "/" + name; }
    // Runs cav and returns its terminal output.
    std::string run(int n, const char* kind, const field& e)
    {
        ::testing::internal::CaptureStdout();
        try {
            propag::cav(n, kind, e);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    void release_north()
    {
        for (field* f : {&propag::etr1c, &propag::enc, &propag::enrefc, &propag::entrc})
            propag::releaseres(*f);
    }

    testenv::ScratchDir scratch;
};

}  // namespace

// A sampled Gaussian converging toward its waist at x1 arrives at the end
// mirror diverging from it: the beam used below is the arm's own eigenmode.
TEST_F(CavityTest, MatchedBeamIsTheArmEigenmode)
{
    const Arm a;
    build_arm(1, a);
    const Mode m = eigenmode(a);
    const field at_end = propag::diffract(1, hilbert::deftem(0, 0, m.w0, -m.x1, 0, 0));
    EXPECT_GT(hilbert::coupl(at_end, hilbert::deftem(0, 0, m.w0, a.L - m.x1, 0, 0)), 1 - 1e-9);
}

// Lossless north arm fed with its eigenmode: the power gain is the ideal
// T/(1 - sqrt(1 - T))^2, all power is reflected, the round trip loses nothing.
TEST_F(CavityTest, LosslessLockedArmReachesIdealGain)
{
    const Arm a;
    build_arm(1, a);
    const field e = matched_beam(a, 2.0);
    const std::string out = run(1, "lock", e);

    const double q = a.Tin / ((1 - std::sqrt(1 - a.Tin)) * (1 - std::sqrt(1 - a.Tin)));
    ASSERT_NEAR(q, 283.71, 0.005);
    const auto lines = testenv::read_lines(results());
    EXPECT_NEAR(report_value(lines, "Power enhancement Q="), q, 0.002 * q);
    EXPECT_NEAR(report_value(lines, "Arm reflection  P(eXrefC)/P(etr1C)="), 1.0, 1e-4);
    EXPECT_NEAR(report_value(lines, "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))="), 0.0, 1e-6);
    const double rtl = report_value(lines, "Losses during a round trip (mirror losses not included)=");
    EXPECT_GE(rtl, 0.0);
    EXPECT_LT(rtl, 1e-6);
    EXPECT_GT(report_value(lines, "Coupling (etr,eXC)="), 1 - 1e-6);
    EXPECT_NE(out.find(" Signal locked "), std::string::npos) << out;
    // Exactly the four north result fields are allocated.
    EXPECT_EQ(propag::allocated_results(),
              (std::vector<std::string>{"etr1c", "enc", "enrefc", "entrc"}));
}

// The window is a sampling choice, not optics: an arm whose beam and mirrors
// lie well inside every window gives the same gain and coupling on a square
// window, on a window shorter in y (finer y step) and on one half as tall
// with half the samples (equal steps). A 1 km arm (spot 18.5 mm) with mirrors
// of 9 cm radius, inside the 0.2 m window.
TEST_F(CavityTest, NonSquareWindowsGiveTheSquareWindowsArm)
{
    Arm a;
    a.L = 1000;
    a.Rin = a.Rend = 1200;
    a.ain = a.aend = 0.09;
    struct Window {
        int nx, ny;
        double fenx, feny;
    };
    std::vector<std::pair<double, double>> figures;  // gain, coupling
    for (const Window& w : {Window{128, 128, 0.4, 0.4}, Window{128, 128, 0.4, 0.3}, Window{128, 64, 0.4, 0.2},
                            Window{64, 128, 0.2, 0.4}}) {
        SCOPED_TRACE(std::to_string(w.fenx) + " x " + std::to_string(w.feny));
        testenv::set_grid(w.nx, w.ny, w.fenx, w.feny);
        testenv::use_results_file("results.out");
        build_arm(1, a);
        run(1, "lock", matched_beam(a, 1.0));
        const auto lines = testenv::read_lines(results());
        figures.emplace_back(report_value(lines, "Power enhancement Q="), report_value(lines, "Coupling (etr,eXC)="));
        release_north();
    }
    const double q = a.Tin / ((1 - std::sqrt(1 - a.Tin)) * (1 - std::sqrt(1 - a.Tin)));
    EXPECT_NEAR(figures[0].first, q, 0.002 * q);
    EXPECT_GT(figures[0].second, 1 - 1e-6);
    for (std::size_t k = 1; k < figures.size(); ++k) {
        EXPECT_NEAR(figures[k].first, figures[0].first, 1e-4 * figures[0].first) << k;
        EXPECT_NEAR(figures[k].second, figures[0].second, 1e-4) << k;
    }
}

// A small end mirror clips the beam. One round trip of the Gaussian loses its
// clipping loss exp(-2 a^2 / w^2) on that mirror; the arm's own field, the
// eigenmode of the clipped arm, loses somewhat more (its hard-edged wings), and
// the report gives the loss of that eigenmode, found here independently by
// power iteration of the round trip.
TEST_F(CavityTest, SmallEndMirrorRaisesRoundTripLossTowardClipping)
{
    Arm a;
    a.aend = 0.05;
    build_arm(1, a);
    const Mode m = eigenmode(a);
    const double z = a.L - m.x1;
    const double w2 = m.w0 * m.w0 * (1 + z * z / (m.zr * m.zr));
    const double clip = std::exp(-2 * a.aend * a.aend / w2);
    const double rr = (1 - a.Tin) * (1 - a.Pend);  // r_in^2 r_end^2

    const field g = matched_beam(a, 1.0);
    const double single = 1 - hilbert::power(propag::roundtrip(1, g)) / (rr * hilbert::power(g));
    EXPECT_NEAR(single, clip, 0.15 * clip);

    field e = g;
    for (int k = 0; k < 2000; ++k) {
        e = propag::roundtrip(1, e);
        const double p = std::sqrt(hilbert::power(e));
        for (cplx& v : e) v /= p;
    }
    const double eig = 1 - hilbert::power(propag::roundtrip(1, e)) / (rr * hilbert::power(e));

    run(1, "lock", matched_beam(a, 1.0));
    const double rtl = report_value(testenv::read_lines(results()),
                                    "Losses during a round trip (mirror losses not included)=");
    EXPECT_GT(rtl, clip);
    EXPECT_LT(rtl, 3 * clip);
    EXPECT_NEAR(rtl, eig, 0.05 * eig);
}

// An input beam that does not match the arm (wider, off-centre) keeps the
// error above the lock threshold beyond pass 101, so the whole lock schedule
// shows in the history file.
field mismatched_beam(const Arm& a, double p)
{
    const Mode m = eigenmode(a);
    field e = hilbert::deftem(0, 0, 1.5 * m.w0, -m.x1, 0.01, 0);
    for (cplx& z : e) z *= std::sqrt(p);
    return e;
}

TEST_F(CavityTest, LockScheduleSeenThroughHistory)
{
    const Arm a;
    build_arm(1, a);
    const field k0 = propag::prop_1;
    init::eps_cav = 1e-6;
    const std::string out = run(1, "lock", mismatched_beam(a, 1.0));
    const auto h = read_history(history("FPconvCAR"));
    ASSERT_GT(h.size(), 101u);
    ASSERT_GT(h[100].c2, 4e-7);  // still in the lock regime at pass 101

    // One record per pass; the accumulated turn changes only on the lock
    // passes 4, 8, ..., 100 and on the averaging pass 101.
    EXPECT_EQ(h[0].c3, 0.0);
    int changes = 0;
    for (std::size_t k = 0; k < h.size(); ++k) {
        EXPECT_EQ(h[k].it, static_cast<int>(k + 1));
        const double prev = k == 0 ? 0.0 : h[k - 1].c3;
        const int it = h[k].it;
        const bool lockpass = (it % 4 == 0 && it <= 100) || it == 101;
        if (!lockpass) {
            EXPECT_EQ(h[k].c3, prev) << "pass " << it;
        } else if (h[k].c3 != prev) {
            ++changes;
        }
    }
    EXPECT_EQ(changes, 26);
    // Pass 101 sets the total turn to the mean of its twelve values after the
    // lock steps of passes 56..100.
    double sum = 0;
    for (int it = 56; it <= 100; it += 4) sum += h[it - 1].c3;
    EXPECT_EQ(h[100].c3, sum / 12);
    // argn holds the last lock step's phase (pass 100).
    EXPECT_NEAR(propag::argn, h[99].c3 - h[95].c3, 1e-14);
    // Kernel 1 carries exactly the final total turn.
    const cplx turn = std::exp(cplx(0, h.back().c3));
    double dmax = 0;
    for (std::size_t q = 0; q < k0.size(); ++q) dmax = std::max(dmax, std::abs(propag::prop_1[q] - k0[q] * turn));
    EXPECT_LT(dmax, 1e-12);
    // Progress every 50 passes, with the error of the history record.
    for (int it : {50, 100, 150}) {
        const std::string line = (textio::Rec() << "Iteration=" << it << ", CAR Arm Error=" << h[it - 1].c2).str();
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line;
    }
    EXPECT_EQ(out.find(" Iteration= 49 "), std::string::npos);
    // The run ends on the first pass below eps_cav.
    EXPECT_LT(h.back().c2, init::eps_cav);
    for (std::size_t k = 0; k + 1 < h.size(); ++k) EXPECT_GE(h[k].c2, init::eps_cav);
}

// Lossless arm: the report byte for byte, its values recomputed from the
// result fields (the run ends on a plain pass, where E equals enc).
TEST_F(CavityTest, ReportLinesAndTerminalRecords)
{
    const Arm a;
    build_arm(1, a);
    const std::string out = run(1, "lock", matched_beam(a, 2.0));
    const auto h = read_history(history("FPconvCAR"));
    const int last = h.back().it;

    using propag::enc; using propag::enrefc; using propag::entrc; using propag::etr1c;
    auto P = [](const field& f) { return hilbert::power(f); };
    auto v = [](const char* label, double x, const char* unit = "") {
        return std::string(label) + textio::ES(x, 12, 5) + unit;
    };
    field t = hilbert::newfield();
    for (std::size_t q = 0; q < t.size(); ++q) t[q] = mirrors::m11.tmap[q] * etr1c[q];
    const double r2 = mirrors::r12 * mirrors::r12 * mirrors::r11c * mirrors::r11c;
    const std::vector<std::string> expect = {
        "  ",
        " X arm cavity",
        " Locked cavity",
        v("Power of the beam before ITMx  P(etr1C)=", P(etr1c), "W"),
        v("Intracavity beam power  P(eXC)=", P(enc), "W"),
        v("Power enhancement Q=", P(enc) / P(etr1c)),
        v("Power of the beam transmitted by end mirror  P(eXtrC)=", P(entrc), "W"),
        v("Reflected beam power  P(eXrefC)=", P(enrefc), "W"),
        v("Arm reflection  P(eXrefC)/P(etr1C)=", P(enrefc) / P(etr1c)),
        v("Losses(P(etr1C)-P(eXrefC))=", P(etr1c) - P(enrefc), "W"),
        v("Losses during a round trip (mirror losses not included)=",
          1 - P(propag::roundtrip(1, enc)) / (r2 * P(enc))),
        v("RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=", (P(etr1c) - (P(enrefc) + P(entrc))) / P(enc)),
        v("Coupling (etr,eXC)=", hilbert::coupl(t, enc)),
        " it\xC3\xA9ration= " + std::to_string(last),
        "  ",
        "  ",
    };
    EXPECT_EQ(testenv::read_lines(results()), expect);
    EXPECT_EQ(testenv::read_file(results()).find("it\xE9"), std::string::npos);  // UTF-8, not the Latin-1 byte
    EXPECT_EQ(expect[3].substr(40), " 2.00000E+00W");
    // Terminal: the lock message closes the run, followed by a blank record.
    const std::string tail = " Signal locked " + std::to_string(last) + " iterations\n \n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// A free run on the kernel as a lock run left it reproduces the locked
// powers, turns nothing and reports "Free cavity". The convergence test is
// strict: an eps_cav equal to a pass's error does not stop on that pass.
TEST_F(CavityTest, FreeRunAfterLockReproducesLockedPowers)
{
    const Arm a;
    build_arm(1, a);
    const field e = matched_beam(a, 2.0);
    run(1, "lock", e);
    const double locked = hilbert::power(propag::enc);
    const double locked_ref = hilbert::power(propag::enrefc);
    release_north();
    const field k = propag::prop_1;

    testenv::write_file(results(), "");
    const std::string out = run(1, "unlock", e);
    EXPECT_NEAR(hilbert::power(propag::enc), locked, 1e-6 * locked);
    EXPECT_NEAR(hilbert::power(propag::enrefc), locked_ref, 1e-6 * locked_ref);
    EXPECT_EQ(propag::prop_1, k);
    EXPECT_EQ(propag::argn, 0.0);
    const auto lines = testenv::read_lines(results());
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[2], " Free cavity");
    const auto h = read_history(history("FPconvCAR"));
    ASSERT_GT(h.size(), 10u);
    for (const Hist& r : h) EXPECT_EQ(r.c3, 0.0);
    EXPECT_NE(out.find(" Signal locked "), std::string::npos);

    // Stop exactly one pass later when eps_cav equals the error of pass K.
    const Hist pk = h[h.size() - 4];
    ASSERT_GT(h[h.size() - 3].c2, 0.0);
    ASSERT_LT(h[h.size() - 3].c2, pk.c2);
    release_north();
    init::eps_cav = pk.c2;
    run(1, "unlock", e);
    const auto h2 = read_history(history("FPconvCAR"));
    EXPECT_EQ(h2.back().it, pk.it + 1);
    EXPECT_EQ(testenv::read_lines(results()).end()[-3], " it\xC3\xA9ration= " + std::to_string(pk.it + 1));
}

// A zero input beam: the first minimal-residual step meets a zero 2x2
// determinant and takes the plain step; the error is then 0/0, so the run
// stops at that pass, saying that no light enters, before any history record
// or report.
TEST_F(CavityTest, ZeroBeamStopsAtTheFirstPass)
{
    testenv::set_grid(16, 16, 0.3, 0.3);
    const Arm a;
    build_arm(1, a);
    const auto before = testenv::read_lines(results());
    try {
        run(1, "lock", hilbert::newfield());
        ADD_FAILURE() << "a zero beam went through";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(std::string(e.what()).rfind(" FP, north arm carrier: no light enters the arm field (its power "
                                              "stays 0 at pass 1)", 0), 0u) << e.what();
    }
    EXPECT_TRUE(testenv::read_lines(history("FPconvCAR")).empty());
    EXPECT_EQ(testenv::read_lines(results()), before);
}

// Both arms' histories are history files like every other: a run stopped
// before its first record leaves the earlier run's records in place, and the
// outputs the stop leaves open say so.
TEST_F(CavityTest, AStopBeforeTheFirstRecordKeepsTheEarlierHistory)
{
    testenv::set_grid(16, 16, 0.3, 0.3);
    const Arm a;
    for (const int arm : {1, 2}) {
        const char* name = arm == 1 ? "FPconvCAR" : "conv2";
        SCOPED_TRACE(name);
        build_arm(arm, a);
        testenv::write_file(history(name), " 1 0.5 0. 1.\n");
        textio::take_unwound_outputs();
        // The beam first: its sampling looks for a stop too.
        const field beam = matched_beam(a, 1.0);
        stopsignal::g_signal = SIGTERM;
        try {
            run(arm, "lock", beam);
            ADD_FAILURE() << "the arm did not stop";
        } catch (const stopsignal::Stopped& s) {
            EXPECT_TRUE(s.in_pass) << s.at;
        }
        stopsignal::g_signal = 0;
        EXPECT_EQ(testenv::read_file(history(name)), " 1 0.5 0. 1.\n");
        const std::vector<textio::OpenOutput> open = textio::take_unwound_outputs();
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].kind, textio::OpenOutput::history);
        EXPECT_EQ(open[0].records, 0);
        EXPECT_TRUE(open[0].had_content);
    }
}

// An arm whose round trip gains power (end mirror reflecting 1.2 in
// amplitude) never settles: the error stays far above the lock threshold, so
// the lock regime runs out of passes. The run says so as the plain regime does
// and reports its last pass, 10000; its results are still written.
TEST_F(CavityTest, LockRegimeRunningOutOfPassesSaysSo)
{
    testenv::set_grid(16, 16, 0.3, 0.3);
    Arm a;
    a.Pend = 1 - 1.2 * 1.2;
    build_arm(1, a);
    propag::unconverged.clear();
    const std::string out = run(1, "lock", matched_beam(a, 1.0));
    // The driver is handed the arm error of the line against eps_cav.
    ASSERT_EQ(propag::unconverged.size(), 1u);
    EXPECT_EQ(propag::unconverged[0].what, "arm error");
    EXPECT_EQ(propag::unconverged[0].threshold, init::eps_cav);
    EXPECT_NE(out.find(" No convergence. Arm Error= " + textio::free_real(propag::unconverged[0].error)),
              std::string::npos);
    const auto h = read_history(history("FPconvCAR"));
    ASSERT_EQ(h.size(), 10000u);
    EXPECT_GT(h.end()[-2].c2, 4e-7);  // so the last pass was still a lock pass
    EXPECT_NE(out.find(" No convergence. Arm Error= "), std::string::npos) << out.substr(out.size() - 300);
    EXPECT_TRUE(out.size() > 3 && out.substr(out.size() - 3) == "\n \n") << out.substr(out.size() - 300);
    EXPECT_EQ(out.find("Signal locked"), std::string::npos);
    const auto lines = testenv::read_lines(results());
    EXPECT_EQ(lines.end()[-3], " it\xC3\xA9ration= 10000");
}

// The west arm out of passes (a gaining round trip on a one-sample grid, so
// that its million passes stay cheap): the same line, then its last pass.
TEST_F(CavityTest, WestArmRunningOutOfPassesSaysSo)
{
    testenv::set_grid(1, 1, 0.3, 0.3);
    Arm a;
    const double rend = 1.00001 / std::sqrt(1 - a.Tin);  // round-trip gain 1.00001: no overflow
    a.Pend = 1 - rend * rend;
    build_arm(2, a);
    const std::string out = run(2, "lock", matched_beam(a, 1.0));
    EXPECT_TRUE(out.find(" No convergence. Arm Error= ") != std::string::npos &&
                out.substr(out.find("\n \n")) == "\n \n 1000000\n")
        << out;
    EXPECT_EQ(testenv::read_lines(results()).back(), " it\xC3\xA9ration= 1000000");
}

// Any arm index but 1 and 2 stops the run before anything is touched.
TEST_F(CavityTest, UnknownArmIsFatalBeforeAnything)
{
    const Arm a;
    build_arm(1, a);
    const field k = propag::prop_1;
    for (int n : {0, 3}) {
        try {
            propag::cav(n, "lock", matched_beam(a, 1.0));
            ADD_FAILURE() << "no error for arm " << n;
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 1);
            EXPECT_STREQ(e.what(), " error: the cavity does not exist");
        }
    }
    EXPECT_TRUE(propag::allocated_results().empty());
    EXPECT_FALSE(std::filesystem::exists(history("FPconvCAR")));
    EXPECT_EQ(testenv::read_file(results()), "");
    EXPECT_EQ(propag::prop_1, k);
}

// The round trip is exactly (to the bit) the composition of its parts, also
// for maps and fields without any symmetry.
TEST_F(CavityTest, RoundTripIsTheCompositionOfItsSteps)
{
    testenv::set_grid(16, 8, 0.3, 0.2);
    build_arm(1, Arm{});
    auto noise = [](int seed) {
        field f = hilbert::newfield();
        unsigned v = 12345u + seed;
        for (cplx& z : f) {
            v = v * 1103515245u + 12345u;
            const double a = (v >> 8) * 1e-7;
            v = v * 1103515245u + 12345u;
            z = cplx(a, (v >> 8) * 1e-7 - 0.8);
        }
        return f;
    };
    mirrors::m11.rmapc = noise(1);
    mirrors::m12.rmapa = noise(2);
    const field x = noise(3);
    field p = hilbert::newfield();
    const field d1 = propag::diffract(1, x);
    for (std::size_t q = 0; q < p.size(); ++q) p[q] = mirrors::m12.rmapa[q] * d1[q];
    const field d2 = propag::diffract(1, hilbert::hflip(p));
    for (std::size_t q = 0; q < p.size(); ++q) p[q] = mirrors::m11.rmapc[q] * d2[q];
    EXPECT_EQ(propag::roundtrip(1, x), hilbert::hflip(p));
}

// The tuning step turns the kernel by half the round-trip phase of the field.
TEST_F(CavityTest, TuningStepMakesTheFieldResonant)
{
    const Arm a;
    build_arm(1, a);
    build_arm(2, a);
    const field e = matched_beam(a, 1.0);
    const field k0 = propag::prop_1;
    propag::argw = 0.25;
    propag::tunecav_wav(1, e);
    const double phi = propag::argn;
    EXPECT_NE(phi, 0.0);
    EXPECT_LE(std::abs(phi), pi / 2);
    EXPECT_EQ(propag::argw, 0.25);
    EXPECT_NEAR(std::arg(propag::prop_1[7] / k0[7]), phi, 1e-12);
    EXPECT_EQ(mirrors::mi.rmapc, mirrors::m11.rmapc);
    EXPECT_EQ(mirrors::mf.rmapa, mirrors::m12.rmapa);
    // Now hprod(RT(e), e) is real and positive: a second step turns nothing.
    const cplx h = hilbert::hprod(propag::roundtrip(1, e), e);
    EXPECT_GT(h.real(), 0.0);
    EXPECT_NEAR(h.imag() / h.real(), 0.0, 1e-10);
    propag::tunecav_wav(1, e);
    EXPECT_NEAR(propag::argn, 0.0, 1e-10);

    // West arm: argw set, argn untouched; a zero field turns by exactly 0.
    propag::argn = 0.5;
    const field k2 = propag::prop_2;
    propag::tunecav_wav(2, hilbert::newfield());
    EXPECT_EQ(propag::argw, 0.0);
    EXPECT_EQ(propag::argn, 0.5);
    EXPECT_EQ(propag::prop_2, k2);
    // The mode form stores no phase but tunes like the field form.
    propag::argw = 0.75;
    const Mode m = eigenmode(a);
    propag::tunecav_tem(2, 0, 0, m.w0, -m.x1);
    EXPECT_EQ(propag::argn, 0.5);
    EXPECT_EQ(propag::argw, 0.75);
    const cplx h2 = hilbert::hprod(propag::roundtrip(2, e), e);
    EXPECT_NEAR(h2.imag() / h2.real(), 0.0, 1e-10);
    EXPECT_THROW(propag::tunecav_wav(3, e), textio::RunError);
}

// West arm of low finesse (<= 200): plain passes only; lock steps on passes
// 0, 100, 200, ...; a record every 10 passes holding the power ratio.
TEST_F(CavityTest, WestArmLowFinesseCadence)
{
    Arm a;
    a.Tin = 0.1;
    build_arm(2, a);
    init::eps_cav = 1e-8;
    propag::argn = 0.5;
    const std::string out = run(2, "lock", mismatched_beam(a, 1000.0));
    const auto h = read_history(history("conv2"));
    ASSERT_GT(h.size(), 25u);
    for (std::size_t k = 0; k < h.size(); ++k) {
        EXPECT_EQ(h[k].it, static_cast<int>(10 * k));
        EXPECT_LT(h[k].c3, 40.0);  // a power ratio (the beam carries 1000 W)
        const double prev = k == 0 ? 0.0 : h[k - 1].c4;
        if (h[k].it % 100 == 0) {
            EXPECT_NE(h[k].c4, prev) << h[k].it;
        } else {
            EXPECT_EQ(h[k].c4, prev) << h[k].it;
        }
    }
    EXPECT_EQ(propag::argn, 0.5);
    const auto lines = testenv::read_lines(results());
    const std::string last = textio::trim(lines.back()).substr(std::string(" it\xC3\xA9ration= ").size()).data();
    EXPECT_EQ(out, " " + last + "\n");
    EXPECT_EQ(lines[1], " West cavity");
    EXPECT_EQ(lines[2], " Locked cavity");
    EXPECT_EQ(lines.size(), 13u);  // no RTL line, no closing blank records
    const double q = a.Tin / ((1 - std::sqrt(1 - a.Tin)) * (1 - std::sqrt(1 - a.Tin)));
    EXPECT_LT(report_value(lines, "Power enhancement Q="), q);
    EXPECT_EQ(propag::allocated_results(),
              (std::vector<std::string>{"etr2c", "ewc", "ewrefc", "ewtrc"}));
}

// West arm of high finesse: plain passes until the error first drops below
// 0.01, then minimal-residual passes (their record holds the power in watts)
// with a lock step at every record; in a free run the accelerated passes are
// used too.
TEST_F(CavityTest, WestArmHighFinesseAcceleration)
{
    const Arm a;
    build_arm(2, a);
    init::eps_cav = 1e-8;
    run(2, "lock", mismatched_beam(a, 1000.0));
    auto h = read_history(history("conv2"));
    bool accelerated = false;
    for (std::size_t k = 1; k < h.size(); ++k) {
        const bool acc = h[k].c3 > 300;  // a power near 1000 Q W, not a ratio <= 284
        if (accelerated) {
            EXPECT_TRUE(acc) << h[k].it;
        } else if (acc) {
            accelerated = true;
            EXPECT_LT(h[k - 1].c2, 0.05) << h[k].it;
        }
        if (acc) {
            EXPECT_NE(h[k].c4, h[k - 1].c4) << h[k].it;
        } else if (h[k].it % 100 != 0) {
            EXPECT_EQ(h[k].c4, h[k - 1].c4) << h[k].it;
        }
    }
    EXPECT_TRUE(accelerated);

    const double locked = hilbert::power(propag::ewc);

    // Free run on the kernel as the lock left it: plain, then accelerated.
    propag::reset_results();
    testenv::write_file(results(), "");
    const double argw = propag::argw;
    const field k = propag::prop_2;
    run(2, "unlock", mismatched_beam(a, 1000.0));
    h = read_history(history("conv2"));
    ASSERT_GE(h.size(), 3u);
    EXPECT_LT(h[0].c3, 300);
    EXPECT_GT(h.back().c3, 300);
    for (const Hist& r : h) EXPECT_EQ(r.c4, 0.0);
    EXPECT_EQ(propag::prop_2, k);
    EXPECT_EQ(propag::argw, argw);
    EXPECT_EQ(testenv::read_lines(results())[2], " Free cavity");
    // Same field up to the turn of the last lock step, made on the converging pass.
    EXPECT_NEAR(hilbert::power(propag::ewc), locked, 0.02 * locked);
}

// ---------------------------------------------------------------------------
// The arm cavity against a plain transcription of the algorithm: every field
// product, mirror flip and propagation written out with new arrays, every
// inner product and the 2x2 solve in their textbook form. The history file,
// the terminal lines, the result fields, the report and kernel turn must agree
// to the last bit, which pins the order of every operation of the schedule
// (regimes, lock steps, averaging, updates, convergence test, final fields).
// ---------------------------------------------------------------------------
namespace {

struct Plain {
    std::vector<std::string> hist, term, report;
    field res[4];  // tr, intracavity, reflected, transmitted
    field kernel;
    double argn = 0, argw = 0;
};

using namespace plainf;

field plain_rt(int n, const field& x)
{
    const mirrors::mirtype& in = n == 1 ? mirrors::m11 : mirrors::m21;
    const mirrors::mirtype& end = n == 1 ? mirrors::m12 : mirrors::m22;
    return hilbert::hflip(mul(in.rmapc, propag::diffract(n, hilbert::hflip(mul(end.rmapa, propag::diffract(n, x))))));
}

// One half-phase lock; returns its phase.
double plain_tune(int n, const field& e)
{
    const cplx h = hilbert::hprod(plain_rt(n, e), e);
    const double phi = 0.5 * std::atan2(h.imag(), h.real());
    propag::correct_prop(n, phi);
    return phi;
}

// Minimal-residual coefficients, solved in the basis D1, D2 - D1; false when
// no direction is left (<D1,D1> zero or not finite: the plain step).
bool plain_mr(const field& E, const field& T, int n, field& F, cplx& x1, cplx& x2)
{
    const field R = plain_rt(n, E);
    F = add(T, R);
    const field D1 = sub(E, R);
    const field Dl = sub(sub(F, plain_rt(n, F)), D1);
    const double a11 = hilbert::hprod(D1, D1).real(), a22 = hilbert::hprod(Dl, Dl).real();
    const cplx a12 = hilbert::hprod(D1, Dl);
    const cplx b1 = hilbert::hprod(D1, T), b2 = hilbert::hprod(Dl, T);
    if (!(a11 > 0) || !std::isfinite(a11)) return false;
    const double det = a11 * a22 - std::norm(a12);
    if (det > 1e-12 * a11 * a22) {
        const cplx y1 = (a22 * b1 - a12 * b2) / det, y2 = (a11 * b2 - std::conj(a12) * b1) / det;
        x1 = y1 - y2;
        x2 = y2;
    } else {
        x1 = b1 / a11;
        x2 = 0;
    }
    return true;
}

field lincomb(cplx x1, const field& e, cplx x2, const field& f)
{
    field r(e.size());
    for (std::size_t q = 0; q < e.size(); ++q) r[q] = x1 * e[q] + x2 * f[q];
    return r;
}

std::string val(const char* label, double x, const char* unit = "")
{
    return std::string(label) + textio::ES(x, 12, 5) + unit;
}
std::string rec(const char* text) { return (textio::Rec() << text).str(); }

Plain plain_north(bool lock, const field& ein)
{
    using mirrors::m11; using mirrors::m12;
    Plain p;
    const double P0 = hilbert::power(ein);
    field E(ein.size()), T = mul(m11.tmap, ein), enc(ein.size());
    for (std::size_t q = 0; q < E.size(); ++q) E[q] = (mirrors::sic1 * m11.tmap[q]) * ein[q];
    double err = 1, phacc = 0, locksum = 0;
    int it = 1;
    for (; it <= 10000; ++it) {
        if (lock && err > static_cast<double>(4e-7f)) {
            const bool odd = it % 2 == 1;
            field F;
            cplx x1, x2;
            bool mr = false;
            if (odd) {
                mr = plain_mr(E, T, 1, F, x1, x2);
                enc = F;
            } else {
                enc = add(T, plain_rt(1, E));
            }
            err = hilbert::disth(E, enc) / std::sqrt(hilbert::power(E));
            if (it % 4 == 0 && it <= 100) {
                p.argn = plain_tune(1, E);
                phacc = phacc + p.argn;
                locksum = it > 55 ? locksum + phacc : 0.0;
            }
            if (it == 101) {
                const double avg = locksum / 12;
                propag::correct_prop(1, avg - phacc);
                phacc = avg;
            }
            E = odd && mr ? lincomb(x1, E, x2, F) : enc;
            p.hist.push_back((textio::Rec() << it << err << phacc << hilbert::power(enc) / P0).str());
            if (it % 50 == 0) p.term.push_back((textio::Rec() << "Iteration=" << it << ", CAR Arm Error=" << err).str());
            if (err < init::eps_cav) break;
        } else {
            enc = add(T, plain_rt(1, E));
            err = hilbert::disth(E, enc) / std::sqrt(hilbert::power(E));
            p.hist.push_back((textio::Rec() << it << err << phacc << hilbert::power(enc) / P0).str());
            if (it % 50 == 0) p.term.push_back((textio::Rec() << "Iteration=" << it << ", CAR Arm Error=" << err).str());
            E = enc;
            if (err < init::eps_cav) break;
            if (it == 10000) {
                p.term.push_back((textio::Rec() << "No convergence. Arm Error=" << err).str());
                p.term.push_back(" ");
                break;
            }
        }
    }
    if (it <= 9999) {
        p.term.push_back((textio::Rec() << "Signal locked" << it << "iterations").str());
        p.term.push_back(" ");
    }
    const field back = propag::diffract(1, hilbert::hflip(mul(m12.rmapa, propag::diffract(1, E))));
    p.res[0] = ein;
    p.res[1] = enc;
    p.res[2] = add(hilbert::hflip(mul(m11.rmapa, ein)), mul(hilbert::hflip(m11.tmap), back));
    p.res[3] = mul(m12.tmap, propag::diffract(1, enc));
    const double ptr = hilbert::power(p.res[0]), pn = hilbert::power(enc);
    const double pref = hilbert::power(p.res[2]), ptrans = hilbert::power(p.res[3]);
    const double rr = mirrors::r12 * mirrors::r12 * mirrors::r11c * mirrors::r11c;
    p.report = {rec(" "), rec("X arm cavity"), rec(lock ? "Locked cavity" : "Free cavity"),
                val("Power of the beam before ITMx  P(etr1C)=", ptr, "W"),
                val("Intracavity beam power  P(eXC)=", pn, "W"),
                val("Power enhancement Q=", pn / ptr),
                val("Power of the beam transmitted by end mirror  P(eXtrC)=", ptrans, "W"),
                val("Reflected beam power  P(eXrefC)=", pref, "W"),
                val("Arm reflection  P(eXrefC)/P(etr1C)=", pref / ptr),
                val("Losses(P(etr1C)-P(eXrefC))=", ptr - pref, "W"),
                val("Losses during a round trip (mirror losses not included)=",
                    1 - hilbert::power(plain_rt(1, E)) / (rr * hilbert::power(E))),
                val("RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=", (P0 - (pref + ptrans)) / pn),
                val("Coupling (etr,eXC)=", hilbert::coupl(T, enc)),
                (textio::Rec() << "it\xC3\xA9ration=" << it).str(), rec(" "), rec(" ")};
    p.kernel = propag::prop_1;
    return p;
}

Plain plain_west(bool lock, const field& ein)
{
    using mirrors::m21; using mirrors::m22;
    Plain p;
    const double P0 = hilbert::power(ein);
    field E(ein.size()), T = mul(m21.tmap, ein), ewc(ein.size());
    for (std::size_t q = 0; q < E.size(); ++q) E[q] = mirrors::sic2 * ein[q];
    const double rho = mirrors::r22 * mirrors::r21c;
    const double finesse = 3.141592653589793 * std::sqrt(rho) / (1 - rho);
    double err = 1, acc = 0;
    int it = 0;
    for (; it <= 1000000; ++it) {
        if (finesse > 200 && err < static_cast<double>(0.01f)) {
            field F;
            cplx x1, x2;
            const bool mr = plain_mr(E, T, 2, F, x1, x2);
            err = hilbert::disth(E, F) / std::sqrt(hilbert::power(E));
            if (it % 10 == 0) {
                if (lock) {
                    p.argw = plain_tune(2, E);
                    acc = acc + p.argw;
                }
                p.hist.push_back((textio::Rec() << it << err << hilbert::power(F) << acc).str());
            }
            if (err < init::eps_cav) break;
            E = mr ? lincomb(x1, E, x2, F) : F;
            ewc = F;
        } else {
            ewc = add(T, plain_rt(2, E));
            err = hilbert::disth(E, ewc) / std::sqrt(hilbert::power(E));
            if (lock && it % 100 == 0) {
                p.argw = plain_tune(2, E);
                acc = acc + p.argw;
            }
            if (it % 10 == 0) p.hist.push_back((textio::Rec() << it << err << hilbert::power(ewc) / P0 << acc).str());
            if (err < init::eps_cav) break;
            E = ewc;
        }
    }
    p.term.push_back((textio::Rec() << it).str());
    const field back = propag::diffract(2, hilbert::hflip(mul(m22.rmapa, propag::diffract(2, ewc))));
    p.res[0] = ein;
    p.res[1] = ewc;
    p.res[2] = add(hilbert::hflip(mul(m21.rmapa, ein)), mul(hilbert::hflip(m21.tmap), back));
    p.res[3] = mul(m22.tmap, propag::diffract(2, ewc));
    const double ptr = hilbert::power(p.res[0]), pw = hilbert::power(ewc);
    const double pref = hilbert::power(p.res[2]), ptrans = hilbert::power(p.res[3]);
    const double rr = mirrors::r22 * mirrors::r22 * mirrors::r21c * mirrors::r21c;
    p.report = {rec(" "), rec("West cavity"), rec(lock ? "Locked cavity" : "Free cavity"),
                val("Power of the beam before north input mirror  P(etr2C)=", ptr, "W"),
                val("Intracavity beam power  P(eWC)=", pw, "W"),
                val("Power enhancement Q=", pw / ptr),
                val("Power of the beam transmitted by end mirror  P(eWtrC)=", ptrans, "W"),
                val("Reflected beam power  P(eWrefC)=", pref, "W"),
                val("Arm reflection  P(eWrefC)/P(etr2C)=", pref / ptr),
                val("Losses(P(etr2C)-P(eWrefC))=", ptr - pref, "W"),
                val("Losses during a round trip (mirror losses not included)=",
                    1 - hilbert::power(plain_rt(2, E)) / (rr * hilbert::power(E))),
                val("Coupling (e,eWC)=", hilbert::coupl(ein, ewc)),
                (textio::Rec() << "it\xC3\xA9ration=" << it).str()};
    p.kernel = propag::prop_2;
    return p;
}

std::vector<std::string> split_lines(const std::string& s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

}  // namespace

TEST_F(CavityTest, AgreesBitForBitWithPlainTranscription)
{
    struct Case {
        int n;
        const char* kind;
        double tin;    // input mirror transmission (finesse)
        double eps;    // eps_cav
        bool matched;  // matched or mismatched input beam
    };
    const Case cases[] = {
        {1, "lock", 0.014, 1e-6, false},      // lock regime through pass 101 and beyond
        {1, "lock  ", 0.014, 1e-9, true},     // lock, then plain passes below 4e-7
        {1, "unlock", 0.014, 1e-7, false},    // free run, plain passes only
        {2, "lock", 0.014, 1e-9, false},      // high finesse: plain, then accelerated with locks
        {2, "unlock", 0.014, 1e-6, false},    // accelerated passes without locks
        {2, "lock", 0.1, 1e-8, false},        // low finesse: plain passes, locks every 100
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("arm ") + std::to_string(c.n) + " " + c.kind + " T=" + std::to_string(c.tin));
        propag::reset_results();
        testenv::set_grid(32, 32, 0.3, 0.3);
        Arm a;
        a.Tin = c.tin;
        a.Pend = 2e-5;
        a.Tend = 1e-5;
        a.aend = 0.1;
        build_arm(c.n, a);
        init::eps_cav = c.eps;
        const field e = c.matched ? matched_beam(a, 3.0) : mismatched_beam(a, 3.0);
        const field k0 = propag::kernels[c.n];
        propag::argn = propag::argw = 0.125;
        testenv::write_file(results(), "");

        const std::vector<std::string> term = split_lines(run(c.n, c.kind, e));
        const auto hist = testenv::read_lines(history(c.n == 1 ? "FPconvCAR" : "conv2"));
        const auto report = testenv::read_lines(results());
        const field k1 = propag::kernels[c.n];
        const double argn = propag::argn, argw = propag::argw;
        field got[4];
        if (c.n == 1) {
            got[0] = propag::etr1c; got[1] = propag::enc; got[2] = propag::enrefc; got[3] = propag::entrc;
        } else {
            got[0] = propag::etr2c; got[1] = propag::ewc; got[2] = propag::ewrefc; got[3] = propag::ewtrc;
        }

        propag::kernels[c.n] = k0;
        const bool lock = textio::same(c.kind, "lock");
        const Plain p = c.n == 1 ? plain_north(lock, e) : plain_west(lock, e);
        ASSERT_GT(hist.size(), 3u);
        EXPECT_EQ(hist, p.hist);
        EXPECT_EQ(term, p.term);
        EXPECT_EQ(report, p.report);
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(got[k] == p.res[k]) << "result field " << k;
        EXPECT_TRUE(k1 == p.kernel);
        // The north run starts argn afresh; the west run leaves argn alone.
        if (c.n == 1) {
            EXPECT_EQ(argn, lock ? p.argn : 0.0);
            EXPECT_EQ(argw, 0.125);
        } else {
            EXPECT_EQ(argn, 0.125);
            EXPECT_EQ(argw, lock ? p.argw : 0.125);
        }
    }
}

// ---------------------------------------------------------------------------
// Memory: the passes reuse the run's work fields. The number of field-sized
// allocations of a run does not grow with its number of passes.
// ---------------------------------------------------------------------------
namespace {
using alloc_count::big_allocs;
using alloc_count::big_size;
}  // namespace

TEST_F(CavityTest, PassesAllocateNoFields)
{
    testenv::set_grid(32, 32, 0.3, 0.3);
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        const Arm a;
        build_arm(n, a);
        const field e = mismatched_beam(a, 1.0);
        long allocs[3] = {};
        std::size_t passes[3] = {};
        const double eps[3] = {1e-4, 1e-4, 1e-7};  // the first run warms up the shared scratch
        for (int r = 0; r < 3; ++r) {
            propag::reset_results();
            build_arm(n, a);
            init::eps_cav = eps[r];
            big_size = hilbert::gridsize() * sizeof(cplx);
            big_allocs = 0;
            run(n, "lock", e);
            allocs[r] = big_allocs;
            big_size = ~std::size_t(0);
            passes[r] = testenv::read_lines(history(n == 1 ? "FPconvCAR" : "conv2")).size();
        }
        ASSERT_GT(passes[2], passes[1] + 20);
        EXPECT_EQ(allocs[2], allocs[1]);
        EXPECT_LT(allocs[2], 20);
        // A run does allocate its work fields: the counter sees the grid arrays.
        EXPECT_GT(allocs[1], 0);
    }
}

// The round-trip loss divides by the power the round trip would keep with
// mirrors reflecting exactly their reflectivities, formed as ((P rin^2) rend^2):
// the field's power first. On these values that order and the product of the
// reflectivities first differ in the last bit.
TEST(RoundTripLoss, DivisorTakesThePowerFirst)
{
    const double p = 1.0, rin = 0.99, rend = 0.98;
    EXPECT_EQ(propag::roundtrip_divisor(p, rin, rend), 0.9412880399999999);
    EXPECT_NE(propag::roundtrip_divisor(p, rin, rend), p * (rin * rin * rend * rend));
    EXPECT_EQ(propag::roundtrip_loss(0.5, p, rin, rend), 1 - 0.5 / 0.9412880399999999);
    EXPECT_EQ(propag::roundtrip_loss(0.9412880399999999, p, rin, rend), 0.0);
}
