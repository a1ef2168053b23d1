// The full detector with audio sidebands: the converged carrier at the
// hand-over against a direct solve of the scalar network of a one-sample grid,
// the minimal-residual arm step, the paths a detector without signal
// recycling must not use, repeatability, the history records and the
// hand-over threshold; the locks, the joint passes, the strains, the report
// and its field files; and the passes of a detector lopsided in x and y
// against the plain sequence of the model's steps.
#include "sidebands/pemlop_as.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <numbers>
#include <random>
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
#include "beams/modes.hpp"
#include "mirrors/omc.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"
#include "beams/tilt.hpp"

namespace {

using operators::asdetector::End;
using operators::asdetector::Model;
using operators::asdetector::Wf;
using testenv::Detector;

const double nan_v = std::numeric_limits<double>::quiet_NaN();

void set_phase(int k, double ph) { propag::setprop(k, field{std::polar(1.0, ph)}); }
cplx K(int k) { return propag::kernel(k)[0]; }

// ---------------------------------------------------------------------------
// The scalar network of a one-sample grid (every flip is the identity there),
// written from the optical layout: u = (erec, esrec, en, ew).
// ---------------------------------------------------------------------------

using C4 = std::array<cplx, 4>;

struct Net {
    C4 u;        // the fields a pass starts from
    cplx edf;    // the dark port they give
};

C4 pass(const C4& u, cplx ein, bool sr, cplx* edf = nullptr)
{
    using namespace mirrors;
    const cplx to_bs = K(3) * prm3.rmapc[0] * K(7) * prm2.rmapa[0] * K(6);
    const cplx sr_to_bs = sr ? K(10) * srm3.rmapc[0] * K(9) * srm2.rmapa[0] * K(8) : cplx(0);
    const cplx ebs = to_bs * u[0], esbs = sr_to_bs * u[1];
    const cplx etr1 = K(4) * (split.tmapn[0] * ebs + split.rmapa[0] * esbs);
    const cplx etr2 = K(5) * (split.rmapc[0] * ebs + split.tmapw[0] * esbs);
    const cplx halfn = K(1) * m12.rmapa[0] * K(1), halfw = K(2) * m22.rmapa[0] * K(2);
    const cplx en = m11.tmap[0] * etr1 + m11.rmapc[0] * halfn * u[2];
    const cplx ew = m21.tmap[0] * etr2 + m21.rmapc[0] * halfw * u[3];
    const cplx nref = m11.tmap[0] * halfn * u[2] + m11.rmapa[0] * etr1;
    const cplx wref = m21.tmap[0] * halfw * u[3] + m21.rmapa[0] * etr2;
    const cplx dark = split.rmapa[0] * K(4) * nref - split.tmapw[0] * K(5) * wref;
    const cplx back = split.tmapn[0] * K(4) * nref - split.rmapc[0] * K(5) * wref;
    const cplx esr1 = sr ? K(8) * srm2.rmapa[0] * K(9) * srm3.rmapc[0] * K(10) * dark : cplx(0);
    if (edf) *edf = sr ? srm1.tmap[0] * esr1 : dark;
    const cplx erec = prm1.tmap[0] * ein + prm1.rmapc[0] * K(6) * prm2.rmapa[0] * K(7) * prm3.rmapc[0] * K(3) * back;
    return {erec, sr ? srm1.rmapc[0] * esr1 : cplx(0), en, ew};
}

// The fixed point u = pass(u), solved as (I - M) u = c by Gaussian elimination.
Net solve(cplx ein, bool sr)
{
    std::array<C4, 4> a{};
    const C4 c = pass({}, ein, sr);
    for (int j = 0; j < 4; ++j) {
        C4 e{};
        e[static_cast<std::size_t>(j)] = 1;
        const C4 col = pass(e, 0, sr);
        for (int i = 0; i < 4; ++i) a[i][j] = (i == j ? 1.0 : 0.0) - col[static_cast<std::size_t>(i)];
    }
    const C4 x = linsolve::solve(a, c);
    Net n{x, 0};
    pass(x, ein, sr, &n.edf);
    return n;
}

// ---------------------------------------------------------------------------

class PemlopAs : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    static Detector moderate()
    {
        Detector d;
        d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1");
        return d;
    }
    static void load(Detector d, int grid, bool sr)
    {
        d.param("ndimx", std::to_string(grid)).param("ndimy", std::to_string(grid));
        if (!sr) d.mirror("td1", "1.0").mirror("pd1", "0.0");
        else d.mirror("td1", "0.35").mirror("pd1", "0.0");
        d.load();
        d.recycling_beam();
        Detector::recycled_kernels(sr);
    }
    // One-sample detector with both arms on resonance and the recycling
    // cavity tuned (kernel 6) to the largest recycled power of the direct solve.
    static void tune_one_sample(bool sr)
    {
        using namespace mirrors;
        for (int k = 3; k <= (sr ? 10 : 7); ++k) set_phase(k, 0.0);
        set_phase(1, -std::arg(m11.rmapc[0] * m12.rmapa[0]) / 2);
        set_phase(2, -std::arg(m21.rmapc[0] * m22.rmapa[0]) / 2);
        double best = -1, bestph = 0;
        for (int s = 0; s < 3600; ++s) {
            const double ph = s * std::numbers::pi / 3600;
            set_phase(6, ph);
            const double p = std::norm(solve(init::e0[0], sr).u[0]);
            if (p > best) best = p, bestph = ph;
        }
        set_phase(6, bestph);
    }
    static std::string capture_run(Model& m)
    {
        ::testing::internal::CaptureStdout();
        try {
            m.run();
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    static void fresh_results()
    {
        propag::releaseset(propag::rescomp::c);
        propag::argn = propag::argw = propag::argdf = propag::argrec = 0;
    }

    testenv::ScratchDir dir;
};

double relgap(cplx got, cplx want, double scale) { return std::abs(got - want) / scale; }

TEST_F(PemlopAs, ResonantArmsAndRecyclingAtTheHandOver)
{
    // Recycling gain about 10: the hand-over error of 5e-8 per pass leaves
    // the recycled field within a few 1e-7 of its fixed point.
    load(moderate().mirror("tr1", "0.3"), 1, false);
    tune_one_sample(false);
    const Net want = solve(init::e0[0], false);
    Model m(init::e0, "unlock");
    m.stop_at_handover = true;
    capture_run(m);
    ASSERT_EQ(m.end(), End::joint);
    EXPECT_LE(m.recerr(), operators::asdetector::handover_threshold);

    using mirrors::r11c;
    using mirrors::r12;
    using mirrors::t11;
    const double arm_gain = t11 * t11 / ((1 - r11c * r12) * (1 - r11c * r12));
    const double pn = hilbert::power(m.as(Wf::n_new).comp(1)) / hilbert::power(m.as(Wf::tr1).comp(1));
    EXPECT_NEAR(pn / arm_gain, 1.0, 1e-6) << arm_gain;
    const double prec = hilbert::power(m.as(Wf::rec_new).comp(1)) / hilbert::power(init::e0);
    const double want_rec = std::norm(want.u[0]) / std::norm(init::e0[0]);
    EXPECT_GT(want_rec, 2.0);
    EXPECT_NEAR(prec / want_rec, 1.0, 1e-6) << want_rec;
    // The hand-over follows an even pass and builds the sideband kernels.
    EXPECT_EQ(m.it % 2, 1);
    EXPECT_NE(propag::kernels[31][0], cplx(0, 0));
}

TEST_F(PemlopAs, ConvergedCarrierEqualsTheDirectSolveAtAnyTuning)
{
    std::mt19937 g(5);
    std::uniform_real_distribution<double> ph(-std::numbers::pi, std::numbers::pi);
    for (bool sr : {false, true})
        for (int rep = 0; rep < 3; ++rep) {
            SCOPED_TRACE(std::string(sr ? "SR " : "no SR ") + std::to_string(rep));
            load(moderate(), 1, sr);
            for (int k = 1; k <= (sr ? 10 : 7); ++k) set_phase(k, ph(g));
            const Net want = solve(init::e0[0], sr);
            {
                Model m(init::e0, "unlock");
                m.stop_at_handover = true;
                capture_run(m);
                ASSERT_EQ(m.end(), End::joint);
                const double scale = std::abs(want.u[0]);
                EXPECT_LT(relgap(m.as(Wf::rec_new).comp(1)[0], want.u[0], scale), 1e-6);
                EXPECT_LT(relgap(m.as(Wf::srec_new).comp(1)[0], want.u[1], scale), 1e-6);
                EXPECT_LT(relgap(m.as(Wf::north).comp(1)[0], want.u[2], std::abs(want.u[2])), 1e-6);
                EXPECT_LT(relgap(m.as(Wf::west).comp(1)[0], want.u[3], std::abs(want.u[3])), 1e-6);
                EXPECT_LT(relgap(m.as(Wf::df).comp(1)[0], want.edf, scale), 1e-6);
            }
            Detector::release();
        }
}

// Residual of the arm fixed point E = T + RT(E), written out with the toolkit.
double residual(const field& x, const field& T)
{
    using namespace mirrors;
    field h = hilbert::hflip(propag::diffract(1, x));
    for (std::size_t q = 0; q < h.size(); ++q) h[q] = 0;
    field a = propag::diffract(1, x);
    for (std::size_t q = 0; q < a.size(); ++q) a[q] *= m12.rmapa[q];
    a = propag::diffract(1, hilbert::hflip(a));
    for (std::size_t q = 0; q < a.size(); ++q) a[q] *= m11.rmapc[q];
    a = hilbert::hflip(a);
    for (std::size_t q = 0; q < a.size(); ++q) h[q] = x[q] - T[q] - a[q];
    return std::sqrt(hilbert::power(h));
}

TEST_F(PemlopAs, MinimalResidualStepNeverRaisesTheResidual)
{
    load(Detector().mirror("t11", "0.05").mirror("rayc1", "1600.0"), 16, false);
    Model m(init::e0, "unlock");
    ::testing::internal::CaptureStdout();
    int steps = 0;
    for (int p = 0; p < 60 && m.end() == End::running; ++p) {
        if (m.it % 2 == 1) {
            const field E = m.car.en;
            if (!m.step()) break;
            const field& T = m.car.armn.T;
            const field& G = m.as(Wf::n_new).comp(1);
            const double rE = residual(E, T), rG = residual(G, T), rX = residual(m.car.en, T);
            EXPECT_LE(rX, std::min(rE, rG) * (1 + 1e-9) + 1e-12 * std::sqrt(hilbert::power(T))) << m.it;
            ++steps;
        } else {
            m.step();
        }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_GE(steps, 10);
}

TEST_F(PemlopAs, WithoutSignalRecyclingItsPathsAreNeverUsed)
{
    // Carrier passes only (to the hand-over), then joint passes too.
    for (bool joint : {false, true}) {
        SCOPED_TRACE(joint ? "joint passes" : "carrier passes");
        load(moderate(), 16, false);
        field bad(hilbert::gridsize(), cplx(nan_v, nan_v));
        for (int k = 8; k <= 10; ++k) propag::setprop(k, bad);
        for (mirrors::mirtype* r : {&mirrors::srm1, &mirrors::srm2, &mirrors::srm3})
            r->tmap = r->rmapa = r->rmapc = bad;
        {
            Model m(init::e0, "unlock");
            m.stop_at_handover = !joint;
            ::testing::internal::CaptureStdout();
            for (int p = 0; p < (joint ? 600 : 300) && m.step(); ++p) {
            }
            ::testing::internal::GetCapturedStdout();
            if (joint) {
                EXPECT_GT(operators::power_as(2, m.as(Wf::df)), 0.0);
            }
            EXPECT_TRUE(std::isfinite(m.recerr()));
            EXPECT_TRUE(std::isfinite(m.car.errn) && std::isfinite(m.car.errw));
            for (int w = 0; w < operators::asdetector::nwf; ++w) {
                const operators::asref f = m.as(static_cast<Wf>(w));
                for (const cplx& z : f.comp(1)) ASSERT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag())) << w;
                for (int k = 2; k <= 3; ++k)
                    for (const cplx& z : f.comp(k)) {
                        if (joint) {
                            ASSERT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag())) << w;
                        } else {
                            ASSERT_EQ(z, cplx(0, 0)) << w;  // carrier passes only
                        }
                    }
            }
            for (const cplx& z : m.omc_ref().comp(1)) ASSERT_TRUE(std::isfinite(std::abs(z)));
        }
        Detector::release();
    }
}

