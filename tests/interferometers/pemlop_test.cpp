// The full detector: the converged fields against a direct solve of the
// scalar network, the dark fringe of symmetric arms, the locks on their
// optima, the energy balance, the lock schedule, the report, the field files
// and the failure cases.
#include "interferometers/pemlop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/linsolve.hpp"
#include "support/testenv.hpp"
#include "support/unsettled.hpp"
#include "beams/init.hpp"
#include "mirrors/omc.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;
using propag::edfc;
using propag::enc;
using propag::erecc;
using propag::ewc;

double pw(const field& f) { return hilbert::power(f); }

// Free-format record split into its items.
std::vector<std::string> items(const std::string& l)
{
    std::istringstream s(l);
    std::vector<std::string> v;
    for (std::string t; s >> t;) v.push_back(t);
    return v;
}

double real_of(std::string t)
{
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    double v = 0;
    EXPECT_TRUE(textio::parse_real(t, v)) << t;
    return v;
}

// The records of a history file as numbers (the pass count first).
std::vector<std::vector<double>> history(const std::string& path)
{
    std::vector<std::vector<double>> h;
    for (const std::string& l : testenv::read_lines(path)) {
        std::vector<double> r;
        for (const std::string& t : items(l)) r.push_back(real_of(t));
        h.push_back(r);
    }
    return h;
}

class PemlopTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    // Moderate finesse (arm gain about 40, recycling gain of a few), so that
    // a run settles in a few hundred passes.
    static Detector moderate(Detector d = Detector())
    {
        d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1");
        return d;
    }
    static Detector one_sample(Detector d = moderate())
    {
        d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-9");
        return d;
    }
    // Loads the detector, the recycling input beam and the kernels.
    void load(Detector d, bool sr = true)
    {
        d.load();
        d.recycling_beam();
        Detector::recycled_kernels(sr);
    }
    // Runs the model, its terminal output returned.
    std::string run(const std::string& mode, const field* ein = nullptr)
    {
        ::testing::internal::CaptureStdout();
        try {
            propag::pemlop(ein ? *ein : init::e0, mode);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    // The stages of the model in the order it runs them, keeping its state
    // (the arm estimates among it) in s; the terminal output returned.
    std::string run_stages(const std::string& mode, propag::fulldet::BandState& s)
    {
        namespace fd = propag::fulldet;
        fd::Maps maps;
        maps.make();
        band = fd::carrier_band();
        propag::argn = propag::argw = propag::argdf = propag::argrec = 0;
        ::testing::internal::CaptureStdout();
        try {
            fd::start(s, band, init::e0);
            const fd::CarrierTexts texts{{"storypow", "storyarg", "storyerr"},
                                         "No convergence. Recycling Error=",
                                         "No convergence. Recycling Error=",
                                         "Main"};
            const fd::CarrierEnd end = fd::iterate_carrier(s, maps, init::e0, textio::is_lock(mode), texts);
            fd::finish(s, maps, init::e0, end.it, end.stop);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    static void release_fields() { propag::releaseset(propag::rescomp::c); }
    // Round-trip loss of arm 1 or 2 for the field e at its input mirror, the
    // mirror reflections left out as ((P * rin^2) * rend^2).
    static double loss(int arm, const field& e)
    {
        using namespace mirrors;
        const double rin = arm == 1 ? r11c : r21c, rend = arm == 1 ? r12 : r22;
        return 1 - pw(propag::roundtrip(arm, e)) / ((pw(e) * (rin * rin)) * (rend * rend));
    }
    // Records 17 and 27 of the report block b: the round-trip losses of the
    // arm estimates of the state s (relative to the six printed decimals).
    static void check_roundtrip_losses(const std::vector<std::string>& b, const propag::fulldet::BandState& s)
    {
        const std::string rtl = "Losses during a round trip (mirror losses not included)=";
        for (auto [row, ref] : {std::pair{16, loss(1, s.en)}, std::pair{26, loss(2, s.ew)}}) {
            ASSERT_EQ(b[row].rfind(rtl, 0), 0u) << b[row];
            ASSERT_EQ(b[row].size(), rtl.size() + 13);
            EXPECT_GT(std::abs(ref), 1e-4) << "a loss that six decimals resolve";
            EXPECT_NEAR(real_of(b[row].substr(rtl.size())), ref, 1e-6 * std::abs(ref)) << "record " << row + 1;
        }
    }
    static int passes(const std::string& out)
    {
        const std::string key = " Number of iterations for the convergence of the Carrier= ";
        const auto at = out.find(key);
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + key.size()));
    }
    std::string res(const char* name) const { return dir.results() + "/" + name; }
    // The last report block: from the first of its three blank records.
    std::vector<std::string> block() const
    {
        const auto l = testenv::read_lines(init::results_path());
        auto k = l.size();
        while (k > 0 && l[k - 1] != " *************** RESULTS ***************") --k;
        EXPECT_GE(k, 5u);
        return {l.begin() + static_cast<long>(k - 5), l.end()};
    }

    testenv::ScratchDir dir;
    propag::fulldet::Band band;  // of the state run_stages leaves
};

// ---------------------------------------------------------------------------
// The scalar network of a one-sample grid, solved directly.
// ---------------------------------------------------------------------------

using C4 = std::array<cplx, 4>;  // erec, esrec, en, ew

struct Network {
    cplx edf, erec, esrec, en, ew;
};

// One pass of the network from the fields u (with or without the input beam):
// the new erec, esrec, en, ew, and the dark port of u.
C4 network(const C4& u, cplx ein, bool sr, cplx* edf = nullptr)
{
    using namespace mirrors;
    auto K = [](int k) { return propag::kernel(k)[0]; };
    const cplx a = K(3) * prm3.rmapc[0] * K(7) * prm2.rmapa[0] * K(6);  // PR1 -> BS
    const cplx b = sr ? K(10) * srm3.rmapc[0] * K(9) * srm2.rmapa[0] * K(8) : cplx(0);  // SR1 -> BS
    const cplx ebs = a * u[0], esbs = b * u[1];
    const cplx etr1 = K(4) * (split.tmapn[0] * ebs + split.rmapa[0] * esbs);
    const cplx etr2 = K(5) * (split.rmapc[0] * ebs + split.tmapw[0] * esbs);
    const cplx rtn = m11.rmapc[0] * K(1) * m12.rmapa[0] * K(1);
    const cplx rtw = m21.rmapc[0] * K(2) * m22.rmapa[0] * K(2);
    const cplx en = m11.tmap[0] * etr1 + rtn * u[2];
    const cplx ew = m21.tmap[0] * etr2 + rtw * u[3];
    const cplx nref = m11.tmap[0] * K(1) * m12.rmapa[0] * K(1) * u[2] + m11.rmapa[0] * etr1;
    const cplx wref = m21.tmap[0] * K(2) * m22.rmapa[0] * K(2) * u[3] + m21.rmapa[0] * etr2;
    const cplx d = split.rmapa[0] * K(4) * nref - split.tmapw[0] * K(5) * wref;
    const cplx eref = split.tmapn[0] * K(4) * nref - split.rmapc[0] * K(5) * wref;
    const cplx esr1 = b * d;
    if (edf) *edf = sr ? srm1.tmap[0] * esr1 : d;
    const cplx erec = prm1.tmap[0] * ein + prm1.rmapc[0] * K(6) * prm2.rmapa[0] * K(7) * prm3.rmapc[0] * K(3) * eref;
    return {erec, sr ? srm1.rmapc[0] * esr1 : cplx(0), en, ew};
}

// Spectral radius of the pass map u -> network(u) without the source: the
// factor by which a plain pass of every field shrinks the distance to the
// fixed point in the long run, from the growth of M^k v.
double spectral_radius(bool sr)
{
    C4 v{1, cplx(0.3, 0.2), cplx(-0.1, 0.5), cplx(0.7, -0.4)};
    double logsum = 0;
    const int n = 20000;
    for (int k = 0; k < n; ++k) {
        v = network(v, 0, sr);
        double norm = 0;
        for (const cplx& z : v) norm += std::norm(z);
        norm = std::sqrt(norm);
        for (cplx& z : v) z /= norm;
        if (k >= n / 2) logsum += std::log(norm);
    }
    return std::exp(logsum / (n / 2));
}

// The fixed point u = network(u): (I - M) u = c solved by Gaussian elimination
// with partial pivoting.
Network solve(cplx ein, bool sr)
{
    std::array<C4, 4> m{};
    const C4 c = network({}, ein, sr);
    for (int j = 0; j < 4; ++j) {
        C4 e{};
        e[j] = 1;
        const C4 col = network(e, 0, sr);
        for (int i = 0; i < 4; ++i) m[i][j] = (i == j ? cplx(1) : cplx(0)) - col[i];
    }
    const C4 u = linsolve::solve(m, c);
    Network n{0, u[0], u[1], u[2], u[3]};
    network(u, ein, sr, &n.edf);
    return n;
}

}  // namespace