TEST_F(PemlopAs, SecondIdenticalCallGivesIdenticalFields)
{
    load(moderate(), 8, true);
    std::array<field, 11> k0;
    for (int k = 1; k <= 10; ++k) k0[k] = propag::kernel(k);
    std::vector<field> first;
    std::vector<double> errs;
    for (int run = 0; run < 2; ++run) {
        std::vector<field> now;
        {
            Model m(init::e0, "unlock");
            ::testing::internal::CaptureStdout();
            for (int p = 0; p < 260 && m.step(); ++p) {
            }
            ::testing::internal::GetCapturedStdout();
            for (int w = 0; w < operators::asdetector::nwf; ++w) now.push_back(m.as(static_cast<Wf>(w)).comp(1));
            const std::vector<double> e{m.recerr(), m.car.errn, m.car.errw, static_cast<double>(m.it)};
            if (run == 0) errs = e;
            else EXPECT_EQ(e, errs);
        }
        EXPECT_FALSE(propag::propallocated(11));
        if (run == 0) first = now;
        else
            for (std::size_t w = 0; w < now.size(); ++w)
                EXPECT_EQ(std::memcmp(now[w].data(), first[w].data(), now[w].size() * sizeof(cplx)), 0) << w;
        fresh_results();
    }
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(propag::kernel(k), k0[k]) << k;
}

std::vector<std::string> items(const std::string& l)
{
    std::istringstream s(l);
    std::vector<std::string> v;
    for (std::string t; s >> t;) v.push_back(t);
    return v;
}