// On a one-sample grid every map and kernel is a number and the detector a
// linear network of four unknown fields. The iteration must land on its
// solution, at any detuning, with and without signal recycling, locked or not.
TEST_F(PemlopTest, OneSampleFieldsSolveTheScalarNetwork)
{
    struct Case {
        const char* td1;
        const char* mode;
        const char* eps;
        std::array<double, 11> turn;  // detuning of each kernel before the run (rad)
    } cases[] = {
        // eps_rec above the 5e-8 threshold: the arms always advance by the
        // minimal-residual step.
        {"0.35", "unlock", "1e-7", {0, 0.3, -0.2, 0, 0, 1.1, 0.4, 0, 0.7, -0.5, 0}},
        {"1.0", "unlock", "2e-7", {0, -0.05, 0.02, 0.3, 0, 0.6, -0.1, 0, 0, 0, 0}},
        {"0.35", "unlock", "1e-7", {0, 2.0, -1.5, 0, 0.9, 3.0, 0, 0.1, 0, 0, 0}},
        // Below it the run ends with plain passes of every field.
        {"1.0", "unlock", "1e-9", {}},
        {"1.0", "unlock", "1e-12", {0, -0.05, 0.02, 0.3, 0, 0.6, -0.1, 0, 0, 0, 0}},
        {"0.35", "lock", "1e-11", {0, 0.2, 0.1, 0, 0.3, -0.4, 0, 0, 0.2, 0, 0}},
        {"0.35", "unlock", "1e-10", {0, 2.0, -1.5, 0, 0.9, 3.0, 0, 0.1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.td1) + " " + c.mode + " " + c.eps);
        Detector d = one_sample();
        d.mirror("td1", c.td1).mirror("pd1", "0.0").param("eps_rec", c.eps);
        load(d);
        for (int k = 1; k <= 10; ++k) propag::correct_prop(k, c.turn[static_cast<std::size_t>(k)]);
        const std::string out = run(c.mode);
        ASSERT_GT(passes(out), 0) << out;
        const bool sr = mirrors::td1 != 1.0;
        const Network n = solve(init::e0[0], sr);
        // The minimal-residual arms settle within 10 eps_rec. Plain passes stop
        // when one pass changes the recycled field by less than eps_rec; the
        // distance left to the fixed point is then that change over 1 - rho,
        // rho the spectral radius of the pass map (the arm fields are not in
        // the exit test at all).
        const double rho = spectral_radius(sr);
        ASSERT_LT(rho, 1.0);
        const double tol = init::eps_rec * (init::eps_rec > 5e-8 ? 10.0 : 2.0 / (1.0 - rho));
        EXPECT_LT(std::abs(erecc[0] - n.erec), tol * std::abs(n.erec));
        EXPECT_LT(std::abs(enc[0] - n.en), tol * std::abs(n.en));
        EXPECT_LT(std::abs(ewc[0] - n.ew), tol * std::abs(n.ew));
        EXPECT_LT(std::abs(edfc[0] - n.edf), tol * std::abs(n.erec));
        EXPECT_LT(std::abs(propag::esrecc[0] - n.esrec), tol * std::abs(n.erec));
        if (!sr) {
            EXPECT_EQ(propag::esrecc[0], cplx(0));
        }
        Detector::release();
    }
}

// Lossless arms behind a lossless 50/50 splitter, locked, on a detector
// matched to the north arm's mode (the input beam and PR1 of examples/main).
// Equal arms cancel at the dark port. A west end mirror of another curvature
// gives the west arm another mode, and the dark port then carries what the two
// arm returns do not share: the input mode resonant in the north arm comes
// back turned by pi (reflection -i), its part outside the west arm's mode
// comes back from the west arm nearly unturned (the modes of order 2, the
// mismatch, are far off resonance: reflection i exp(i 0.03)), so the dark port
// takes (1/4) |r_res - r_off|^2 (1 - eta), about 1 - eta, of the light on the
// splitter, eta = |<u_north, u_west>|^2 the coupling of the two arm modes
// (Gaussian beam formulas below). This holds while the mismatch is small; at
// eta = 0.87 the recycled light itself leaves the north mode and the leak
// falls below it.
TEST_F(PemlopTest, DarkFringeOfSymmetricArms)
{
    // Arm modes at the input mirror, from the radii and the length (Rayleigh
    // range zr, waist z1 inside the arm from the input mirror).
    auto arm_mode = [](double rin, double rend, double l) {
        const double g1 = 1 - l / rin, g2 = 1 - l / rend, den = g1 + g2 - 2 * g1 * g2;
        return std::pair{l * g2 * (1 - g1) / den, std::sqrt(l * l * g1 * g2 * (1 - g1 * g2) / (den * den))};
    };
    auto coupling = [](std::pair<double, double> a, std::pair<double, double> b) {
        const double dz = a.first - b.first, zr = a.second + b.second;
        return 4 * a.second * b.second / (dz * dz + zr * zr);
    };
    struct Case {
        const char* rayc2;
        const char* td1;
        double lo, hi;  // bounds of the leak over 1 - eta (0: equal arms)
    } cases[] = {{"1700.0", "1.0", 0, 0},
                 {"1700.0", "0.35", 0, 0},
                 {"1690.0", "1.0", 0.99, 1.01},
                 {"1650.0", "1.0", 0.98, 1.0},
                 {"1550.0", "1.0", 0.7, 0.9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rayc2) + " " + c.td1);
        Detector d = moderate();
        d.param("ndimx", "64").param("ndimy", "64").param("eps_rec", "1e-8");
        d.param("w0", "0.00149716").param("posit", "8.586042").mirror("raycprm1", "-19.85");
        for (const char* loss : {"p11c", "p11a", "p21c", "p21a", "p12", "p22", "psc", "psa"}) d.mirror(loss, "0.0");
        d.mirror("rsc", "0.5").mirror("rayc2", c.rayc2).mirror("td1", c.td1).mirror("pd1", "0.0");
        load(d);
        const std::string out = run("lock");
        ASSERT_GT(passes(out), 0);
        const double leak = pw(edfc) / pw(erecc);
        const double eta = coupling(arm_mode(mirrors::rayc11, mirrors::rayc1, init::brasn),
                                    arm_mode(mirrors::rayc21, mirrors::rayc2, init::brasw));
        if (c.hi == 0) {
            EXPECT_LT(leak, 1e-8);
            // Equal arms: the plane-wave recycling gain, the arms reflecting
            // |(r_in - r_end)/(1 - r_in r_end)| (the 5 ppm of the end mirrors
            // the only arm loss), PR2 and PR3 twice per round trip.
            using namespace mirrors;
            const double rarm = std::abs((r11c - r12) / (1 - r11c * r12));
            const double loop = rprm1 * rprm2 * rprm2 * rprm3 * rprm3 * rarm;
            const double gain = tr1 * tr1 / ((1 - loop) * (1 - loop));
            EXPECT_NEAR(pw(erecc) / pw(init::e0) / gain, 1.0, 1e-3) << gain;
        } else {
            EXPECT_GT(leak / (1 - eta), c.lo) << 1 - eta;
            EXPECT_LT(leak / (1 - eta), c.hi) << 1 - eta;
        }
        Detector::release();
    }
}

// The locks find their optima: from the locked kernels, a free run
// reproduces the locked powers and writes no phase; turning kernel 6 off the
// recycling resonance lowers the recycled power, kernel 5 off the dark fringe
// raises the dark power, kernel 1 off the arm resonance lowers the arm power.
TEST_F(PemlopTest, LockedKernelsSitOnTheOptima)
{
    // One sample, slightly unequal arms so that the dark fringe is not
    // trivially black.
    Detector d = one_sample();
    d.mirror("t21", "0.12").param("eps_rec", "1e-13");
    load(d);
    ASSERT_GT(passes(run("lock")), 0);
    const double prec = pw(erecc), pn = pw(enc), pwa = pw(ewc), pdf = pw(edfc);
    release_fields();
    std::array<field, 11> locked;
    for (int i = 1; i <= 10; ++i) locked[static_cast<std::size_t>(i)] = propag::kernel(i);

    const std::string out = run("unlock");
    ASSERT_GT(passes(out), 0);
    EXPECT_NEAR(pw(erecc), prec, 1e-6 * prec);
    EXPECT_NEAR(pw(enc), pn, 1e-6 * pn);
    EXPECT_NEAR(pw(ewc), pwa, 1e-6 * pwa);
    EXPECT_NEAR(pw(edfc), pdf, 1e-6 * prec);
    for (const auto& r : history(res("storyarg")))
        for (std::size_t k = 1; k < r.size(); ++k) EXPECT_EQ(r[k], 0.0);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(propag::kernel(i), locked[static_cast<std::size_t>(i)]) << i;
    release_fields();

    struct Case { int kernel; const field* power; double reference; bool rises; } cases[] = {
        {6, &erecc, prec, false}, {5, &edfc, pdf, true}, {1, &enc, pn, false}};
    for (const Case& c : cases)
        for (double delta : {1e-2, -1e-2}) {
            SCOPED_TRACE(std::to_string(c.kernel) + " " + std::to_string(delta));
            propag::correct_prop(c.kernel, delta);
            run("unlock");
            if (c.rises) EXPECT_GT(pw(*c.power), c.reference * (1 + 1e-3) + 1e-6 * prec);
            else EXPECT_LT(pw(*c.power), c.reference * (1 - 1e-4));
            release_fields();
            propag::correct_prop(c.kernel, -delta);
        }
}

// Which kernels a run turns, by its mode flag: only "lock" (trailing blanks
// dropped) locks, and then exactly kernels 1, 2, 4, 5 and 6 (the dark-fringe
// turn is shared between kernels 4 and 5).
TEST_F(PemlopTest, ModeFlagTurnsTheLockedKernelsOnly)
{
    struct Case { const char* mode; bool locks; } cases[] = {
        {"lock", true}, {"lock   ", true}, {"Lock", false}, {"unlock", false}, {" lock", false}};
    Detector d = one_sample();
    load(d);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.mode + "'");
        Detector::recycled_kernels();
        std::array<field, 11> before;
        for (int k = 1; k <= 10; ++k) before[static_cast<std::size_t>(k)] = propag::kernel(k);
        run(c.mode);
        for (int k = 1; k <= 10; ++k) {
            const bool turned = propag::kernel(k) != before[static_cast<std::size_t>(k)];
            EXPECT_EQ(turned, c.locks && (k == 1 || k == 2 || k == 4 || k == 5 || k == 6)) << k;
        }
        if (!c.locks) {
            EXPECT_EQ(propag::argdf, 0.0);
            EXPECT_EQ(propag::argrec, 0.0);
            EXPECT_EQ(propag::argn, 0.0);
            EXPECT_EQ(propag::argw, 0.0);
        }
        release_fields();
    }
}