TEST_F(PemlopAs, HistoryRecordsOfPassHundred)
{
    load(Detector(), 1, false);  // the example's finesse: a slow recycling cavity
    tune_one_sample(false);
    Model m(init::e0, "unlock");
    ::testing::internal::CaptureStdout();
    while (m.it < 100 && m.step()) {
    }
    const double errn99 = m.car.errn, errw99 = m.car.errw;
    m.step();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(m.end(), End::running) << "hand-over before pass 100: " << m.it;
    m.flush_history();
    using textio::Rec;
    const double recerr100 = m.recerr();
    const auto pow = testenv::read_lines(dir.results() + "/storypow");
    const auto arg = testenv::read_lines(dir.results() + "/storyarg");
    const auto err = testenv::read_lines(dir.results() + "/storyerr");
    ASSERT_EQ(pow.size(), 1u);
    ASSERT_EQ(arg.size(), 1u);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(arg[0], " 100 0. 0. 0. 0.");
    EXPECT_EQ(err[0], (Rec() << 100 << recerr100 << errn99 << errw99).str());
    const auto p = items(pow[0]);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], "100");
    // Arm powers over input powers near the resonant arm gain.
    const double gain = mirrors::t11 * mirrors::t11 / std::pow(1 - mirrors::r11c * mirrors::r12, 2);
    double v = 0;
    ASSERT_TRUE(textio::parse_real(p[2], v));
    EXPECT_NEAR(v / gain, 1.0, 1e-2);
    ASSERT_TRUE(textio::parse_real(p[3], v));
    EXPECT_NEAR(v / gain, 1.0, 1e-2);
    EXPECT_NE(out.find((Rec() << "Iteration=" << 100 << ", CAR Recycling Error=" << recerr100).str() + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Iteration= 98"), std::string::npos);
}

TEST_F(PemlopAs, HandOverThresholdIsTheSinglePrecisionValue)
{
    using operators::asdetector::next_pass;
    using operators::asdetector::Pass;
    const double thr = 5.000000058430487e-08;
    EXPECT_EQ(operators::asdetector::handover_threshold, thr);
    EXPECT_EQ(next_pass(thr), Pass::joint);
    EXPECT_EQ(next_pass(5e-8), Pass::joint);
    EXPECT_EQ(next_pass(std::nextafter(thr, 1.0)), Pass::carrier);
    EXPECT_EQ(next_pass(nan_v), Pass::joint);

    // Through the loop: an error of exactly the threshold after pass 1 hands
    // over at pass 2 without running it as a carrier pass.
    load(moderate(), 1, false);
    tune_one_sample(false);
    for (double e : {thr, std::nextafter(thr, 1.0)}) {
        Model m(init::e0, "unlock");
        m.stop_at_handover = true;
        ASSERT_TRUE(m.step());
        m.car.recerr = e;
        const bool more = m.step();
        EXPECT_EQ(more, e != thr);
        EXPECT_EQ(m.it, e == thr ? 2 : 3);
        EXPECT_EQ(m.end(), e == thr ? End::joint : End::running);
        fresh_results();
    }
}

// ---------------------------------------------------------------------------
// Lock schedule and DC offset
// ---------------------------------------------------------------------------

class PemlopAsLock : public PemlopAs {
protected:
    static void detuned()
    {
        load(Detector(), 1, false);
        init::nug = 0;
        tune_one_sample(false);
        set_phase(1, std::arg(K(1)) + 0.03);
        set_phase(2, std::arg(K(2)) - 0.02);
        set_phase(5, std::arg(K(5)) + 0.05);
        set_phase(6, std::arg(K(6)) + 0.02);
    }
    // Runs the model to the hand-over; returns the dark-port carrier power.
    static double to_handover(const std::string& mode, int* it = nullptr, double* armphase = nullptr)
    {
        Model m(init::e0, mode);
        m.stop_at_handover = true;
        capture_run(m);
        EXPECT_EQ(m.end(), End::joint);
        if (it) *it = m.it;
        if (armphase) {
            const double a1 = std::arg(hilbert::hprod(propag::roundtrip(1, m.car.en), m.car.en));
            const double a2 = std::arg(hilbert::hprod(propag::roundtrip(2, m.car.ew), m.car.ew));
            *armphase = std::max(std::abs(a1), std::abs(a2));
        }
        const double p = hilbert::power(m.as(Wf::df).comp(1));
        propag::releaseset(propag::rescomp::c);  // the lock phases stay for inspection
        return p;
    }
};

TEST_F(PemlopAsLock, LockedArmsResonateAndTheDarkPortIsAtItsMinimum)
{
    detuned();
    int it = 0;
    double armphase = 1;
    to_handover("lock", &it, &armphase);
    ASSERT_GT(it, 4) << "the carrier handed over before its first lock step";
    const double linewidth = 1 - mirrors::r11c * mirrors::r12;
    EXPECT_LT(armphase, 1e-2 * linewidth) << linewidth;
    EXPECT_NE(propag::argdf, 0.0);
    EXPECT_NE(propag::argrec, 0.0);

    // The locked kernels run again without locks, and with kernel 5 turned
    // either way: the dark fringe is a minimum of the dark-port power.
    const field k5 = propag::kernel(5);
    const double p0 = to_handover("unlock");
    for (double d : {-1e-3, 1e-3}) {
        propag::setprop(5, k5);
        propag::correct_prop(5, d);
        const double p = to_handover("unlock");
        EXPECT_GT(p, p0 * (1 + 1e-6) + 1e-15 * hilbert::power(init::e0)) << d;
    }
}

TEST_F(PemlopAsLock, OnlyTheExactFlagLocks)
{
    const struct {
        const char* mode;
        bool locks;
    } cases[] = {{"lock", true}, {"lock    ", true}, {"unlock", false}, {"Lock", false}, {" lock", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.mode + "'");
        detuned();
        std::array<field, 8> k0;
        for (int k = 1; k <= 7; ++k) k0[k] = propag::kernel(k);
        int it = 0;
        to_handover(c.mode, &it);
        ASSERT_GT(it, 4);
        for (int k = 1; k <= 7; ++k) {
            const bool turned = k == 1 || k == 2 || k == 4 || k == 5 || k == 6;
            EXPECT_EQ(propag::kernel(k) == k0[k], !(c.locks && turned)) << k;
        }
        if (!c.locks) {
            EXPECT_EQ(propag::argn, 0.0);
            EXPECT_EQ(propag::argw, 0.0);
            EXPECT_EQ(propag::argdf, 0.0);
            EXPECT_EQ(propag::argrec, 0.0);
        }
        Detector::release();
    }
}

TEST_F(PemlopAsLock, DcOffsetTable)
{
    load(Detector(), 1, false);
    using operators::asdetector::dc_offset;
    EXPECT_EQ(dc_offset(), 1e-6);
    mirrors::td1 = 0.35;
    EXPECT_EQ(dc_offset(), 1e-5);
    for (std::string* name : {&mirrors::ndefich12, &mirrors::ndefich22, &mirrors::ndefichc11, &mirrors::ndefichc21,
                              &mirrors::ndefichcrec, &mirrors::ndefichcsplit, &mirrors::ndefichcsrec})
        for (double td1 : {1.0, 0.35}) {
            const std::string keep = *name;
            *name = "./CARTES/map";
            mirrors::td1 = td1;
            EXPECT_EQ(dc_offset(), 2e-5);
            *name = keep;
        }
    mirrors::td1 = 1.0;
    EXPECT_EQ(dc_offset(), 1e-6);
}

TEST_F(PemlopAsLock, SignalFrequencyAddsTheDifferentialOffsetAtTheFreeze)
{
    // Both runs are the same up to the freeze of the locks: nothing of the
    // carrier passes reads nug before then.
    std::array<cplx, 3> k[2];
    for (int run = 0; run < 2; ++run) {
        detuned();
        if (run == 1) init::nug = 100.0;
        to_handover("lock");
        k[run] = {K(1), K(2), K(5)};
        Detector::release();
    }
    init::nug = 0;
    EXPECT_NEAR(std::arg(k[1][0] / k[0][0]), 1e-6, 1e-12);
    EXPECT_NEAR(std::arg(k[1][1] / k[0][1]), -1e-6, 1e-12);
    EXPECT_EQ(k[1][2], k[0][2]);
}

// The locks freeze only on a carrier ready for the joint passes: the lock
// step that freezes them comes on a pass whose recycling error is at or below
// the hand-over threshold, so the first joint pass follows at once. Frozen as
// soon as the locks read settled, on a carrier still building up, the kernels
// would keep the lock point of that carrier, not of the converged one
// (examples/main-asb: the strain 3.9 % high).
TEST_F(PemlopAsLock, LocksFreezeOnACarrierReadyForTheJointPasses)
{
    for (bool sr : {false, true}) {
        SCOPED_TRACE(sr ? "signal recycling" : "no signal recycling");
        load(Detector(), 1, sr);
        init::nug = 100.0;
        tune_one_sample(sr);
        for (const auto& [k, turn] : {std::pair{1, 0.03}, {2, -0.02}, {5, 0.05}, {6, 0.02}})
            set_phase(k, std::arg(K(k)) + turn);
        Model m(init::e0, "lock");
        m.stop_at_handover = true;
        int frozen_at = 0;
        double recerr = nan_v;
        ::testing::internal::CaptureStdout();
        for (bool locked = m.locking(); m.step(); locked = m.locking())
            if (locked && !m.locking()) {
                frozen_at = m.it;
                recerr = m.car.recerr;
            }
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(m.end(), End::joint);
        ASSERT_GT(frozen_at, 4);
        EXPECT_LE(recerr, operators::asdetector::handover_threshold) << "frozen before pass " << frozen_at;
        EXPECT_EQ(m.it, frozen_at);
        init::nug = 0;
        fresh_results();
        Detector::release();
    }
}

// ---------------------------------------------------------------------------
// Joint passes, final pass and strains
// ---------------------------------------------------------------------------

class PemlopAsJoint : public PemlopAsLock {
protected:
    // One-sample symmetric detector without signal recycling, kernels 1, 2,
    // 5, 6 detuned, run through pemlop_as in "lock" mode at signal frequency f.
    struct Out {
        double s1 = 0, s2 = 0;
        std::string terminal;
    };
    static Out run(double f, const std::string& mode = "lock", const std::string& p0 = "1.0",
                   const std::string& t_itm = "0.014")
    {
        Detector d;
        d.param("p0", p0).mirror("t11", t_itm).mirror("t21", t_itm);
        load(d, 1, false);
        init::nug = f;
        tune_one_sample(false);
        set_phase(1, std::arg(K(1)) + 0.03);
        set_phase(2, std::arg(K(2)) - 0.02);
        set_phase(5, std::arg(K(5)) + 0.05);
        Out o;
        ::testing::internal::CaptureStdout();
        try {
            operators::pemlop_as(init::e0, mode, o.s1, o.s2);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        o.terminal = ::testing::internal::GetCapturedStdout();
        return o;
    }
};

TEST_F(PemlopAsJoint, NoConvergenceTextsAtThePassLimits)
{
    const struct {
        double nug;
        int last;
        std::string text;
    } cases[] = {{0.0, 10000, " No convergence for the CAR. Recycling Error="},
                 {100.0, 20000, " No convergence for the ASBs. CAR Recycling Error="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nug);
        load(Detector(), 1, false);
        init::nug = c.nug;
        init::eps_rec = 0;  // never met
        tune_one_sample(false);
        propag::unconverged.clear();
        Model m(init::e0, "lock");
        const std::string out = capture_run(m);
        EXPECT_EQ(m.end(), End::joint_limit);
        EXPECT_EQ(m.it, c.last);
        // The stop test's carrier error against its threshold (a share of
        // eps_rec, 0 here) is handed to the driver; a sideband error only
        // when above its own threshold.
        ASSERT_FALSE(propag::unconverged.empty());
        EXPECT_EQ(propag::unconverged[0].what, "carrier recycling error");
        EXPECT_EQ(propag::unconverged[0].threshold, 0.0);
        for (const propag::StopError& e : propag::unconverged) EXPECT_GE(e.error, e.threshold) << e.what;
        const auto at = out.find(c.text);
        ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
        EXPECT_EQ(out.substr(out.find('\n', at)), "\n\n") << "one empty record closes the message";
        Detector::release();
    }
}

// A run whose locks cannot settle before its pass limit: kernels 1, 2, 5
// and 6 off their lock points, the limit at pass 6, so that the one lock
// step (pass 4) takes out the detunings, far more than the tolerances, and
// no joint pass runs. The terminal names each unsettled lock with its last
// error and tolerance; the report says it under the carrier's title (the line
// of the pass limit, then one line a lock, in the terminal's order) and says under the title of each strain
// block that no strain was formed (the strains keep their start value 1);
// the record of the unconverged points that a scan lists at its end holds the
// carrier error and each lock's. A run that settles has none of these lines.
TEST_F(PemlopAsJoint, LocksNotSettledAndNoStrainAreNamedEverywhere)
{
    // The report's lines after `title` up to the next blank record.
    auto under = [](const std::string& title, std::size_t nth = 0) {
        std::vector<std::string> v;
        const auto l = testenv::read_lines(init::results_path());
        std::size_t k = 0;
        for (std::size_t seen = 0; k < l.size(); ++k)
            if (l[k] == title && seen++ == nth) break;
        EXPECT_LT(k, l.size()) << title;
        for (++k; k < l.size() && l[k] != "  "; ++k) v.push_back(l[k]);
        return v;
    };
    const std::string carrier = " *************** CARRIER ***************";
    const std::string before = " *************** SNR before OMC ***************";
    const std::string after = " *************** SNR after OMC ***************";
    for (bool sr : {false, true}) {
        SCOPED_TRACE(sr ? "signal recycling" : "no signal recycling");
        load(Detector(), 1, sr);
        init::nug = 100.0;
        tune_one_sample(sr);
        for (const auto& [k, turn] : {std::pair{1, 0.03}, {2, -0.02}, {5, 0.3}, {6, 0.2}})
            set_phase(k, std::arg(K(k)) + turn);
        propag::unconverged.clear();
        double s1 = 0, s2 = 0;
        ::testing::internal::CaptureStdout();
        const bool stopped = operators::pemlop_as(init::e0, "lock", s1, s2, 6);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(stopped);
        EXPECT_EQ(s1, 1.0);
        EXPECT_EQ(s2, 1.0);
        ASSERT_GE(propag::unconverged.size(), 2u) << out;
        EXPECT_EQ(propag::unconverged[0].what, "carrier recycling error (no joint pass: no strains formed)");
        bool dark = false;
        std::vector<std::string> expect = unsettled::lines_named(out, 1, dark);
        EXPECT_TRUE(dark) << out;
        expect.insert(expect.begin(), unsettled::stop_line(6, 0, 1, true));
        EXPECT_EQ(under(carrier), expect);
        const std::string none = " Strain not formed (no joint pass)";
        const std::string h1 = "Shot Noise Strain h(nug)= 1.00000E+00Hz^-1/2";
        for (const std::string& t : {before, after}) {
            const auto b = under(t);
            ASSERT_EQ(b.size(), 3u) << t;
            EXPECT_EQ(b[0], none);
            EXPECT_EQ(b[2], h1);
        }
        init::nug = 0;
        fresh_results();
        Detector::release();
    }
    // Settled, strains formed: the blocks as they always were.
    load(Detector(), 1, false);
    init::nug = 100.0;
    tune_one_sample(false);
    propag::unconverged.clear();
    double s1 = 0, s2 = 0;
    ::testing::internal::CaptureStdout();
    const bool stopped = operators::pemlop_as(init::e0, "lock", s1, s2);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(propag::unconverged.empty());
    EXPECT_TRUE(under(carrier).empty());
    for (const std::string& t : {before, after}) {
        const auto b = under(t);
        ASSERT_EQ(b.size(), 2u) << t;
        EXPECT_EQ(b[0].rfind("Dark Fringe SNR#", 0), 0u) << b[0];
    }
    init::nug = 0;
}

// A run that stops at its pass limit on a joint pass, its sidebands far from
// their threshold (the limit one pass after the hand-over) and its carrier
// short of a threshold of 0: the carrier's block says so under its title
// with the carrier's error alone, each strain block with the sidebands'
// error alone, and the unconverged record holds both, as the terminal gives
// them.
TEST_F(PemlopAsJoint, EachBlockNamesItsOwnErrorsAtThePassLimit)
{
    load(Detector(), 1, false);
    init::nug = 100.0;
    init::eps_rec = 0;
    tune_one_sample(false);
    int handover = 0;
    {
        Model m(init::e0, "unlock");
        m.stop_at_handover = true;
        capture_run(m);
        ASSERT_EQ(m.end(), End::joint);
        handover = m.it;
    }
    fresh_results();
    propag::unconverged.clear();
    double s1 = 0, s2 = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(operators::pemlop_as(init::e0, "unlock", s1, s2, handover + 1));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto& u = propag::unconverged;
    ASSERT_EQ(u.size(), 2u) << out;
    EXPECT_EQ(u[0].what, "carrier recycling error");
    EXPECT_EQ(u[1].what, "X-arm sideband error");
    EXPECT_GT(u[1].error, 10 * u[1].threshold);
    EXPECT_NE(out.find(" No convergence for the ASBs. CAR Recycling Error= " + textio::free_real(u[0].error) +
                       " ASB X Arm Error= " + textio::free_real(u[1].error) + " "),
              std::string::npos)
        << out;
    const auto l = testenv::read_lines(init::results_path());
    const std::pair<std::string, std::string> blocks[] = {
        {" *************** CARRIER ***************", unsettled::stop_line(handover + 1, 0, 1, false)},
        {" *************** SNR before OMC ***************", unsettled::stop_line(handover + 1, 1, 2, false)},
        {" *************** SNR after OMC ***************", unsettled::stop_line(handover + 1, 1, 2, false)},
    };
    std::size_t said = 0;
    for (std::size_t k = 1; k < l.size(); ++k) said += l[k].rfind(" No convergence", 0) == 0 ? 1 : 0;
    EXPECT_EQ(said, 3u);
    for (const auto& [title, line] : blocks) {
        const auto at = std::find(l.begin(), l.end(), title);
        ASSERT_NE(at, l.end()) << title;
        ASSERT_NE(at + 1, l.end());
        EXPECT_EQ(*(at + 1), line) << title;
    }
    propag::unconverged.clear();
    init::nug = 0;
}

// A run whose last pass is a carrier pass with its recycling error between
// the hand-over threshold (5e-8: the carrier passes go on above it) and the
// joint stop test's share of eps_rec (0.35e-6 here): it stopped at its pass
// limit short of a threshold, and says so everywhere, under the carrier's
// title, on the terminal and in the record the driver reads for its
// standard-error line and a scan's entries. The pass is found on a run
// without limit, then made the limit of the same run: in mode "lock", the
// first carrier pass after joint passes (the DC offset at the freeze of the
// locks raises the recycling error above the hand-over threshold at the next
// joint pass, and carrier passes take over again); in mode "unlock", a
// carrier pass before the first joint pass, at signal frequency 100 Hz and 0.
TEST_F(PemlopAsJoint, ACarrierPassAtThePassLimitIsNeverSilent)
{
    using operators::asdetector::carrier_fraction;
    using operators::asdetector::handover_threshold;
    using operators::asdetector::Pass;
    const struct {
        double nug;
        const char* mode;
        bool after_joint;  // the carrier pass follows joint passes
    } cases[] = {{100.0, "lock", true}, {100.0, "unlock", false}, {0.0, "unlock", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " at " + std::to_string(c.nug) + " Hz");
        Detector d;
        if (c.after_joint) d.mirror("t11", "0.001").mirror("t21", "0.001");
        load(d, 1, c.after_joint);
        init::nug = c.nug;
        init::eps_rec = 1e-6;
        tune_one_sample(c.after_joint);
        const double stop_threshold = c.nug == 0 ? init::eps_rec : carrier_fraction * init::eps_rec;
        int last = 0;
        {
            Model m(init::e0, c.mode);
            ::testing::internal::CaptureStdout();
            for (bool joint_seen = false;;) {
                const bool carrier = operators::asdetector::next_pass(m.recerr()) == Pass::carrier || m.locking();
                const int pass = m.it;
                if (!m.step()) break;
                joint_seen = joint_seen || !carrier;
                if (carrier && joint_seen == c.after_joint && m.recerr() > handover_threshold &&
                    m.recerr() < stop_threshold) {
                    last = pass;
                    break;
                }
            }
            ::testing::internal::GetCapturedStdout();
        }
        ASSERT_GT(last, 0) << "no carrier pass ends between the thresholds";
        fresh_results();
        propag::unconverged.clear();
        double s1 = 0, s2 = 0;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(operators::pemlop_as(init::e0, c.mode, s1, s2, last));
        const std::string out = ::testing::internal::GetCapturedStdout();

        // The record: the carrier's error against the hand-over threshold.
        ASSERT_EQ(propag::unconverged.size(), 1u) << out.substr(out.size() > 600 ? out.size() - 600 : 0);
        const propag::StopError& e = propag::unconverged[0];
        EXPECT_EQ(e.what, c.after_joint ? "carrier recycling error"
                                        : "carrier recycling error (no joint pass: no strains formed)");
        EXPECT_GT(e.error, handover_threshold);
        EXPECT_LT(e.error, stop_threshold);
        EXPECT_EQ(e.threshold, handover_threshold);
        EXPECT_EQ(propag::unconverged.summary(), e.what + " " + textio::brief_es(e.error) + ", threshold 5.00E-08");

        // The terminal: the end of the carrier passes, which says that no
        // strain was formed only when no joint pass ran.
        const auto at = out.find(" No convergence for the CAR (carrier passes). Recycling Error= " +
                                 textio::free_real(e.error) + " ");
        ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 600 ? out.size() - 600 : 0);
        const std::string said = out.substr(at, out.find('\n', at) - at);
        EXPECT_EQ(said.find("no joint pass ran") != std::string::npos, !c.after_joint) << said;

        // The report: the line under the carrier's title; the strain blocks
        // name no error of theirs (they met their threshold or never ran).
        const auto l = testenv::read_lines(init::results_path());
        const auto title = std::find(l.begin(), l.end(), " *************** CARRIER ***************");
        ASSERT_NE(title, l.end());
        ASSERT_NE(title + 1, l.end());
        EXPECT_EQ(*(title + 1), " No convergence at the pass limit (pass " + std::to_string(last) + "): " + e.what +
                                    " " + textio::brief_es(e.error) + ", threshold 5.00E-08");
        EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind(" No convergence", 0) == 0; }),
                  1);
        propag::unconverged.clear();
        init::nug = 0;
        fresh_results();
        Detector::release();
    }
}