// Lossless mirrors and apertures beyond the window: what reaches the beam
// splitter from PR3 leaves it toward PR3, through the dark port or into the
// arms (report record 43 is that balance).
TEST_F(PemlopTest, LosslessEnergyBalance)
{
    for (const char* td1 : {"1.0", "0.35"}) {
        SCOPED_TRACE(td1);
        Detector d = moderate();
        d.param("ndimx", "32").param("ndimy", "32").param("eps_rec", "1e-10").mirror("td1", td1);
        for (const char* loss : {"p11c", "p11a", "p21c", "p21a", "p12", "p22", "psc", "psa", "pr1", "pr2", "pr3",
                                 "tr2", "tr3", "pd1", "pd2", "pd3", "td2", "td3"})
            d.mirror(loss, "0.0");
        d.mirror("t12", "0.05").mirror("rayc2", "1600.0");  // real losses through the ETMs, a real dark port
        for (const char* rad : {"rm11", "rm12", "rm21", "rm22", "rmprm1", "rmprm2", "rmprm3", "rms", "rmsrm1",
                                "rmsrm2", "rmsrm3"})
            d.mirror(rad, "1.0");
        load(d);
        run("lock");
        const auto b = block();
        ASSERT_EQ(b.size(), 45u);
        const std::string& row = b[42];
        ASSERT_EQ(row.rfind("P(erecC)-P(erefC)-P(edfC)-Lx-Ly=", 0), 0u) << row;
        const double balance = real_of(row.substr(32, 13));
        EXPECT_LT(std::abs(balance), 1e-4 * pw(erecc));
        // The balance is not trivial: the ETM transmission and the dark port both carry power.
        EXPECT_GT(pw(propag::entrc), 1e-3 * pw(erecc));
        EXPECT_GT(pw(edfc), 1e-9 * pw(erecc));
        Detector::release();
    }
}

// The lock schedule as the phase history shows it: the phases move until the
// locks have settled and are frozen, while the run, below
// the 5e-8 threshold, finishes with full passes and converges; the frozen
// arms are at their own lock zero (the round trip of each arm field in phase
// with it).
TEST_F(PemlopTest, LockScheduleThroughTheHistory)
{
    Detector d = moderate();
    d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-13");
    load(d);
    const std::string out = run("lock");
    const int n = passes(out);
    ASSERT_GT(n, 300) << out;
    const auto arg = history(res("storyarg"));
    const auto err = history(res("storyerr"));
    ASSERT_EQ(arg.size(), static_cast<std::size_t>(n / 100));
    ASSERT_EQ(err.size(), arg.size());
    for (std::size_t k = 0; k < arg.size(); ++k) {
        ASSERT_EQ(arg[k].size(), 5u);
        EXPECT_EQ(arg[k][0], 100.0 * (k + 1));
    }
    // Every lock has moved its kernel by pass 100; the last steps are tiny
    // (the locks freeze once the recycled field meets eps_rec, here near the end).
    for (std::size_t c = 1; c < 5; ++c) EXPECT_NE(arg[0][c], 0.0) << c;
    for (std::size_t c = 1; c < 5; ++c) EXPECT_NEAR(arg.back()[c], arg[arg.size() - 2][c], 1e-9) << c;
    // Progress lines at every history record; below the threshold the errors
    // fall to convergence (full passes only there).
    EXPECT_NE(out.find(" Iteration= 100 , CAR Recycling Error= "), std::string::npos) << out.substr(0, 200);
    EXPECT_LT(err.back()[1], 5e-8);
    EXPECT_LT(err.back()[2], 1e-9);  // full passes measure the arm errors on every pass
    for (int k : {1, 2}) {
        const field& e = k == 1 ? enc : ewc;
        EXPECT_LT(std::abs(std::arg(hilbert::hprod(propag::roundtrip(k, e), e))), 1e-9) << k;
    }
}

// A run whose locks cannot settle before its pass limit: kernels 1, 2, 5 and
// 6 turned off their lock points, the limit at pass 6, so that the one lock
// step (pass 4) takes out the detunings, far more than the tolerances. The
// terminal names each unsettled lock with its last error and tolerance, the
// carrier block of the report says it under its title, after the line of the
// pass limit, one line a lock in the terminal's order, and the errors go to the record of the unconverged
// points that a scan lists at its end, after the recycling error. The
// dark-fringe lock is among them. A run that settles has no such line.
TEST_F(PemlopTest, LocksNotSettledAtThePassLimitAreNamedEverywhere)
{
    const std::string title = " *************** CARRIER ***************";
    // The lines of the report between the carrier's title and the blank record after it.
    auto under_title = [&title] {
        std::vector<std::string> v;
        const auto l = testenv::read_lines(init::results_path());
        std::size_t k = 0;
        while (k < l.size() && l[k] != title) ++k;
        EXPECT_LT(k, l.size());
        for (++k; k < l.size() && l[k] != "  "; ++k) v.push_back(l[k]);
        return v;
    };
    for (bool sr : {false, true}) {
        SCOPED_TRACE(sr ? "signal recycling" : "no signal recycling");
        Detector d = one_sample();
        if (!sr) d.mirror("td1", "1.0").mirror("pd1", "0.0");
        load(d, sr);
        for (const auto& [k, turn] : {std::pair{1, 0.05}, {2, -0.04}, {5, 0.3}, {6, 0.2}})
            propag::correct_prop(k, turn);
        propag::unconverged.clear();
        ::testing::internal::CaptureStdout();
        propag::pemlop(init::e0, "lock", 6);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_GE(propag::unconverged.size(), 2u) << out;
        EXPECT_EQ(propag::unconverged[0].what, "carrier recycling error");
        bool dark = false;
        std::vector<std::string> expect = unsettled::lines_named(out, 1, dark);
        EXPECT_TRUE(dark) << out;
        expect.insert(expect.begin(), unsettled::stop_line(6, 0, 1, true));
        EXPECT_EQ(under_title(), expect);
        release_fields();
        Detector::release();
    }
    // Settled: nothing between the title and its blank record.
    load(one_sample());
    propag::unconverged.clear();
    run("lock");
    EXPECT_TRUE(propag::unconverged.empty());
    EXPECT_TRUE(under_title().empty());
}

// The report block, byte for byte (records 17 and 27, built on the arm
// estimates, to the convergence accuracy).
TEST_F(PemlopTest, ReportBlockByteExact)
{
    Detector d = moderate();
    d.param("ndimx", "16").param("ndimy", "16").param("eps_rec", "1e-11");
    load(d);
    std::array<field, 11> kernels0;
    for (int k = 1; k <= 10; ++k) kernels0[k] = propag::kernel(k);
    const std::string out = run("lock");
    const int it = passes(out);
    ASSERT_GT(it, 0);
    using namespace propag;
    using mirrors::r11c, mirrors::r12, mirrors::r21c, mirrors::r22;
    const auto e6 = [](double v) { return textio::ES(v, 13, 6); };
    const auto e9 = [](double v) { return textio::ES(v, 16, 9); };
    field e0tr = init::e0;
    for (std::size_t q = 0; q < e0tr.size(); ++q) e0tr[q] = mirrors::prm1.tmap[q] * init::e0[q];
    const double p1 = pw(etr1c), pn = pw(enc), pnr = pw(enrefc), pnt = pw(entrc);
    const double p2 = pw(etr2c), pwc = pw(ewc), pwr = pw(ewrefc), pwt = pw(ewtrc);
    const double prec = pw(erecc), pref = pw(erefc), pdf = pw(edfc), pin = pw(init::e0), prr = pw(errecc);
    const double pomc = utilities::omc(edfc, init::distomc, init::womc, init::tetomc, init::phiomc, init::txomc,
                                       init::tyomc);
    const auto b = block();
    ASSERT_EQ(b.size(), 45u);
    const std::vector<std::string> expect = {
        "  ", "  ", "  ",
        " ***************************************",
        " *************** RESULTS ***************",
        " ***************************************",
        "  ",
        " *************** CARRIER ***************",
        "  ",
        " ***** X arm *****",
        "Power of the beam before input mirror  P(etr1C)=" + e6(p1) + "W",
        "Intracavity beam power  P(eXC)=" + e6(pn) + "W",
        "Power enhancement Qx=" + e6(pn / p1),
        "Reflected beam power  P(eXrefC)=" + e9(pnr) + "W",
        "Power of the beam transmitted by end mirror  P(eXtrC)=" + e6(pnt) + "W",
        "Losses Lx=(P(etr1C)-P(eXrefC)))=" + e6(p1 - pnr) + "W",
        b[16],
        "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=" + e6((p1 - (pnr + pnt)) / pn),
        "  ",
        " ***** Y arm *****",
        "Power of the beam before input mirror  P(etr2C)=" + e6(p2) + "W",
        "Intracavity beam power  P(eYC)=" + e6(pwc) + "W",
        "Power enhancement Qy=" + e6(pwc / p2),
        "Reflected beam power  P(eYrefC)=" + e9(pwr) + "W",
        "Power of the beam transmitted by end mirror  P(eYtrC)=" + e6(pwt) + "W",
        "Losses Ly=(P(etr2C)-P(eYrefC))=" + e6(p2 - pwr) + "W",
        b[26],
        "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=" + e6((p2 - (pwr + pwt)) / pwc),
        "  ",
        "Dark fringe power  P(edfC)=" + e6(pdf) + "W",
        "Contrast defect  2P(edfC)/P(erecC)=" + e6(2 * pdf / prec),
        "Dark fringe power(after OMC)=" + e6(pomc) + "W",
        "Contrast defect(after OMC)=" + e6(2 * pomc / prec),
        "Power of the beam reflected to the recycling mirror  P(erefC)=" + e6(pref) + "W",
        "Recycled beam power  P(erecC)=" + e6(prec) + "W",
        "Recycling gain  P(erecC)/P(ein)=" + e6(prec / pin),
        "1-Coupling(erecC,e0tr)=" + e6(1 - hilbert::coupl(erecc, e0tr)),
        "Power of the beam reflected to the laser  P(eRrecC)=" + e6(prr) + "W",
        "Michelson reflectivity P(erefC)/P(erecC)=" + e6(pref / prec),
        "Interferometer reflectivity P(eRrecC)/P(ein)=" + e6(prr / pin),
        "  ",
        " Energy losses",
        "P(erecC)-P(erefC)-P(edfC)-Lx-Ly=" + e6(prec - pref - pdf - p1 + pnr - p2 + pwr) + "W",
        " Number of iteration= " + std::to_string(it),
        "  ",
    };
    for (std::size_t k = 0; k < expect.size(); ++k) EXPECT_EQ(b[k], expect[k]) << "record " << k + 1;

    // Round-trip losses (records 17 and 27): those of the arm estimates the
    // model applies its round trips to, not of the intracavity fields, the
    // mirror reflections left out as ((P * rin^2) * rend^2). The estimates
    // are work fields of the model: the same run again through the model's
    // stages, which keeps them, gives the same block.
    std::array<field, 11> k0;
    for (int k = 1; k <= 10; ++k) k0[k] = kernels0[k];
    release_fields();
    for (int k = 1; k <= 10; ++k) propag::kernel(k) = k0[k];
    propag::fulldet::BandState s;
    const std::string again = run_stages("lock", s);
    EXPECT_EQ(passes(again), it);
    EXPECT_EQ(block(), b);
    check_roundtrip_losses(b, s);
    // The terminal: the completion line and an empty record.
    EXPECT_NE(out.find(" Number of iterations for the convergence of the Carrier= " + std::to_string(it) + "\n\n"),
              std::string::npos);
}