TEST_F(PemlopAsJoint, SymmetricDetectorSendsTheSidebandsToTheDarkPort)
{
    load(Detector(), 1, false);
    init::nug = 100.0;
    tune_one_sample(false);
    Model m(init::e0, "lock");
    capture_run(m);
    ASSERT_EQ(m.end(), End::converged) << m.it;
    using operators::power_as;
    const double pdf2 = power_as(2, m.as(Wf::df)), pdf3 = power_as(3, m.as(Wf::df));
    const double pb = power_as(2, m.as(Wf::toward_pr3)) + power_as(3, m.as(Wf::toward_pr3));
    EXPECT_GT(pdf2, 0.0);
    EXPECT_LT(pb, 1e-6 * (pdf2 + pdf3));
    EXPECT_NEAR(pdf2 / pdf3, 1.0, 1e-4);
    EXPECT_LT(m.sberr[0], operators::asdetector::sideband_threshold);
    EXPECT_LT(m.recerr(), operators::asdetector::carrier_fraction * init::eps_rec);
}

TEST_F(PemlopAsJoint, FourTimesTheInputPowerHalvesBothStrains)
{
    const Out a = run(100.0, "lock", "1.0");
    Detector::release();
    const Out b = run(100.0, "lock", "4.0");
    EXPECT_NE(a.terminal.find("Number of iteration for the convergence of the Audio SideBands="), std::string::npos);
    EXPECT_TRUE(std::isfinite(a.s1) && std::isfinite(a.s2));
    EXPECT_NEAR(b.s1 / a.s1, 0.5, 0.5e-6);
    EXPECT_NEAR(b.s2 / a.s2, 0.5, 0.5e-6);
}

TEST_F(PemlopAsJoint, WithoutSignalFrequencyTheStrainsStayOne)
{
    const Out a = run(0.0);
    EXPECT_EQ(a.s1, 1.0);
    EXPECT_EQ(a.s2, 1.0);
    EXPECT_NE(a.terminal.find("Number of iteration for the convergence of the Carrier="), std::string::npos);
    const auto lines = testenv::read_lines(dir.results() + "/results.out");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind(" Number of iteration=", 0), 0u) << lines[lines.size() - 2];
    for (const auto& l : lines) EXPECT_EQ(l.find("SNR"), std::string::npos);
}

TEST_F(PemlopAsJoint, StrainFollowsTheArmPoleAndTheTwoLegConversion)
{
    // Differential sidebands of a symmetric detector without signal
    // recycling leave by the dark port without meeting the recycling cavity:
    // h(f) is proportional to |1 - rho e^{i 4 pi f L / c}| over the response
    // of the two arm legs, |cos(pi f L / c)| |sinc(2 pi f L / c)|.
    std::vector<double> h;
    const std::vector<double> fs{10.0, 100.0, 1000.0, 3000.0, 10000.0};
    double L = 0, rho = 0;
    for (double f : fs) {
        // Arms of moderate finesse, so that the sideband stop test (1e-4
        // change per pass) leaves the sidebands well within 1%.
        const Out o = run(f, "lock", "1.0", "0.06");
        ASSERT_NE(o.terminal.find("Number of iteration for the convergence of the Audio SideBands="),
                  std::string::npos);
        h.push_back(o.s1);
        L = init::brasn;
        rho = mirrors::r11c * mirrors::r12;
        Detector::release();
    }
    const double c = 299792458.0;
    const auto R = [&](double f) {
        const double x = 2 * std::numbers::pi * f * L / c;
        return std::abs(1.0 - rho * std::polar(1.0, 2 * x)) / (std::abs(std::cos(x / 2)) * std::abs(std::sin(x) / x));
    };
    for (std::size_t i = 1; i < fs.size(); ++i)
        EXPECT_NEAR((h[i] / h[0]) / (R(fs[i]) / R(fs[0])), 1.0, 0.01) << fs[i];
}

// ---------------------------------------------------------------------------
// Report and field files
// ---------------------------------------------------------------------------

struct Line {
    char kind;  // 't' text record, 'v' value (label, ES width, unit), 'n' count
    std::string label;
    int w = 0;
    std::string unit{};
};

std::vector<Line> golden_report(bool snr)
{
    std::vector<Line> g = {
        {'t', " "}, {'t', " "}, {'t', " "},
        {'t', "***************************************"},
        {'t', "*************** RESULTS ***************"},
        {'t', "***************************************"},
        {'t', " "},
        {'t', "*************** CARRIER ***************"},
        {'t', " "},
    };
    const char* arms[2][6] = {
        {"***** X arm *****", "etr1", "eX", "Qx", "Losses Lx=(P(etr1C)-P(eXrefC)))=", ""},
        {"***** Y arm *****", "etr2", "eY", "Qy", "Losses Ly=(P(etr2C)-P(eYrefC))=", ""},
    };
    for (int a = 0; a < 2; ++a) {
        const std::string T = arms[a][1], E = arms[a][2];
        if (a == 1) g.push_back({'t', " "});
        g.push_back({'t', arms[a][0]});
        g.push_back({'v', "Power of the beam before input mirror  P(" + T + "C)=", 13, "W"});
        g.push_back({'v', "Intracavity beam power  P(" + E + "C)=", 13, "W"});
        g.push_back({'v', std::string("Power enhancement ") + arms[a][3] + "=", 13, ""});
        g.push_back({'v', "Reflected beam power  P(" + E + "refC)=", 16, "W"});
        g.push_back({'v', "Power of the beam transmitted by end mirror  P(" + E + "trC)=", 13, "W"});
        g.push_back({'v', arms[a][4], 13, "W"});
        g.push_back({'v', "Losses during a round trip (mirror losses not included)=", 13, ""});
        g.push_back({'v', "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=", 13, ""});
    }
    const std::vector<Line> tail = {
        {'t', " "},
        {'v', "Dark fringe power  P(edfC)=", 13, "W"},
        {'v', "Contrast defect  2P(edfC)/P(erecC)=", 13, ""},
        {'v', "Dark fringe power (after OMC)=", 13, "W"},
        {'v', "Contrast defect(after OMC)=", 13, ""},
        {'v', "Power of the beam reflected to the recycling mirror  P(erefC)=", 13, "W"},
        {'v', "Recycled beam power  P(erecC)=", 13, "W"},
        {'v', "Recycling gain  P(erecC)/P(ein)=", 13, ""},
        {'v', "1-Coupling(erecC,ein)=", 13, ""},
        {'v', "1-Coupling(erecC,ein_tr_prm1)=", 13, ""},
        {'v', "Power of the beam reflected to the laser  P(eRrecC)=", 13, "W"},
        {'v', "Michelson reflectivity P(erefC)/P(erecC)=", 13, ""},
        {'v', "Interferometer reflectivity P(eRrecC)/P(ein)=", 13, ""},
        {'t', " "},
        {'t', "Energy losses"},
        {'v', "P(erecC)-P(erefC)-P(edfC)-Lx-Ly=", 13, "W"},
        {'n', "Number of iteration="},
        {'t', " "},
    };
    g.insert(g.end(), tail.begin(), tail.end());
    if (snr) {
        const std::vector<Line> b = {
            {'t', "*************** SNR before OMC ***************"},
            {'v', "Dark Fringe SNR#", 12, ""},
            {'v', "Shot Noise Strain h(nug)=", 12, "Hz^-1/2"},
            {'t', " "},
            {'t', "*************** SNR after OMC ***************"},
            {'v', "Dark Fringe SNR#", 12, ""},
            {'v', "Shot Noise Strain h(nug)=", 12, "Hz^-1/2"},
            {'t', " "},
            {'t', " "},
        };
        g.insert(g.end(), b.begin(), b.end());
    }
    return g;
}