// A run stopped early, where the arm estimates and the intracavity fields
// still differ: records 17 and 27 are the losses of the estimates.
TEST_F(PemlopTest, RoundTripLossRecordsAreThoseOfTheArmEstimates)
{
    Detector d = moderate();
    d.param("ndimx", "16").param("ndimy", "16").param("eps_rec", "1e-3");
    load(d);
    propag::fulldet::BandState s;
    run_stages("unlock", s);
    const auto b = block();
    ASSERT_EQ(b.size(), 45u);
    check_roundtrip_losses(b, s);
    EXPECT_GT(std::abs(loss(1, enc) - loss(1, s.en)), 1e-5 * std::abs(loss(1, s.en)));
    EXPECT_GT(std::abs(loss(2, ewc) - loss(2, s.ew)), 1e-5 * std::abs(loss(2, s.ew)));
}

// The row formats the report uses, on the values that test them: zero, a
// negative value (no leading blank) and an exponent beyond 99.
TEST_F(PemlopTest, ReportValueFormats)
{
    struct Case { double v; int w, d; const char* text; } cases[] = {
        {0.0, 13, 6, "L= 0.000000E+00W"},
        {-2.5e-5, 13, 6, "L=-2.500000E-05W"},
        {3e-120, 13, 6, "L= 3.000000-120W"},
        {0.5, 16, 9, "L= 5.000000000E-01W"},
    };
    for (const Case& c : cases) EXPECT_EQ(textio::value_row("L=", c.v, "W", c.w, c.d).str(), c.text);
}

// The twelve field files, written in every run: "erecC" reads back to the
// recycled field sample by sample; without signal recycling "esrecC" is zero.
TEST_F(PemlopTest, FieldFilesReadBack)
{
    Detector d = moderate();
    d.param("ndimx", "16").param("ndimy", "16").param("eps_rec", "1e-8").mirror("td1", "1.0").mirror("pd1", "0.0");
    load(d, false);
    run("lock");
    for (const char* f : {"erecC", "esrecC", "edfC", "etr1C", "etr2C", "eRrecC", "eXC", "eYC", "eXtrC", "eYtrC",
                          "eXrefC", "eYrefC"})
        EXPECT_TRUE(std::filesystem::exists(res(f))) << f;
    EXPECT_FALSE(std::filesystem::exists(res("erefC")));

    // Header (N1,0) ... then "re im" per sample, x outer, on the closed grid.
    auto read_field = [&](const char* name) {
        const auto l = testenv::read_lines(res(name));
        const int nx = init::ndimx, ny = init::ndimy;
        EXPECT_EQ(l.size(), 6u + static_cast<std::size_t>((nx + 1) * (ny + 1)));
        field f = hilbert::newfield();
        std::size_t r = 6;
        for (int i = 1; i <= nx + 1; ++i)
            for (int j = 1; j <= ny + 1; ++j, ++r) {
                const auto v = items(l.at(r));
                const cplx z(real_of(v.at(0)), real_of(v.at(1)));
                if (i <= nx && j <= ny) f[hilbert::idx(i, j)] = z;
                else EXPECT_EQ(z, f[hilbert::idx(i <= nx ? i : 1, j <= ny ? j : 1)]);
            }
        return f;
    };
    EXPECT_EQ(read_field("erecC"), erecc);
    EXPECT_EQ(read_field("eYrefC"), propag::ewrefc);
    const field s = read_field("esrecC");
    for (const cplx& z : s) EXPECT_EQ(z, cplx(0));
    EXPECT_GT(pw(erecc), 0);
}

// Without signal recycling kernels 8..10 are never used, so they need not be
// built; with it every kernel must be, and a missing one stops the run before
// anything is allocated.
TEST_F(PemlopTest, KernelsTheRunNeeds)
{
    Detector d = one_sample();
    d.mirror("td1", "1.0").mirror("pd1", "0.0");
    load(d, false);
    EXPECT_GT(passes(run("lock")), 0);
    EXPECT_TRUE(std::isfinite(pw(erecc)));
    release_fields();
    Detector::release();

    Detector s = one_sample();
    load(s, false);
    try {
        run("lock");
        ADD_FAILURE() << "no stop for kernel 8";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(std::string(e.what()).find("prop_s1"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(propag::allocated_results().empty());
}

// Pass-limit edge cases: eps_rec above 1 ends the loop after pass 1 (its
// start error 1 already below), with the fields the iteration never formed
// at zero; eps_rec 0 never converges and ends after pass 10000.
TEST_F(PemlopTest, LoopBoundaries)
{
    load(one_sample());
    init::eps_rec = 2.0;  // met by any finite change (refused in a parameter file)
    const std::string out = run("unlock");
    EXPECT_EQ(passes(out), 1);
    EXPECT_EQ(block()[43], " Number of iteration= 1");
    EXPECT_EQ(erecc[0], cplx(0));
    EXPECT_NE(enc[0], cplx(0));
    release_fields();
    // A locked run ends only with its locks frozen: at a lock pass (every
    // fourth), once every lock has settled.
    Detector::recycled_kernels();
    const int locked = passes(run("lock"));
    EXPECT_GE(locked, 4);
    EXPECT_EQ(locked % 4, 0) << locked;
    EXPECT_NE(erecc[0], cplx(0));
    release_fields();

    init::eps_rec = 0;
    propag::unconverged.clear();
    const std::string never = run("unlock");
    EXPECT_EQ(passes(never), -1);
    EXPECT_NE(never.find(" No convergence. Recycling Error= "), std::string::npos) << never.substr(never.size() - 300);
    // The driver is handed the recycling error the line gives, against 0.
    ASSERT_EQ(propag::unconverged.size(), 1u);
    EXPECT_EQ(propag::unconverged[0].what, "carrier recycling error");
    EXPECT_EQ(propag::unconverged[0].threshold, 0.0);
    EXPECT_NE(never.find(" No convergence. Recycling Error= " + textio::free_real(propag::unconverged[0].error) + " "),
              std::string::npos);
    // The report says it under its title, with the same error; the pass
    // count comes one line further down.
    EXPECT_EQ(block()[7], " *************** CARRIER ***************");
    EXPECT_EQ(block()[8], unsettled::stop_line(10000, 0, 1, false));
    EXPECT_EQ(block()[44], " Number of iteration= 10000");
    EXPECT_EQ(history(res("storyerr")).size(), 100u);
}

// A missing results file ends the run with status 2 after the iteration,
// the history written.
TEST_F(PemlopTest, MissingResultsFile)
{
    load(one_sample());
    std::filesystem::remove(init::results_path());
    try {
        run("lock");
        ADD_FAILURE() << "no stop for a missing results file";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find("results.out"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(init::results_path()));
    EXPECT_FALSE(testenv::read_lines(res("storyerr")).empty());
}

// Degenerate detectors where a report value divides by zero: the run ends
// normally, the value is written as the division gives it and the terminal
// names every such value. No light at all could never converge (its
// recycling error is 0/0): the first pass that measures it stops the run,
// saying that no light enters, before any report.
TEST_F(PemlopTest, ZeroDenominatorsAreNamed)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> mirrors;
        bool no_light;
        std::vector<std::string> named;
    } cases[] = {
        {"no X-arm transmission", {{"t11", "0.0"}}, false,
         {"Losses during a round trip (mirror losses not included)=",
          "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))="}},
        {"transparent Y end mirror", {{"t22", "1.0"}, {"p22", "0.0"}}, false,
         {"Losses during a round trip (mirror losses not included)="}},
        {"no input beam", {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Detector d = one_sample();
        for (const auto& [k, v] : c.mirrors) d.mirror(k, v);
        load(d);
        field zero = hilbert::newfield();
        if (c.no_light) {
            const auto before = testenv::read_lines(init::results_path());
            try {
                run("lock", &zero);
                ADD_FAILURE() << "a dark detector went through";
            } catch (const textio::RunError& e) {
                EXPECT_EQ(e.status, 1);
                EXPECT_EQ(std::string(e.what()).rfind(" Main, carrier: no light enters the recycled field (its power "
                                                      "stays 0 at pass 2)", 0), 0u) << e.what();
            }
            EXPECT_EQ(testenv::read_lines(init::results_path()), before);
            Detector::release();
            continue;
        }
        const std::string out = run("lock");
        for (const std::string& label : c.named)
            EXPECT_NE(out.find(" warning: zero denominator in the report value " + label), std::string::npos)
                << out.substr(out.size() > 600 ? out.size() - 600 : 0);
        EXPECT_GT(passes(out), 0);
        EXPECT_GT(pw(erecc), 0);
        EXPECT_EQ(block().size(), 45u);
        Detector::release();
    }
}