// The value of a report line of the given label (the last such line).
double report_value(const std::vector<std::string>& lines, const std::string& label, const std::string& unit)
{
    double v = std::numeric_limits<double>::quiet_NaN();
    for (const auto& l : lines)
        if (l.rfind(label, 0) == 0) {
            const std::string num = l.substr(label.size(), l.size() - label.size() - unit.size());
            v = std::stod(num);
        }
    return v;
}

TEST_F(PemlopAsJoint, ReportLayoutAndStrainBlocks)
{
    for (double nug : {100.0, 0.0}) {
        SCOPED_TRACE(nug);
        const Out o = run(nug, "lock", "1.0", "0.06");
        const auto all = testenv::read_lines(dir.results() + "/results.out");
        const auto g = golden_report(nug != 0);
        // The report closes the file, after the run parameters and mirrors.
        ASSERT_GT(all.size(), g.size());
        const std::vector<std::string> lines(all.end() - static_cast<std::ptrdiff_t>(g.size()), all.end());
        EXPECT_NE(all[all.size() - g.size() - 1], " ");
        for (std::size_t r = 0; r < g.size(); ++r) {
            const std::string& l = lines[r];
            SCOPED_TRACE(l);
            if (g[r].kind == 't') {
                EXPECT_EQ(l, textio::text_row(g[r].label).str());
            } else if (g[r].kind == 'n') {
                EXPECT_EQ(l.rfind(" " + g[r].label + " ", 0), 0u);
            } else {
                ASSERT_EQ(l.size(), g[r].label.size() + g[r].w + g[r].unit.size());
                EXPECT_EQ(l.substr(0, g[r].label.size()), g[r].label);
                EXPECT_EQ(l.substr(l.size() - g[r].unit.size()), g[r].unit);
                const std::string num = l.substr(g[r].label.size(), g[r].w);
                EXPECT_EQ(num.find('E'), num.size() - 4u);
                EXPECT_EQ(num.find('.'), num.find_first_not_of(" -") + 1);
            }
        }
        if (nug != 0) {
            // The printed strain is sqrt(K / (p0 lambda)) over the printed SNR.
            const double snr1 = report_value({lines[lines.size() - 8]}, "Dark Fringe SNR#", "");
            const double h1 = report_value({lines[lines.size() - 7]}, "Shot Noise Strain h(nug)=", "Hz^-1/2");
            EXPECT_NEAR(h1 * snr1 / std::sqrt(operators::asdetector::two_hc / (init::p0 * init::lambda)), 1.0, 2e-5);
            EXPECT_EQ(h1, std::stod(textio::value_row("", o.s1, "", 12, 5).str()));
        }
        Detector::release();
    }
}

TEST_F(PemlopAsJoint, FieldFilesHoldTheCarrierResults)
{
    run(100.0, "lock", "1.0", "0.06");
    const char* names[] = {"erecC", "esrecC", "edfC",  "etr1C", "etr2C",  "eRrecC",
                           "eXC",   "eYC",    "eXtrC", "eYtrC", "eXrefC", "eYrefC"};
    for (const char* n : names) EXPECT_FALSE(testenv::read_lines(dir.results() + "/" + n).empty()) << n;
    EXPECT_FALSE(std::ifstream(dir.results() + "/erefC").good());
    // No signal recycling: the signal-recycling field is zero.
    for (const cplx& z : propag::esrecc) EXPECT_EQ(z, cplx(0, 0));
    // The end-mirror transmissions of the arm fields of the last (joint) pass.
    EXPECT_EQ(propag::entrc[0], mirrors::m12.tmap[0] * propag::diffract(1, propag::enc)[0]);
    EXPECT_EQ(propag::ewtrc[0], mirrors::m22.tmap[0] * propag::diffract(2, propag::ewc)[0]);
}

TEST_F(PemlopAsJoint, EnergyBalanceOfALosslessLayout)
{
    // Lossless PR2, PR3 and beam splitter: whatever enters the arms is the
    // recycled power, so the balance is only the residual change of the
    // recycled field over the last pass, of the order of eps_rec.
    const struct {
        const char* psc;
        bool lossless;
    } cases[] = {{"0.0", true}, {"1.0e-3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.psc);
        Detector d;
        d.mirror("t11", "0.06").mirror("t21", "0.06").mirror("pr2", "0.0").mirror("tr2", "0.0");
        d.mirror("pr3", "0.0").mirror("tr3", "0.0").mirror("psc", c.psc).mirror("psa", "0.0");
        load(d, 1, false);
        tune_one_sample(false);
        double s1 = 0, s2 = 0;
        ::testing::internal::CaptureStdout();
        operators::pemlop_as(init::e0, "lock", s1, s2);
        ::testing::internal::GetCapturedStdout();
        const auto lines = testenv::read_lines(dir.results() + "/results.out");
        const double bal = report_value(lines, "P(erecC)-P(erefC)-P(edfC)-Lx-Ly=", "W");
        const double prec = report_value(lines, "Recycled beam power  P(erecC)=", "W");
        EXPECT_GT(prec, 1.0);
        if (c.lossless) EXPECT_LT(std::abs(bal), init::eps_rec * prec) << bal;
        else EXPECT_GT(std::abs(bal), 100 * init::eps_rec * prec) << bal;
        Detector::release();
    }
}

TEST_F(PemlopAs, StrainOfSyntheticDarkPortFields)
{
    load(Detector(), 8, false);
    using operators::asdetector::strain;
    using operators::asdetector::snr;
    std::mt19937 g(11);
    std::normal_distribution<double> n;
    operators::asfield e = operators::newasfield(), ref = operators::newasfield();
    const field mode = hilbert::deftem(0, 0, 0.05, 0.0, 0.0, 0.0);
    for (int k = 1; k <= 3; ++k) {
        ref.comp(k) = mode;
        for (std::size_t q = 0; q < e.comp(k).size(); ++q)
            e.comp(k)[q] = mode[q] * (k == 1 ? 1.0 : 1e-3) + cplx(n(g), n(g)) * 1e-4;
    }
    const double a = std::sqrt(operators::asdetector::two_hc / (init::p0 * init::lambda));
    EXPECT_NEAR(strain(e) * snr(e) / a, 1.0, 1e-12);

    operators::asfield o = operators::newasfield(), ox = operators::newasfield();
    operators::asdetector::omc_output(e, ref, o);
    const double h_omc = strain(o);
    const struct {
        int comp;  // 0: all three components
        cplx s;
    } cases[] = {{0, {2.0, -1.5}}, {1, {-2.5, 0.0}}, {1, {0.3, 4.0}}, {2, std::polar(1.0, 1.2)},
                 {3, std::polar(1.0, -0.4)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.comp << " " << c.s);
        operators::asfield x = e;
        for (int k = 1; k <= 3; ++k)
            if (c.comp == 0 || c.comp == k)
                for (cplx& z : x.comp(k)) z *= c.s;
        if (c.comp == 0) {
            EXPECT_NEAR(strain(x) * std::abs(c.s) / strain(e), 1.0, 1e-12);
            EXPECT_NEAR(snr(x) / (std::abs(c.s) * snr(e)), 1.0, 1e-12);
        }
        // The cleaner is linear: a complex factor on a component before it is
        // the same factor on that component after it.
        operators::asdetector::omc_output(x, ref, ox);
        for (int k = 1; k <= 3; ++k) {
            const cplx s = c.comp == 0 || c.comp == k ? c.s : cplx(1.0);
            double dmax = 0, omax = 0;
            for (std::size_t q = 0; q < o.comp(k).size(); ++q) {
                dmax = std::max(dmax, std::abs(ox.comp(k)[q] - s * o.comp(k)[q]));
                omax = std::max(omax, std::abs(s * o.comp(k)[q]));
            }
            EXPECT_LT(dmax, 1e-12 * omax) << "component " << k;
        }
        // A real factor on the carrier leaves the strain after the cleaner as
        // it is (the model's scaling by the carrier); a phase between carrier
        // and sidebands changes it, as it changes the strain before it.
        if (c.comp == 1 && c.s.imag() == 0) {
            EXPECT_NEAR(strain(ox) / h_omc, 1.0, 1e-12);
        } else if (c.comp != 0) {
            EXPECT_GT(std::abs(strain(ox) / h_omc - 1), 1e-3);
            EXPECT_GT(std::abs(strain(x) / strain(e) - 1), 1e-3);
        }
    }
}

TEST_F(PemlopAsJoint, HistoryRecordsOfAJointPass)
{
    for (double nug : {100.0, 0.0}) {
        SCOPED_TRACE(nug);
        load(Detector().mirror("t11", "0.06").mirror("t21", "0.06"), 1, false);
        init::nug = nug;
        init::eps_rec = 0;  // the loop runs on in joint passes
        tune_one_sample(false);
        Model m(init::e0, "lock");
        ::testing::internal::CaptureStdout();
        while (!(m.it % 100 == 0 && operators::asdetector::next_pass(m.recerr()) == operators::asdetector::Pass::joint) && m.step()) {
        }
        const int it = m.it;
        ASSERT_TRUE(m.step());
        const std::string out = ::testing::internal::GetCapturedStdout();
        m.flush_history();
        using textio::Rec;
        const auto err = testenv::read_lines(dir.results() + "/storyerr");
        const auto pow = testenv::read_lines(dir.results() + "/storypow");
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), (Rec() << it << m.recerr() << m.car.errn << m.car.errw << m.sberr[0] << m.sberr[2]
                                     << m.sberr[1] << m.sberr[3])
                                  .str());
        const auto p = items(pow.back());
        ASSERT_EQ(p.size(), 7u);
        EXPECT_EQ(p[5], (Rec() << m.strain1).str().substr(1));
        EXPECT_EQ(p[6], (Rec() << m.strain2).str().substr(1));
        Rec line;
        line << "Iteration=" << it << ", CAR Recycling Error=" << m.recerr();
        if (nug != 0) line << ", ASB Arm Error=" << m.sberr[0];
        EXPECT_NE(out.find(line.str() + "\n"), std::string::npos) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        if (nug == 0) {
            EXPECT_EQ(p[5], "1.");
            EXPECT_EQ(m.sberr, (std::array<double, 4>{1.0, 1.0, 1.0, 1.0}));
        }
        fresh_results();
        Detector::release();
    }
}

TEST_F(PemlopAs, CarrierOfAJointPassIsTheEvenCarrierPass)
{
    for (bool sr : {false, true}) {
        SCOPED_TRACE(sr ? "SR" : "no SR");
        load(moderate(), 8, sr);
        init::nug = 100.0;
        {
            Model m(init::e0, "unlock");
            ::testing::internal::CaptureStdout();
            while (operators::asdetector::next_pass(m.recerr()) == operators::asdetector::Pass::carrier && m.step()) {
            }
            const std::array<field, 4> start{m.car.erecold, m.car.esrecold, m.car.en, m.car.ew};
            // One joint pass from the fields of the hand-over.
            const int it = m.it;
            m.step();
            ::testing::internal::GetCapturedStdout();
            ASSERT_EQ(m.it, it + 1);
            const Wf outs[] = {Wf::tr1, Wf::tr2, Wf::n_new, Wf::w_new, Wf::nref, Wf::wref, Wf::dfn,
                               Wf::dfw, Wf::retn, Wf::retw, Wf::df, Wf::toward_pr3, Wf::returned, Wf::rec_new};
            std::vector<field> joint;
            for (Wf w : outs) joint.push_back(m.as(w).comp(1));
            // The even carrier pass from the same carrier fields.
            m.car.erecold = start[0];
            m.car.esrecold = start[1];
            m.car.en = start[2];
            m.car.ew = start[3];
            m.car.starts_replaced();
            propag::fulldet::Maps maps;
            maps.make();
            propag::fulldet::loop_head(m.car, maps);
            propag::fulldet::whole_pass(m.car, maps);
            for (std::size_t w = 0; w < joint.size(); ++w)
                EXPECT_EQ(m.as(outs[w]).comp(1), joint[w]) << static_cast<int>(outs[w]);
        }
        Detector::release();
    }
}

TEST_F(PemlopAsJoint, RecyclingThatNeverSettlesEndsInCarrierPasses)
{
    // A lossless detector behind a PR1 of 1 ppm transmission: the recycled
    // field takes about a million passes to build up, so its change per pass
    // stays above the hand-over threshold and every pass is a carrier pass.
    const struct {
        double nug;
        int it;
        const char* text;  // message of the end of the loop ("" for none)
    } cases[] = {{0.0, 10000, " No convergence. Recycling Error="}, {100.0, 20001, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nug);
        Detector d;
        d.mirror("tr1", "1.0e-6").mirror("pr1", "0.0");
        for (const char* loss : {"pr2", "tr2", "pr3", "tr3", "psc", "psa", "p11c", "p11a", "p21c", "p21a", "p12",
                                 "t12", "p22", "t22"})
            d.mirror(loss, "0.0");
        load(d, 1, false);
        init::nug = c.nug;
        tune_one_sample(false);
        Model m(init::e0, "unlock");
        const std::string out = capture_run(m);
        EXPECT_EQ(m.it, c.it);
        EXPECT_EQ(m.end(), c.nug == 0 ? End::carrier_limit : End::passes_spent);
        EXPECT_GT(m.recerr(), operators::asdetector::handover_threshold);
        EXPECT_EQ(out.find("No convergence for"), std::string::npos);
        if (*c.text) {
            const auto at = out.find(c.text);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(out.substr(out.find('\n', at)), "\n\n");
        } else {
            EXPECT_EQ(out.find("No convergence"), std::string::npos);
        }
        EXPECT_EQ(m.strain1, 1.0);
        EXPECT_EQ(m.strain2, 1.0);
        Detector::release();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// A joint pass against the plain sequence of its operations: every product,
// mirror image, sum and difference formed on its own, sample by sample, from
// the fields and maps the pass starts from, with the relative changes and the
// strains summed with the plain inner products. The pass fuses and vectorizes
// these sweeps and shares them out over threads; every field, error and
// strain must come out to the last bit.
// ---------------------------------------------------------------------------

namespace plain {

using operators::asfield;
using operators::casref;

template <class Op>
asfield samplewise(casref a, casref b, Op op)
{
    asfield r;
    for (int k = 1; k <= operators::ncomp; ++k) {
        const field &x = a.comp(k), &y = b.comp(k);
        field& z = r.comp(k);
        z.resize(x.size());
        for (std::size_t q = 0; q < x.size(); ++q) z[q] = op(x[q], y[q]);
    }
    return r;
}
asfield P(casref a, casref b) { return samplewise(a, b, [](cplx x, cplx y) { return x * y; }); }
asfield S(casref a, casref b) { return samplewise(a, b, [](cplx x, cplx y) { return x + y; }); }
asfield D(casref a, casref b) { return samplewise(a, b, [](cplx x, cplx y) { return x - y; }); }
// Column i of every row takes column (nx - i) mod nx.
asfield F(casref a)
{
    asfield r;
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    for (int k = 1; k <= operators::ncomp; ++k) {
        const field& x = a.comp(k);
        field& z = r.comp(k);
        z.resize(x.size());
        for (std::size_t q = 0; q < x.size(); ++q) z[q] = x[q - q % nx + (nx - q % nx) % nx];
    }
    return r;
}
asfield O(int i, casref a) { return operators::ope(i, a); }

double relchange(const field& now, const field& before) { return hilbert::disth(now, before) / std::sqrt(hilbert::power(before)); }

double strain(casref e)
{
    const cplx num = hilbert::hprod(e.comp(1), e.comp(2)) + hilbert::hprod(e.comp(3), e.comp(1));
    const double p1 = hilbert::power(e.comp(1));
    return std::sqrt(operators::asdetector::two_hc / (init::p0 * init::lambda)) * (std::sqrt(p1 / init::p0) / (std::abs(num) / init::p0));
}

// A mirror map as a three-component map, taken from the mirror record itself.
asfield map3(const field& f) { return {{f, f, f}}; }

// Reference mode of the output mode cleaner, built here as the report rows
// lay it: the input beam's mode indices at the cleaner's waist and distance,
// centred on the cleaner's offsets; behind a signal-recycling cavity, waist
// and distance scaled by that cavity's telescope (beam-size ratios alphas,
// betas), the mode laid on SR1's reflection map and mirrored in x; then
// tilted about its centre.
field omc_reference()
{
    using init::distomc, init::womc, init::txomc, init::tyomc;
    field r;
    if (mirrors::td1 == 1.0) {
        r = hilbert::deftem(init::m, init::n, womc, distomc, txomc, tyomc);
    } else {
        const double as = mirrors::alphas, bs = mirrors::betas;
        const field m0 = hilbert::deftem(init::m, init::n, womc / (as * bs), distomc / (as * as * (bs * bs)), txomc, tyomc);
        r = F(P(map3(m0), map3(mirrors::srm1.rmapa))).comp(1);
    }
    return utilities::etilt(r, init::tetomc, init::phiomc, txomc, tyomc);
}

// Every working field a pass writes, the errors and the strains, from the
// fields it starts from.
struct Pass {
    std::map<Wf, asfield> f;
    double recerr = 0, errn = 0, errw = 0;
    std::array<double, 4> sberr{};
    double strain1 = 0, strain2 = 0;
};

Pass run(const std::map<Wf, asfield>& in, bool sr)
{
    using namespace operators::asdetector;
    using namespace mirrors;
    const std::map<Mp, const field*> record = {
        {prm3_rmapc, &prm3.rmapc}, {prm2_rmapa, &prm2.rmapa}, {srm3_rmapc, &srm3.rmapc}, {srm2_rmapa, &srm2.rmapa},
        {split_tmapn, &split.tmapn}, {split_tmapw, &split.tmapw}, {split_rmapa, &split.rmapa},
        {split_rmapc, &split.rmapc}, {m12_rmapa, &m12.rmapa}, {m22_rmapa, &m22.rmapa}, {m11_tmap, &m11.tmap},
        {m21_tmap, &m21.tmap}, {m11_rmapc, &m11.rmapc}, {m21_rmapc, &m21.rmapc}, {m11_rmapa, &m11.rmapa},
        {m21_rmapa, &m21.rmapa}, {srm1_tmap, &srm1.tmap}, {srm1_rmapc, &srm1.rmapc}, {prm1_rmapc, &prm1.rmapc}};
    const auto M = [&record](Mp p) { return map3(*record.at(p)); };
    Pass r;
    auto& f = r.f;
    f[Wf::bs_pr] = O(3, F(P(M(prm3_rmapc), O(7, F(P(M(prm2_rmapa), O(6, in.at(Wf::rec))))))));
    if (sr) {
        f[Wf::bs_sr] = O(10, F(P(M(srm3_rmapc), O(9, F(P(M(srm2_rmapa), O(8, in.at(Wf::srec))))))));
        f[Wf::tr1] = O(4, S(P(M(split_tmapn), f[Wf::bs_pr]), F(P(M(split_rmapa), f[Wf::bs_sr]))));
        f[Wf::tr2] = O(5, S(P(f[Wf::bs_sr], F(M(split_tmapw))), F(P(M(split_rmapc), f[Wf::bs_pr]))));
    } else {
        f[Wf::tr1] = O(4, P(M(split_tmapn), f[Wf::bs_pr]));
        f[Wf::tr2] = O(5, F(P(M(split_rmapc), f[Wf::bs_pr])));
    }
    const asfield halfn = O(1, F(P(M(m12_rmapa), O(1, in.at(Wf::north)))));
    const asfield halfw = O(2, F(P(M(m22_rmapa), O(2, in.at(Wf::west)))));
    f[Wf::n_new] = S(P(M(m11_tmap), f[Wf::tr1]), F(P(M(m11_rmapc), halfn)));
    f[Wf::w_new] = S(P(M(m21_tmap), f[Wf::tr2]), F(P(M(m21_rmapc), halfw)));
    f[Wf::nref] = S(P(F(M(m11_tmap)), halfn), F(P(M(m11_rmapa), f[Wf::tr1])));
    f[Wf::wref] = S(P(F(M(m21_tmap)), halfw), F(P(M(m21_rmapa), f[Wf::tr2])));
    const asfield bsn = O(4, f[Wf::nref]), bsw = O(5, f[Wf::wref]);
    f[Wf::dfn] = F(P(M(split_rmapa), bsn));
    f[Wf::dfw] = P(M(split_tmapw), bsw);
    f[Wf::retn] = P(F(M(split_tmapn)), bsn);
    f[Wf::retw] = F(P(M(split_rmapc), bsw));
    if (sr) {
        f[Wf::sr1] = O(8, F(P(M(srm2_rmapa), O(9, F(P(M(srm3_rmapc), O(10, D(f[Wf::dfn], f[Wf::dfw]))))))));
        f[Wf::df] = P(F(M(srm1_tmap)), f[Wf::sr1]);
        f[Wf::srec_new] = F(P(M(srm1_rmapc), f[Wf::sr1]));
    } else {
        f[Wf::df] = D(f[Wf::dfn], f[Wf::dfw]);
    }
    f[Wf::toward_pr3] = D(f[Wf::retn], f[Wf::retw]);
    f[Wf::returned] = F(P(M(prm1_rmapc), O(6, F(P(M(prm2_rmapa), O(7, F(P(M(prm3_rmapc), O(3, f[Wf::toward_pr3])))))))));
    f[Wf::rec_new] = S(f[Wf::returned], in.at(Wf::e0tr));

    r.recerr = relchange(f[Wf::rec_new].comp(1), in.at(Wf::rec).comp(1));
    r.errn = relchange(f[Wf::n_new].comp(1), in.at(Wf::north).comp(1));
    r.errw = relchange(f[Wf::w_new].comp(1), in.at(Wf::west).comp(1));
    r.sberr = {relchange(f[Wf::n_new].comp(2), in.at(Wf::north).comp(2)),
               relchange(f[Wf::w_new].comp(2), in.at(Wf::west).comp(2)),
               relchange(f[Wf::n_new].comp(3), in.at(Wf::north).comp(3)),
               relchange(f[Wf::w_new].comp(3), in.at(Wf::west).comp(3))};
    // The output mode cleaner: each component replaced by its projection
    // onto the reference mode, (<ref, e> / P(ref)) ref.
    const asfield& df = f[Wf::df];
    asfield out;
    const field ref = omc_reference();
    for (int k = 1; k <= operators::ncomp; ++k) {
        const cplx a = hilbert::hprod(ref, df.comp(k)) / hilbert::power(ref);
        for (const cplx& z : ref) out.comp(k).push_back(a * z);
    }
    r.strain1 = strain(df);
    r.strain2 = strain(out);
    return r;
}

bool same_bits(const field& a, const field& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cplx)) == 0;
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace plain

// Copies of the fields a joint pass starts from.
std::map<Wf, operators::asfield> start_fields(Model& m)
{
    std::map<Wf, operators::asfield> in;
    for (Wf w : {Wf::e0tr, Wf::rec, Wf::srec, Wf::north, Wf::west}) {
        const operators::casref v = m.as(w);
        in[w] = {{v.comp(1), v.comp(2), v.comp(3)}};
    }
    return in;
}

// The set-ups of the transcription tests: without signal recycling on one
// thread, with it on one and on three.
struct SrThreads {
    bool sr;
    int nthreads;
};
constexpr SrThreads sr_thread_cases[] = {{false, 1}, {true, 1}, {true, 3}};

TEST_F(PemlopAs, JointPassesAreThePlainSequenceToTheLastBit)
{
    const int threads = parallel::threads();
    const std::size_t min_work = parallel::set_min_work(0);
    for (const auto& c : sr_thread_cases) {
        SCOPED_TRACE(std::string(c.sr ? "SR" : "no SR") + ", threads " + std::to_string(c.nthreads));
        parallel::set_threads(c.nthreads);
        load(moderate().param("ndimy", "8"), 16, c.sr);
        init::nug = 100.0;
        init::eps_rec = 0;  // the joint passes go on
        {
            Model m(init::e0, "unlock");
            ::testing::internal::CaptureStdout();
            while (operators::asdetector::next_pass(m.recerr()) == operators::asdetector::Pass::carrier && m.step()) {
            }
            for (int pass = 0; pass < 3; ++pass) {
                SCOPED_TRACE(pass);
                const std::map<Wf, operators::asfield> in = start_fields(m);
                ASSERT_EQ(operators::asdetector::next_pass(m.recerr()), operators::asdetector::Pass::joint);
                ASSERT_TRUE(m.step());
                EXPECT_GT(operators::power_as(2, m.as(Wf::df)), 0.0) << "the sidebands reach the dark port";
                const plain::Pass want = plain::run(in, c.sr);
                for (const auto& [w, e] : want.f)
                    for (int k = 1; k <= operators::ncomp; ++k)
                        EXPECT_TRUE(plain::same_bits(m.as(w).comp(k), e.comp(k)))
                            << "working field " << static_cast<int>(w) << ", component " << k;
                // The new fields are the ones the next pass starts from.
                for (auto [from, to] : {std::pair{Wf::rec_new, Wf::rec}, {Wf::n_new, Wf::north}, {Wf::w_new, Wf::west}})
                    for (int k = 1; k <= operators::ncomp; ++k)
                        EXPECT_TRUE(plain::same_bits(m.as(to).comp(k), want.f.at(from).comp(k)));
                if (c.sr) {
                    for (int k = 1; k <= operators::ncomp; ++k)
                        EXPECT_TRUE(plain::same_bits(m.as(Wf::srec).comp(k), want.f.at(Wf::srec_new).comp(k)));
                }
                EXPECT_TRUE(plain::same_bits(m.recerr(), want.recerr)) << m.recerr() << " " << want.recerr;
                EXPECT_TRUE(plain::same_bits(m.car.errn, want.errn));
                EXPECT_TRUE(plain::same_bits(m.car.errw, want.errw));
                for (std::size_t j = 0; j < 4; ++j) EXPECT_TRUE(plain::same_bits(m.sberr[j], want.sberr[j])) << j;
                EXPECT_TRUE(plain::same_bits(m.strain1, want.strain1)) << m.strain1 << " " << want.strain1;
                EXPECT_TRUE(plain::same_bits(m.strain2, want.strain2)) << m.strain2 << " " << want.strain2;
            }
            ::testing::internal::GetCapturedStdout();
        }
        fresh_results();
        Detector::release();
    }
    parallel::set_threads(threads);
    parallel::set_min_work(min_work);
}

namespace {

// Every mirror tilted about an azimuth off both grid axes and shifted in x
// and in y, each by its own amount, and the input beam and the output mode
// cleaner's reference offset likewise: no mirror symmetry of the grid can
// hide a misplaced flip or a map applied mirrored.
Detector lopsided(Detector d)
{
    const char* mirrors[][4] = {
        {"tet11", "phi11", "tx11", "ty11"}, {"tet12", "phi12", "tx12", "ty12"}, {"tet21", "phi21", "tx21", "ty21"},
        {"tet22", "phi22", "tx22", "ty22"}, {"tetr1", "phir1", "txr1", "tyr1"}, {"tetr2", "phir2", "txr2", "tyr2"},
        {"tetr3", "phir3", "txr3", "tyr3"}, {"tetd1", "phid1", "txd1", "tyd1"}, {"tetd2", "phid2", "txd2", "tyd2"},
        {"tetd3", "phid3", "txd3", "tyd3"},
    };
    int i = 0;
    for (const auto& m : mirrors) {
        ++i;
        d.mirror(m[0], std::to_string(1e-7 * (3 + i))).mirror(m[1], std::to_string(0.3 + 0.55 * i));
        d.mirror(m[2], std::to_string(0.002 * i)).mirror(m[3], std::to_string(-0.0013 * (i + 2)));
    }
    d.param("tete0", "2e-7").param("phie0", "0.7").param("txe0", "0.006").param("tye0", "-0.004");
    d.param("womc", "0.04").param("tetomc", "3e-7").param("phiomc", "2.1").param("txomc", "0.005");
    d.param("tyomc", "-0.008");
    d.mirror("t11", "0.1").mirror("t21", "0.08").mirror("tr1", "0.1");
    // The beam splitter has neither tilt nor offset: its coating and both its
    // transmission maps are lopsided height maps.
    std::filesystem::create_directories("CARTES");
    const char* maps[][2] = {{"ndefichcsplit", "bs_coating.map"}, {"ndefichtsplitn", "bs_north.map"},
                             {"ndefichtsplitw", "bs_west.map"}};
    int k = 0;
    for (const auto& m : maps) {
        ++k;
        const int nm = 9;
        const double half = 0.175;
        std::ofstream f(std::string("CARTES/") + m[1]);
        f << nm << "\n" << nm << "\n" << -half << "\n" << half << "\n" << -half << "\n" << half << "\n";
        for (int a = 0; a < nm; ++a)
            for (int b = 0; b < nm; ++b) {
                const double u = -1 + 2.0 * a / (nm - 1), v = -1 + 2.0 * b / (nm - 1);
                f << 1e-8 * (k * u + 0.7 * v + 1.5 * u * v + 0.9 * k * u * u * u - 0.4 * v * v) << "\n";
            }
        d.mirror(m[0], m[1]);
    }
    return d;
}

}  // namespace

// A few passes of a detector whose every mirror is lopsided in x and in y,
// against the plain sequence of the model's steps: the first pass, joint
// passes (every field, error and strain to the last bit, the strain after the
// mode cleaner with a reference mode built here), the final pass (the
// end-mirror transmissions, the field reflected toward the laser and the 13
// result fields to the last bit) and the report rows made of them; at one and
// at three threads.
TEST_F(PemlopAs, LopsidedDetectorIsThePlainSequence)
{
    using namespace operators::asdetector;
    using plain::F;
    using plain::O;
    using plain::P;
    using plain::S;
    using plain::map3;
    const int threads = parallel::threads();
    const std::size_t min_work = parallel::set_min_work(0);
    for (const auto& c : sr_thread_cases) {
        SCOPED_TRACE(std::string(c.sr ? "SR" : "no SR") + ", threads " + std::to_string(c.nthreads));
        parallel::set_threads(c.nthreads);
        load(lopsided(Detector()), 16, c.sr);
        init::nug = 300.0;
        init::eps_rec = 0;  // no stop
        using namespace mirrors;
        ASSERT_NE(alphas * betas, 1.0);
        {
            Model m(init::e0, "unlock");
            // First pass: the injection to the beam splitter and into both
            // arms, scaled by the arms' start factors.
            const operators::asfield in3{{init::e0, hilbert::newfield(), hilbert::newfield()}};
            const operators::asfield e0tr = P(map3(prm1.tmap), in3);
            const operators::asfield bs = O(3, F(P(map3(prm3.rmapc), O(7, F(P(map3(prm2.rmapa), O(6, e0tr)))))));
            const operators::asfield n0 = O(4, P(map3(split.tmapn), bs));
            const operators::asfield w0 = O(5, F(P(map3(split.rmapc), bs)));
            field north = n0.comp(1), west = w0.comp(1);
            for (std::size_t q = 0; q < north.size(); ++q) {
                north[q] = (sic1 * m11.tmap[q]) * north[q];
                west[q] = (sic2 * m21.tmap[q]) * west[q];
            }
            EXPECT_TRUE(plain::same_bits(m.as(Wf::rec).comp(1), e0tr.comp(1)));
            EXPECT_TRUE(plain::same_bits(m.as(Wf::e0tr).comp(1), e0tr.comp(1)));
            EXPECT_TRUE(plain::same_bits(m.as(Wf::north).comp(1), north));
            EXPECT_TRUE(plain::same_bits(m.as(Wf::west).comp(1), west));

            // Four carrier passes, then joint passes (the hand-over forced:
            // the passes are the same whatever the error that selects them).
            // Terminal output kept off the test's own output, one pass at a time.
            auto step = [&m] {
                ::testing::internal::CaptureStdout();
                const bool more = m.step();
                ::testing::internal::GetCapturedStdout();
                return more;
            };
            for (int p = 0; p < 4; ++p) ASSERT_TRUE(step());
            plain::Pass want;
            for (int pass = 0; pass < 3; ++pass) {
                SCOPED_TRACE(pass);
                const std::map<Wf, operators::asfield> in = start_fields(m);
                m.car.recerr = 0;
                ASSERT_TRUE(step());
                want = plain::run(in, c.sr);
                for (const auto& [w, e] : want.f)
                    for (int k = 1; k <= operators::ncomp; ++k)
                        EXPECT_TRUE(plain::same_bits(m.as(w).comp(k), e.comp(k)))
                            << "working field " << static_cast<int>(w) << ", component " << k;
                EXPECT_TRUE(plain::same_bits(m.recerr(), want.recerr));
                for (std::size_t j = 0; j < 4; ++j) EXPECT_TRUE(plain::same_bits(m.sberr[j], want.sberr[j])) << j;
                EXPECT_TRUE(plain::same_bits(m.strain1, want.strain1)) << m.strain1 << " " << want.strain1;
                EXPECT_TRUE(plain::same_bits(m.strain2, want.strain2)) << m.strain2 << " " << want.strain2;
            }
            EXPECT_GT(operators::power_as(2, m.as(Wf::df)), 0.0);

            // Final pass.
            m.final_pass();
            const auto& f = want.f;
            const field ntr = P(map3(m12.tmap), O(1, f.at(Wf::n_new))).comp(1);
            const field wtr = P(map3(m22.tmap), O(2, f.at(Wf::w_new))).comp(1);
            const field rrec =
                S(P(F(map3(prm1.tmap)), O(6, F(P(map3(prm2.rmapa), O(7, F(P(map3(prm3.rmapc), O(3, f.at(Wf::toward_pr3))))))))),
                  F(P(map3(prm1.rmapa), in3)))
                    .comp(1);
            using namespace propag;
            const std::pair<const field*, field> results[] = {
                {&edfc, f.at(Wf::df).comp(1)},        {&erefc, f.at(Wf::toward_pr3).comp(1)},
                {&etr1c, f.at(Wf::tr1).comp(1)},      {&etr2c, f.at(Wf::tr2).comp(1)},
                {&enc, f.at(Wf::n_new).comp(1)},      {&enrefc, f.at(Wf::nref).comp(1)},
                {&entrc, ntr},                        {&ewc, f.at(Wf::w_new).comp(1)},
                {&ewrefc, f.at(Wf::wref).comp(1)},    {&ewtrc, wtr},
                {&erecc, f.at(Wf::rec_new).comp(1)},  {&esrecc, c.sr ? f.at(Wf::srec_new).comp(1) : hilbert::newfield()},
                {&errecc, rrec},
            };
            for (std::size_t r = 0; r < std::size(results); ++r)
                EXPECT_TRUE(plain::same_bits(*results[r].first, results[r].second)) << "result field " << r + 1;

            // The report rows made of these fields.
            report(m, init::e0);
            const auto lines = testenv::read_lines(init::results_path());
            std::size_t row5 = lines.size();
            while (row5 > 0 && lines[row5 - 1] != " *************** RESULTS ***************") --row5;
            ASSERT_GT(row5, 0u);
            auto value = [&](int row, const std::string& label, const std::string& unit) {
                const std::string& l = lines.at(row5 - 1 + static_cast<std::size_t>(row - 5));
                EXPECT_EQ(l.rfind(label, 0), 0u) << l;
                return std::stod(l.substr(label.size(), l.size() - label.size() - unit.size()));
            };
            auto P1 = [](const field& e) { return hilbert::power(e); };
            auto rtloss = [&](int arm, const operators::asfield& a, const field& rin, const field& rend, double r1,
                              double r2) {
                const field rt = F(P(map3(rin), O(arm, F(P(map3(rend), O(arm, a)))))).comp(1);
                return 1 - P1(rt) / (r1 * r1 * r2 * r2 * P1(a.comp(1)));
            };
            field tin = init::e0;
            for (std::size_t q = 0; q < tin.size(); ++q) tin[q] = prm1.tmap[q] * init::e0[q];
            const field& rec = f.at(Wf::rec_new).comp(1);
            // The row's cleaner is the strain's, the reference built here.
            const double o = utilities::omc_power(f.at(Wf::df).comp(1), plain::omc_reference());
            const double c37 = 1 - hilbert::coupl(rec, init::e0), c38 = 1 - hilbert::coupl(rec, tin);
            EXPECT_GT(std::abs(c37 - c38), 1e-3 * std::abs(c37)) << "the two couplings differ";
            const struct {
                int row;
                const char* label;
                const char* unit;
                double want;
            } rows[] = {
                {17, "Losses during a round trip (mirror losses not included)=", "",
                 rtloss(1, f.at(Wf::n_new), m11.rmapc, m12.rmapa, r11c, r12)},
                {27, "Losses during a round trip (mirror losses not included)=", "",
                 rtloss(2, f.at(Wf::w_new), m21.rmapc, m22.rmapa, r21c, r22)},
                {31, "Contrast defect  2P(edfC)/P(erecC)=", "", 2 * P1(f.at(Wf::df).comp(1)) / P1(rec)},
                {32, "Dark fringe power (after OMC)=", "W", o},
                {33, "Contrast defect(after OMC)=", "", 2 * o / P1(rec)},
                {37, "1-Coupling(erecC,ein)=", "", c37},
                {38, "1-Coupling(erecC,ein_tr_prm1)=", "", c38},
                {39, "Power of the beam reflected to the laser  P(eRrecC)=", "W", P1(rrec)},
                {40, "Michelson reflectivity P(erefC)/P(erecC)=", "", P1(f.at(Wf::toward_pr3).comp(1)) / P1(rec)},
                {41, "Interferometer reflectivity P(eRrecC)/P(ein)=", "", P1(rrec) / P1(init::e0)},
            };
            for (const auto& r : rows)
                EXPECT_NEAR(value(r.row, r.label, r.unit), r.want, 1e-6 * std::abs(r.want)) << "row " << r.row;
        }
        fresh_results();
        Detector::release();
    }
    parallel::set_threads(threads);
    parallel::set_min_work(min_work);
}

// The output mode cleaner of the strain is the report's. A dark-port field
// that is the cleaner's reference mode in every component, each with its own
// complex amplitude (the two beat notes of the sidebands with the carrier
// 1.3 rad apart, so that they partly cancel), passes whole, phases included:
// the field after the cleaner is the field before it, and so is the strain.
// A cleaner moved, offset
// or tilted against that field passes the share c of every component, c the
// coupling of the moved reference with the centred one: the row's power is
// multiplied by c and the strain after the cleaner by 1/sqrt(c) (a cleaner
// passes power, so the signal falls as c and the shot noise as sqrt(c)).
// With and without signal recycling, on the model's own reference.
TEST_F(PemlopAs, CleanerOfTheStrainIsTheRowsCleaner)
{
    using operators::asdetector::omc_output;
    using operators::asdetector::strain;
    const struct {
        const char* what;
        double tx, ty, tet, phi;
    } moves[] = {{"centred", 0, 0, 0, 0},       {"offset in x", 0.006, 0, 0, 0}, {"offset in y", 0, -0.004, 0, 0},
                 {"tilted", 0, 0, 3e-5, 0.6}, {"tilted and offset", 0.003, 0.002, 2e-5, 2.0}};
    for (bool sr : {false, true}) {
        SCOPED_TRACE(sr ? "SR" : "no SR");
        operators::asfield e;
        double h0 = 0, row0 = 0;
        for (const auto& mv : moves) {
            SCOPED_TRACE(mv.what);
            load(moderate().param("fenx", "0.1").param("feny", "0.1"), 32, sr);
            init::nug = 100.0;
            // A cleaner of 12 mm at the dark port, on 3 mm samples.
            const double s = sr ? mirrors::alphas * mirrors::betas : 1.0;
            init::womc = 0.012 * s;
            init::distomc = 30.0 * s * s;
            init::txomc = mv.tx, init::tyomc = mv.ty, init::tetomc = mv.tet, init::phiomc = mv.phi;
            Model m(init::e0, "unlock");
            const operators::asfield& ref = m.omc_ref();
            for (int k = 2; k <= operators::ncomp; ++k) ASSERT_TRUE(plain::same_bits(ref.comp(k), ref.comp(1)));
            ASSERT_TRUE(plain::same_bits(ref.comp(1), plain::omc_reference()));
            if (mv.tx == 0 && mv.ty == 0 && mv.tet == 0) {
                const cplx amp[] = {1.0, std::polar(0.3, 2.0), std::polar(0.2, -0.7)};
                for (int k = 1; k <= operators::ncomp; ++k) {
                    e.comp(k) = ref.comp(1);
                    for (cplx& z : e.comp(k)) z *= amp[k - 1];
                }
            }
            operators::asfield o = operators::newasfield();
            omc_output(e, ref, o);
            const double h = strain(o), row = utilities::omc_power(e.comp(1), ref.comp(1));
            const double c = hilbert::coupl(e.comp(1), ref.comp(1));
            if (mv.tx == 0 && mv.ty == 0 && mv.tet == 0) {
                for (int k = 1; k <= operators::ncomp; ++k) {
                    double dmax = 0, emax = 0;
                    for (std::size_t q = 0; q < e.comp(k).size(); ++q) {
                        dmax = std::max(dmax, std::abs(o.comp(k)[q] - e.comp(k)[q]));
                        emax = std::max(emax, std::abs(e.comp(k)[q]));
                    }
                    EXPECT_LT(dmax, 1e-12 * emax) << "component " << k;
                }
                EXPECT_NEAR(h / strain(e), 1.0, 1e-12);
                EXPECT_NEAR(row / hilbert::power(e.comp(1)), 1.0, 1e-12);
                EXPECT_NEAR(c, 1.0, 1e-12);
                h0 = h, row0 = row;
            } else {
                EXPECT_GT(c, 0.3);
                EXPECT_LT(c, 0.95);
                EXPECT_NEAR(row / row0, c, 1e-12);
                EXPECT_NEAR(h / h0, 1 / std::sqrt(c), 1e-12);
            }
            Detector::release();
        }
    }
}

// A detector without signal recycling whose mirror file says so by an SR1
// that reflects nothing (its transmission and loss add up to 1, so the
// signal-recycling path stays in the passes): the rows after the cleaner and
// both strains are finite, the cleaner the limit of an SR1 that reflects a
// little.
TEST_F(PemlopAs, SR1ThatReflectsNothingGivesFiniteCleanerRows)
{
    std::vector<double> rows;
    for (const char* loss : {"0.5", "0.4999999999"}) {
        SCOPED_TRACE(loss);
        Detector d;
        d.mirror("t11", "0.014").mirror("t21", "0.014");
        d.param("ndimx", "1").param("ndimy", "1").mirror("td1", "0.5").mirror("pd1", loss);
        d.load();
        d.recycling_beam();
        Detector::recycled_kernels(true);
        ASSERT_EQ(mirrors::rsrm1 == 0.0, std::string(loss) == "0.5");
        init::nug = 100.0;
        tune_one_sample(true);
        set_phase(1, std::arg(K(1)) + 0.03);
        set_phase(2, std::arg(K(2)) - 0.02);
        set_phase(5, std::arg(K(5)) + 0.05);
        double s1 = 0, s2 = 0;
        ::testing::internal::CaptureStdout();
        operators::pemlop_as(init::e0, "lock", s1, s2);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("warning"), std::string::npos) << out;
        EXPECT_TRUE(std::isfinite(s1) && std::isfinite(s2)) << s1 << " " << s2;
        const auto lines = testenv::read_lines(dir.results() + "/results.out");
        double row = nan_v;
        for (const std::string& l : lines) {
            for (const char* label : {"Dark fringe power (after OMC)=", "Contrast defect(after OMC)=", "Dark Fringe SNR#"})
                if (l.rfind(label, 0) == 0) {
                    EXPECT_EQ(l.find("NaN"), std::string::npos) << l;
                    if (std::string(label).rfind("Dark fringe", 0) == 0) row = std::stod(l.substr(std::strlen(label)));
                }
        }
        EXPECT_GT(row, 0.0);
        rows.push_back(row);
        fresh_results();
        Detector::release();
    }
    // On one sample the cleaner passes the whole dark port either way; the
    // dark port itself moves by about twice the amplitude SR1 reflects (1e-5).
    EXPECT_NEAR(rows[0] / rows[1], 1.0, 1e-4);
}
