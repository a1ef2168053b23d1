// The input-mode-cleaner models: resonant build-up against the two-mirror
// closed forms on the reference geometry, energy balance, mismatched and
// shifted beams, the lock cadence and stop test against a scalar emulation on
// one sample, the pass limit, the report and analysis blocks as golden texts,
// the translated and the diaphragm variants, bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "modecleaner/imc.hpp"
#include "modecleaner/imcsetup.hpp"
#include "propagation/propag.hpp"
#include "support/testenv.hpp"
#include "support/report_end.hpp"
#include "mirrors/mirutils.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/refmodes.hpp"
#include "files/textio.hpp"
#include "beams/tilt.hpp"

namespace {

using imctest::Geometry;
using imctest::Model;
using imctest::reported;
using imctest::results;

class ImcTest : public ::testing::Test {
protected:
    void TearDown() override { imctest::teardown(); }
    testenv::ScratchDir dir;
};

// Unit-power TEM00 beam of waist w centred at (x0, y0) (Hermite-Gauss basis).
field beam(double w, double x0 = 0.0, double y0 = 0.0)
{
    const std::string keep = init::base;
    init::base = "HG";
    field e = hilbert::deftem(0, 0, w, 0.0, x0, y0);
    init::base = keep;
    return e;
}

// The uniform beam of unit amplitude.
field uniform() { return field(hilbert::gridsize(), cplx(1.0, 0.0)); }

// Two-mirror closed forms of the locked cavity for a beam in its eigenmode:
// input mirror t_in, r_in; the far mirror r_out r_end, g = r_in r_out r_end.
struct Closed {
    double gain, refl, trans;
};
Closed closed(const Geometry& g)
{
    const double rin = std::sqrt(1 - g.tin - g.pin), rout = std::sqrt(1 - g.tout - g.pout);
    const double rend = std::sqrt(1 - g.tend - g.pend);
    const double gg = rin * rout * rend, den = (1 - gg) * (1 - gg);
    const double rr = rin - (1 - g.pin) * rout * rend;
    return {g.tin / den, rr * rr / den, g.tin * g.tout / den};
}

// ---------------------------------------------------------------------------
// Physics on the reference geometry
// ---------------------------------------------------------------------------

// A matched TEM00 beam in the locked cavity: the powers of the two-mirror
// closed forms. T_in = T_out = 0.1 is impedance-matched (everything is
// transmitted); T_out = 0.05 under-couples it: gain 17.6187, reflection
// 0.119067, transmission 0.880933. Lossless mirrors: R + T = 1. The report
// block shows the same numbers, and no screening or round-trip loss.
TEST_F(ImcTest, MatchedBeamFollowsTheTwoMirrorClosedForms)
{
    struct Case {
        double tout;
        double gain, refl, trans;  // independent figures (0: closed form only)
    };
    for (const Case& c : {Case{0.1, 10.0, 0.0, 1.0}, Case{0.05, 17.6187, 0.119067, 0.880933}}) {
        SCOPED_TRACE(c.tout);
        Geometry g;
        g.tout = c.tout;
        imctest::setup(g);
        const field e = beam(g.waist());
        const imctest::Run r = imctest::run(Model::imc, e, "lock");
        const double pe = hilbert::power(e);
        const double q = hilbert::power(r.eimc) / pe, refl = hilbert::power(r.eref) / pe;
        const double tr = hilbert::power(r.etr) / pe;
        const Closed k = closed(g);
        EXPECT_NEAR(k.gain, c.gain, 1e-4 * c.gain);
        EXPECT_NEAR(k.trans, c.trans, 1e-6);
        EXPECT_NEAR(k.refl, c.refl, 1e-6);
        if (c.refl == 0.0) {
            EXPECT_NEAR(tr, 1.0, 1e-5);
            EXPECT_LT(refl, 1e-5);
            EXPECT_NEAR(q, 10.0, 1e-4);
        } else {
            EXPECT_NEAR(q, c.gain, 1e-5 * c.gain);
            EXPECT_NEAR(refl, c.refl, 1e-5 * c.refl);
            EXPECT_NEAR(tr, c.trans, 1e-5 * c.trans);
        }
        EXPECT_NEAR(refl + tr, 1.0, 1e-6);
        EXPECT_GT(r.pass, 0);
        EXPECT_LT(r.pass, 2000);
        const auto l = results();
        EXPECT_NEAR(reported(l, "Power enhancement Q="), q, 1e-5 * q);
        EXPECT_NEAR(reported(l, "IMC transmission  P(eIMCtr)/P(e)="), tr, 1e-5);
        for (const char* sc : {"Round trip losses(mirror losses not included)=", "screening(input mirror)=ScMCin=",
                               "screening(output mirror)=ScMCout=", "screening(curved mirror)=ScMCend=",
                               "screening(diaphragm before MCin)=ScdiaphMCin=",
                               "screening(diaphragm after MCout)=ScdiaphMCout="})
            EXPECT_LT(std::abs(reported(l, sc)), 1e-10) << sc;
        EXPECT_LT(reported(l, "1-Coupling(e(n),e(n+1)) 1-Crd="), 1e-12);
        EXPECT_LT(reported(l, "1-Coupling(eIMC,e)="), 1e-6);
        // The equivalent two-mirror cavity: the input mirror's T and the far
        // mirror's 1 - r_out^2 r_end^2.
        if (c.refl != 0.0) {
            EXPECT_NEAR(reported(l, "TIM00="), g.tin, 1e-4);
            EXPECT_NEAR(reported(l, "TOM00="), g.tout, 1e-4);
        }
        imctest::teardown();
    }
}

// A beam that is not the cavity's eigenmode: only its TEM00 part resonates,
// so the transmission falls to about the coupling of the beam with the
// eigenmode, and what is not transmitted is reflected (lossless mirrors).
TEST_F(ImcTest, MismatchedOrShiftedBeamLosesTransmissionByItsCoupling)
{
    Geometry g;
    imctest::setup(g);
    const double wc = g.waist(), dx = init::dx;
    struct Case {
        const char* what;
        field e;
    };
    const field matched = beam(wc);
    for (const Case& c : {Case{"waist 1.3 w_c", beam(1.3 * wc)}, Case{"shifted by 2 samples", beam(wc, 2 * dx)},
                          Case{"shifted by 3 samples in y", beam(wc, 0.0, 3 * dx)}}) {
        SCOPED_TRACE(c.what);
        propag::buildprop(0, g.d, 0.0);
        const imctest::Run r = imctest::run(Model::imc, c.e, "lock");
        const double pe = hilbert::power(c.e);
        const double tr = hilbert::power(r.etr) / pe, refl = hilbert::power(r.eref) / pe;
        const double coupling = hilbert::coupl(c.e, matched);
        EXPECT_LT(coupling, 0.97);
        EXPECT_NEAR(tr, coupling, 0.02);
        EXPECT_NEAR(refl, 1.0 - coupling, 0.02);
        EXPECT_NEAR(refl + tr, 1.0, 1e-6);
    }
}

// ---------------------------------------------------------------------------
// Iteration on one sample against a scalar emulation
// ---------------------------------------------------------------------------

// A uniform beam on 2 x 2 samples, with a flat end mirror and outlines and
// diaphragms that pass every sample, stays uniform (it lives in the zero
// spatial frequency, where the kernel is the number K), and the round trip is
// a product of numbers: MCout i r_out, K, MCend r_end, K again, MCin i r_in:
// RT(x) = -r_in r_out r_end K^2 x.
// The emulation below follows the physics of the model: a pass forms E' =
// RT(E) + t_in e, its error |E' - E|/|E|; on passes 0, 100, 200, ... of a
// locked run K turns by half the phase of conj(E' - t_in e) E; the run stops
// on the first error below eps_cav.
struct Emulated {
    long pass;
    std::complex<double> kernel;
};
Emulated emulate(const Geometry& g, std::complex<double> e, bool lock)
{
    const double rin = std::sqrt(1 - g.tin - g.pin), rout = std::sqrt(1 - g.tout - g.pout);
    const double rend = std::sqrt(1 - g.tend - g.pend), tin = std::sqrt(g.tin);
    std::complex<double> K = std::polar(1.0, g.kphase);
    std::complex<double> E = g.sic1 * e;
    for (long i = 0; i <= 1000000; ++i) {
        const std::complex<double> rt = -(rin * rout * rend) * (K * K) * E;
        const std::complex<double> F = rt + tin * e;
        const double err = std::abs(F - E) / std::abs(E);
        if (lock && i % 100 == 0) K *= std::polar(1.0, 0.5 * std::arg(std::conj(F - tin * e) * E));
        if (err < g.eps) return {i, K};
        E = F;
    }
    return {1000001, K};
}

Geometry one_sample()
{
    Geometry g;
    g.n = 2;
    g.fen = 0.02;
    g.R = std::numeric_limits<double>::infinity();
    g.w0 = 0.01;
    g.tin = 0.05;
    g.tout = 0.03;
    g.eps = 1e-12;
    g.kphase = 1.1;  // off resonance
    return g;
}

// The lock cadence and the mode flag: the flag "lock" (trailing blanks
// allowed) turns slot 0 on passes 0, 100, 200, ... (a start field of zero
// gives no overlap, so its first turn comes on pass 100); any other flag never
// changes slot 0. Pass counts and the final kernel follow the emulation.
TEST_F(ImcTest, LockCadenceAndModeFlagFollowTheScalarEmulation)
{
    struct Case {
        const char* flag;
        double sic1;
        bool locks;
    };
    const Case cases[] = {
        {"lock", 1.0, true},   {"lock   ", 1.0, true}, {"lock", 0.0, true},  {"LOCK", 1.0, false},
        {"Lock", 1.0, false},  {"unlock", 1.0, false}, {"", 1.0, false},     {" lock", 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("flag \"") + c.flag + "\" sic1 " + std::to_string(c.sic1));
        Geometry g = one_sample();
        g.sic1 = c.sic1;
        imctest::setup(g);
        const field e = uniform();
        const cplx k0 = propag::prop_mc[0];
        const imctest::Run r = imctest::run(Model::imc, e, c.flag);
        const Emulated em = emulate(g, e[0], c.locks);
        EXPECT_EQ(r.pass, em.pass);
        if (c.locks) {
            EXPECT_GT(std::abs(propag::prop_mc[0] - k0), 1e-3);
            EXPECT_NEAR(std::arg(propag::prop_mc[0] / em.kernel), 0.0, 1e-9);
        } else {
            EXPECT_EQ(propag::prop_mc[0], k0);
        }
        imctest::teardown();
    }
    // The start field of zero: the run is locked only from pass 100 on.
    Geometry g = one_sample();
    g.sic1 = 0.0;
    EXPECT_GT(emulate(g, 1.0, true).pass, 100);
}

// The stop test: an error exactly equal to eps_cav goes on; the first pass
// stops with " i= 0" when its error is below the threshold, and the reflected
// field is then formed from the start field sic1 e (locked, with the kernel as
// the lock step of that pass turned it).
TEST_F(ImcTest, StopTestIsStrictAndAFirstPassStopUsesTheStartField)
{
    Geometry g = one_sample();
    g.sic1 = 2.0;
    g.eps = 1e300;
    imctest::setup(g);
    const field e = uniform();
    const imctest::Run first = imctest::run(Model::imc, e, "unlock");
    EXPECT_EQ(first.out, " i= 0\n");
    // RT(sic1 e) on one sample, and the reflection of the start field.
    const field start(e.size(), g.sic1 * e[0]);
    const double err0 = hilbert::disth(start, first.eimc) / std::sqrt(hilbert::power(start));
    const double gg = std::sqrt(1 - g.tin) * std::sqrt(1 - g.tout);
    const cplx K = propag::prop_mc[0];
    const cplx rt = -gg * K * K * start[0];
    EXPECT_NEAR(std::abs(first.eimc[0] - (rt + std::sqrt(g.tin) * e[0])), 0.0, 1e-14);
    const cplx iin = K * K * cplx(0, std::sqrt(1 - g.tout)) * start[0];  // back at MCin, before it
    const cplx ref = cplx(0, std::sqrt(1 - g.tin)) * e[0] + std::sqrt(g.tin) * iin;
    EXPECT_NEAR(std::abs(first.eref[0] - ref), 0.0, 1e-14);
    const auto l = results();
    EXPECT_NEAR(reported(l, "1-Coupling(e(n),e(n+1)) 1-Crd="), reported(l, "1-Coupling(eIMC,e)="), 1e-12);

    // Locked, pass 0 both locks and stops: its lock step turns the kernel
    // before the stop test ends the loop, so the reflected field is formed
    // with the turned kernel.
    propag::buildprop(0, g.d, g.kphase);
    const imctest::Run locked = imctest::run(Model::imc, e, "lock");
    EXPECT_EQ(locked.out, " i= 0\n");
    const cplx K1 = propag::prop_mc[0];
    EXPECT_GT(std::abs(K1 - K), 1e-3);
    EXPECT_NEAR(std::arg(K1 / emulate(g, e[0], true).kernel), 0.0, 1e-9);
    const cplx iin1 = K1 * K1 * cplx(0, std::sqrt(1 - g.tout)) * start[0];
    EXPECT_NEAR(std::abs(locked.eref[0] - (cplx(0, std::sqrt(1 - g.tin)) * e[0] + std::sqrt(g.tin) * iin1)), 0.0,
                1e-14);
    EXPECT_NEAR(std::abs(locked.eimc[0] - first.eimc[0]), 0.0, 1e-14);  // formed before the turn
    propag::buildprop(0, g.d, g.kphase);

    init::eps_cav = err0;
    EXPECT_GE(imctest::run(Model::imc, e, "unlock").pass, 1);
    init::eps_cav = std::nextafter(err0, 1e300);
    EXPECT_EQ(imctest::run(Model::imc, e, "unlock").pass, 0);
}

// The pass limit: a threshold of 0 is never met, so all 1,000,001 passes run,
// the terminal shows 1000001 and the field that entered the last pass is the
// one it produced (1 - Crd is 0).
TEST_F(ImcTest, PassLimitOnOneSample)
{
    Geometry g = one_sample();
    g.eps = 0.0;
    imctest::setup(g);
    const imctest::Run r = imctest::run(Model::imc, uniform(), "lock");
    EXPECT_EQ(r.out, " i= 1000001\n");
    EXPECT_EQ(reported(results(), "1-Coupling(e(n),e(n+1)) 1-Crd="), 0.0);
}

// A zero beam on 4 x 4 samples: every error is 0/0, so the loop stops at its
// first pass, saying that no light enters (status 1), before any lock step,
// report or analysis.
TEST_F(ImcTest, ZeroBeamStopsAtTheFirstPass)
{
    Geometry g;
    g.n = 4;
    imctest::setup(g);
    const field zero = hilbert::newfield();
    const cplx k0 = propag::prop_mc[5];
    const auto before = results();
    imctest::Run r;
    try {
        imctest::run(r, Model::imc, zero, "lock");
        ADD_FAILURE() << "a zero beam went through";
    } catch (const textio::RunError& err) {
        EXPECT_EQ(err.status, 1);
        EXPECT_EQ(std::string(err.what()).rfind(" input mode cleaner, carrier: no light enters the intracavity field "
                                                "(its power stays 0 at pass 0)", 0), 0u) << err.what();
    }
    EXPECT_EQ(propag::prop_mc[5], k0);
    EXPECT_EQ(results(), before);
}

}  // namespace

namespace {

// A golden line: the text itself, or (tol >= 0) a label and a number that may
// differ from the golden one by tol, in the same layout (a fixed-format line
// keeps its width and its unit).
struct Golden {
    std::string text;
    double tol = -1;
};

void expect_golden(const std::vector<std::string>& got, const std::vector<Golden>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("record " + std::to_string(k + 1) + ": " + want[k].text);
        const std::string& w = want[k].text;
        if (want[k].tol < 0) {
            EXPECT_EQ(got[k], w);
            continue;
        }
        // The label ends at its '=', or before the 13-character number field.
        const std::size_t eq = w.find('=') != std::string::npos ? w.rfind('=') : w.size() - 14;
        ASSERT_EQ(got[k].substr(0, eq + 1), w.substr(0, eq + 1)) << got[k];
        const bool free = w[0] == ' ';
        if (!free) {
            EXPECT_EQ(got[k].size(), w.size()) << got[k];
            EXPECT_EQ(got[k].back() == 'W', w.back() == 'W') << got[k];
        }
        const std::string label = w.substr(free ? 1 : 0, eq + (free ? 0 : 1));
        EXPECT_NEAR(reported({got[k]}, label), reported({w}, label), want[k].tol) << got[k];
    }
}

// The three analysis blocks of a field in the matched mode of waist w_c.
std::vector<Golden> beam_block(const char* title)
{
    return {{"  "},
            {"  "},
            {title},
            {" ***Coupling with perfect modes***"},
            {"Coupling with TEM00 1.000000E+00", 1e-9},
            {"Coupling with HG10 0.000000E+00", 1e-9},
            {"Coupling with HG01 0.000000E+00", 1e-9},
            {"Coupling with HG20 0.000000E+00", 1e-9},
            {"Coupling with HG11 0.000000E+00", 1e-9},
            {"Coupling with HG02 0.000000E+00", 1e-9},
            {"  "},
            {" ***Mean positions in x, y***"},
            {"xmoy= 0.000000E+00", 1e-12},
            {"ymoy= 0.000000E+00", 1e-12},
            {" horizontal width= 0.00069207", 1e-8},
            {" vertical width= 0.00069207", 1e-8}};
}

// Everything a run appends to the results file, in its order: the report
// block, the two blank lines, the reference modes' record, the carrier block
// with the fit of the equivalent cavity (input mirror T = 0.1, far mirror
// 1 - r_out^2 r_end^2 = 0.05), then the beam analysis of eIMC, eIMCref and
// eIMCtr. Under-coupled cavity T_in = 0.1, T_out = 0.05, matched beam.
TEST_F(ImcTest, ReportAndAnalysisBlocksAreTheGoldenText)
{
    Geometry g;
    g.tout = 0.05;
    imctest::setup(g);
    const std::size_t n0 = results().size();
    const testenv::ReportEnds ends;
    const imctest::Run r = imctest::run(Model::imc, beam(g.waist()), "lock");
    // The report and the beam analyses are noted whole where they end.
    EXPECT_TRUE(ends.whole_at_end()) << ends.sizes.size();
    EXPECT_EQ(init::base, "LG");
    const auto all = results();
    const std::vector<std::string> got(all.begin() + static_cast<long>(n0), all.end());
    std::vector<Golden> want = {
        {"  "},
        {" Input mode cleaner cavity"},
        {"Power of the beam before the input mirror  P(e)= 1.00000E+00W"},
        {"Intracavity beam power  P(eIMC)= 1.76187E+01W", 2e-4},
        {"Power enhancement Q= 1.76187E+01", 2e-4},
        {"Power of the beam transmitted by the IMC P(eIMCtr)= 8.80933E-01W", 1e-5},
        {"Reflected beam power  P(eIMCref)= 1.19067E-01W", 1e-5},
        {"IMC reflection  P(eIMCref)/P(e)= 1.19067E-01", 1e-5},
        {"IMC transmission  P(eIMCtr)/P(e)= 8.80933E-01", 1e-5},
        {"Round trip losses(mirror losses not included)= 0.00000E+00", 1e-12},
        {"screening(input mirror)=ScMCin= 0.00000E+00", 1e-12},
        {"screening(output mirror)=ScMCout= 0.00000E+00", 1e-12},
        {"screening(curved mirror)=ScMCend= 0.00000E+00", 1e-12},
        {"screening(diaphragm before MCin)=ScdiaphMCin= 0.00000E+00", 1e-12},
        {"screening(diaphragm after MCout)=ScdiaphMCout= 0.00000E+00", 1e-12},
        {"1-Coupling(e(n),e(n+1)) 1-Crd= 0.00000E+00", 1e-12},
        {"1-Coupling(eIMC,e)= 0.00000E+00", 1e-9},
        {"coupling defect (MCin) defcoupMCin= 0.00000E+00", 1e-9},
        {"coupling defect (MCout) defcoupMCout= 0.00000E+00", 1e-9},
        {"coupling defect (MCend) defcoupMCend= 0.00000E+00", 1e-9},
        {"  "},
        {"  "},
        {"Perfect modes = TEM(m,n,z=      0.000m) of width       0.001m in z=0"},
        {" *************** Analyzis of the carrier ***************"},
        {"  "},
        {" CARRIER CALCULATIONS"},
        {" RIMC00= 0.119067", 1e-6},
        {" GIMC00= 17.6187", 2e-4},
        {" TIM00= 0.1", 1e-6},
        {" TOM00= 0.05", 1e-6},
    };
    for (const char* t : {" ***** IMC intracavity field : eIMC *****", " ***** Field reflected by the IMC : eIMCref *****",
                          " ***** Field transmitted by the IMC : eIMCtr *****"})
        for (const Golden& x : beam_block(t)) want.push_back(x);
    expect_golden(got, want);
}

// The fit's failure: a cavity whose TEM00 gain and reflectivity no
// equivalent two-mirror cavity reaches from its start writes the one line
// "no convergence for the north arm calculations" instead of TIM00 and TOM00.
// (A lossy far mirror at T_in = 0.1 with a start at T = 1 leaves the range of
// the real square roots.)
TEST_F(ImcTest, FailedFitWritesTheFailureLine)
{
    Geometry g;
    g.n = 32;
    g.fen = 6e-3;
    g.t11 = 1.0;
    imctest::setup(g);
    imctest::run(Model::imc, beam(g.waist()), "lock");
    const auto l = results();
    auto g0 = std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind(" GIMC00=", 0) == 0; });
    ASSERT_NE(g0, l.end());
    EXPECT_EQ(*(g0 + 1), " no convergence for the north arm calculations");
    EXPECT_EQ(*(g0 + 2), "  ");
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind(" TIM00=", 0) == 0; }), 0);
}

// ---------------------------------------------------------------------------
// The translated and the diaphragm variants
// ---------------------------------------------------------------------------

// The lines a call appends to the results file.
std::vector<std::string> appended(std::size_t from)
{
    const auto l = results();
    return {l.begin() + static_cast<long>(from), l.end()};
}

// A translation below one grid step moves nothing: imctrans gives imc's
// fields, terminal line and results-file records to the last bit.
TEST_F(ImcTest, TranslationBelowOneSampleIsThePlainModelBitForBit)
{
    Geometry g;
    g.n = 32;
    g.tout = 0.05;
    imctest::setup(g);
    const field e = beam(g.waist(), init::dx);
    std::size_t n0 = results().size();
    const imctest::Run a = imctest::run(Model::imc, e, "lock");
    const auto blocka = appended(n0);
    for (const double frac : {0.5, -0.999}) {
        SCOPED_TRACE(frac);
        propag::buildprop(0, g.d, g.kphase);
        n0 = results().size();
        const imctest::Run b = imctest::run(Model::imctrans, e, "lock", frac * init::dx);
        EXPECT_EQ(b.out, a.out);
        EXPECT_TRUE(b.eimc == a.eimc);
        EXPECT_TRUE(b.etr == a.etr);
        EXPECT_TRUE(b.eref == a.eref);
        EXPECT_EQ(appended(n0), blocka);
    }
}

// Plain transcription of the translated round trip with the field toolkit's
// allocating operations: eIMC of the first pass from htrans(sic1 e, -dtrans),
// and c' (the beam leaving MCout after the diaphragm and the shift).
struct Transcribed {
    field eimc, cprime, hprime;
};
Transcribed translated_pass(const field& e, double dtrans)
{
    using namespace hilbert;
    const double r = 0.0175;
    field x = newfield();
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = mirrors::sic1 * e[k];
    x = utilities::htrans(x, -dtrans);
    field a(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) a[k] = mirrors::mcout.rmapa[k] * x[k];
    Transcribed t;
    t.cprime = utilities::htrans(mirutils::ediaph(hflip(a), r), -dtrans);
    field d = propag::diffract(0, t.cprime);
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = mirrors::mcend.rmapa[k] * d[k];
    t.hprime = utilities::htrans(propag::diffract(0, hflip(d)), dtrans);
    field l = mirutils::ediaph(t.hprime, r);
    for (std::size_t k = 0; k < l.size(); ++k) l[k] = mirrors::mcin.rmapc[k] * l[k];
    t.eimc = hflip(l);
    for (std::size_t k = 0; k < l.size(); ++k) t.eimc[k] += mirrors::mcin.tmap[k] * e[k];
    return t;
}

double maxdiff(const field& a, const field& b)
{
    double m = 0;
    for (std::size_t k = 0; k < a.size(); ++k) m = std::max(m, std::abs(a[k] - b[k]));
    return m;
}

// Closed-grid intensity dump: 6 header records and (n+1)^2 values.
std::vector<double> dump(const std::string& path)
{
    std::vector<double> v;
    for (const std::string& s : testenv::read_lines(path)) {
        double x = 0;
        EXPECT_TRUE(textio::parse_real(std::string(textio::trim(s.substr(1))), x)) << s;
        v.push_back(x);
    }
    return v;
}

// Shifts by whole samples toward decreasing x for a positive translation on
// the way to MCend (+2.7 dx: -2, back +2; -2.7 dx: +2, back -2), across the
// edge of the periodic grid for a large one; the first pass and the two
// dumps follow the transcription. Each dump holds 6 + (n+1)^2 records: the
// header n+1, n+1, -+outfenx/2, -+outfeny/2, then the closed-grid intensities.
TEST_F(ImcTest, TranslationShiftsWholeSamplesAndDumpsTheTranslatedLeg)
{
    Geometry g;
    g.n = 16;
    g.eps = 1e300;  // one pass
    imctest::setup(g);
    const double dx = init::dx;
    const field e = beam(g.waist(), 2 * dx, -dx);
    for (const double d : {2.7 * dx, -2.7 * dx, 13.2 * dx, -15.5 * dx}) {
        SCOPED_TRACE(d / dx);
        const imctest::Run r = imctest::run(Model::imctrans, e, "unlock", d);
        EXPECT_EQ(r.pass, 0);
        const Transcribed t = translated_pass(e, d);
        EXPECT_LT(maxdiff(r.eimc, t.eimc), 1e-12);
        const int n = g.n;
        for (const auto& [name, f] : {std::pair<const char*, const field*>{"e_bediaph_aftr", &t.hprime},
                                      std::pair<const char*, const field*>{"e_afdiaph&tr", &t.cprime}}) {
            SCOPED_TRACE(name);
            const std::vector<double> v = dump(dir.results() + "/" + name);
            ASSERT_EQ(v.size(), 6u + static_cast<std::size_t>((n + 1) * (n + 1)));
            EXPECT_EQ(v[0], n + 1);
            EXPECT_EQ(v[2], -init::outfenx / 2);
            EXPECT_EQ(v[5], init::outfeny / 2);
            double worst = 0, sum = 0;
            for (int i = 1; i <= n + 1; ++i)
                for (int j = 1; j <= n + 1; ++j) {
                    const cplx z = (*f)[hilbert::idx(i > n ? 1 : i, j > n ? 1 : j)];
                    const double got = v[6 + static_cast<std::size_t>((i - 1) * (n + 1) + (j - 1))];
                    worst = std::max(worst, std::abs(got - std::norm(z)));
                    if (i <= n && j <= n) sum += got;
                }
            EXPECT_LT(worst, 1e-9);
            EXPECT_NEAR(sum * init::dx * init::dy, hilbert::power(*f), 1e-9);
        }
    }
}

// Translating the leg to MCend by several beam radii takes the beam off a
// small end mirror: the transmission falls and the end mirror's screening
// rises; the coupling defect on MCend is still taken on the untranslated chain.
TEST_F(ImcTest, LargeTranslationLowersTransmissionAndRaisesEndScreening)
{
    Geometry g;
    g.n = 32;
    g.rmend = 2e-3;
    imctest::setup(g);
    const field e = beam(g.waist());
    std::vector<double> trans, screen;
    for (const double d : {0.0, 2.5e-3}) {
        propag::buildprop(0, g.d, g.kphase);
        const imctest::Run r = imctest::run(Model::imctrans, e, "lock", d);
        const auto l = results();
        trans.push_back(reported(l, "IMC transmission  P(eIMCtr)/P(e)="));
        screen.push_back(reported(l, "screening(curved mirror)=ScMCend="));
    }
    EXPECT_GT(trans[0], 0.99);
    EXPECT_LT(trans[1], 0.5 * trans[0]);
    EXPECT_LT(screen[0], 1e-4);
    EXPECT_GT(screen[1], 0.5);
}

// The diaphragm on the whole field at MCin: a beam whose light lies wholly
// beyond 17.5 mm never enters the round trip. eIMC is the injected field
// from pass 0 on, so the loop stops on pass 1; nothing is transmitted and the
// reflected field is the prompt reflection alone. The report shows the
// diaphragm taking everything; the analysis of the zero transmitted field
// writes its undefined values with one warning, and the run ends normally.
TEST_F(ImcTest, DiaphragmOnTheInjectedBeamStopsABeamOutsideIt)
{
    Geometry g;
    g.n = 32;
    g.fen = 0.08;
    g.rmin = g.rmout = 0.06;
    g.eps = 1e-9;
    imctest::setup(g);
    field e = beam(3e-3, 0.03, 0.0);
    for (int j = 1; j <= g.n; ++j)
        for (int i = 1; i <= g.n; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            if (std::sqrt(x * x + y * y) <= 0.0175) e[hilbert::idx(i, j)] = 0;
        }
    imctest::Run r;
    imctest::run(r, Model::imctemp, e, "lock");
    EXPECT_EQ(r.out.rfind(" i= 1\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" warning: beam analysis of eIMCtr, undefined"), std::string::npos) << r.out;
    for (const cplx& z : r.etr) EXPECT_EQ(z, cplx(0, 0));
    field inj(e.size()), prompt(e.size());
    for (std::size_t k = 0; k < e.size(); ++k) {
        inj[k] = mirrors::mcin.tmap[k] * e[k];
        prompt[k] = mirrors::mcin.rmapa[k] * e[k];
    }
    EXPECT_GT(hilbert::power(inj), 0.05);
    EXPECT_TRUE(r.eimc == inj);
    EXPECT_LT(maxdiff(r.eref, hilbert::hflip(prompt)), 1e-15);
    EXPECT_EQ(reported(results(), "screening(diaphragm before MCin)=ScdiaphMCin="), 1.0);
    const auto l = results();
    EXPECT_EQ(l.back(), " vertical width= 0.");
}

// Fields that are dark, or dark on the row through y = 0: a beam in y > 0
// only, beyond the diaphragms (also when shifted by the translation). Nothing circulates, so eIMC is the injected
// field and eIMCref the prompt reflection, both lit but dark on the central
// row (horizontal width 0, one warning each), and eIMCtr is dark (undefined
// couplings and mean positions, one warning). Every model goes on to its end,
// imctrans to its two dumps, which hold the dark translated leg.
TEST_F(ImcTest, DarkOrOffCentreFieldsAreAnalysedAndTheRunGoesOn)
{
    Geometry g;
    g.n = 32;
    g.fen = 0.08;
    g.rmin = g.rmout = 0.06;
    imctest::setup(g);
    field e = beam(3e-3, 0.0, 0.03);
    for (int j = 1; j <= g.n; ++j)
        for (int i = 1; i <= g.n; ++i) {
            const double x = hilbert::xcoord(i), y = hilbert::ycoord(j);
            if (y <= 0.0 || std::sqrt(x * x + y * y) <= 0.025) e[hilbert::idx(i, j)] = 0;
        }
    for (const Model m : {Model::imc, Model::imctemp, Model::imctrans}) {
        SCOPED_TRACE(static_cast<int>(m));
        std::filesystem::remove(dir.results() + "/e_bediaph_aftr");
        std::filesystem::remove(dir.results() + "/e_afdiaph&tr");
        const std::size_t n0 = results().size();
        const imctest::Run r = imctest::run(m, e, "lock", 2 * init::dx);
        EXPECT_EQ(r.pass, 1);
        EXPECT_EQ(r.out.rfind(" i= 1\n", 0), 0u) << r.out;
        for (const char* w : {" warning: horizontal width of eIMC, undefined", " warning: horizontal width of eIMCref, undefined",
                              " warning: beam analysis of eIMCtr, undefined"})
            EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
        EXPECT_EQ(r.out.find("vertical width of"), std::string::npos) << r.out;
        const auto l = appended(n0);
        std::vector<double> hw, vw, ym;
        const auto after = [](const std::string& s, const std::string& label, std::vector<double>& to) {
            if (s.rfind(label, 0) == 0) to.push_back(std::strtod(s.c_str() + label.size(), nullptr));
        };
        for (const std::string& s : l) {
            after(s, " horizontal width=", hw);
            after(s, " vertical width=", vw);
            after(s, "ymoy=", ym);
        }
        ASSERT_EQ(hw.size(), 3u);
        ASSERT_EQ(vw.size(), 3u);
        ASSERT_EQ(ym.size(), 3u);
        EXPECT_EQ(hw, (std::vector<double>{0.0, 0.0, 0.0}));
        EXPECT_GT(vw[0], 0.0);  // the column through x = 0 is lit
        EXPECT_GT(vw[1], 0.0);
        EXPECT_EQ(vw[2], 0.0);
        EXPECT_NEAR(ym[0], 0.03, 3e-3);  // the beam's side of the grid
        EXPECT_NEAR(ym[1], 0.03, 3e-3);
        EXPECT_TRUE(std::isnan(ym[2]));
        EXPECT_EQ(std::count(l.begin(), l.end(), "Coupling with TEM00          NaN"), 1);
        const bool dumps = m == Model::imctrans;
        for (const char* name : {"e_bediaph_aftr", "e_afdiaph&tr"}) {
            const std::string path = dir.results() + "/" + name;
            ASSERT_EQ(std::filesystem::exists(path), dumps) << name;
            if (!dumps) continue;
            const std::vector<double> v = dump(path);
            ASSERT_EQ(v.size(), 6u + 33u * 33u);
            EXPECT_EQ(*std::max_element(v.begin() + 6, v.end()), 0.0);
        }
    }
}

// Where no diaphragm clips, moving the diaphragm changes nothing: imctemp
// gives imc's fields to rounding.
TEST_F(ImcTest, DiaphragmVariantAgreesWithThePlainModelWithoutClipping)
{
    Geometry g;
    g.n = 32;
    g.tout = 0.05;
    imctest::setup(g);
    const field e = beam(g.waist(), init::dx);
    const imctest::Run a = imctest::run(Model::imc, e, "lock");
    propag::buildprop(0, g.d, g.kphase);
    const imctest::Run b = imctest::run(Model::imctemp, e, "lock");
    const double s = std::sqrt(hilbert::power(a.eimc));
    EXPECT_LT(hilbert::disth(a.eimc, b.eimc) / s, 1e-8);
    EXPECT_LT(hilbert::disth(a.etr, b.etr) / s, 1e-8);
    EXPECT_LT(hilbert::disth(a.eref, b.eref) / s, 1e-8);
}

// ---------------------------------------------------------------------------
// Bad input
// ---------------------------------------------------------------------------

// An LG type outside "cos", "sin", "R&I" stops the run (status 1) in the
// carrier analysis when the reference modes are built: the results file ends
// with the report block and the two blank lines before them.
TEST_F(ImcTest, BadLaguerreGaussTypeStopsAfterTheTwoBlankLines)
{
    Geometry g;
    g.n = 16;
    imctest::setup(g);
    init::lgtype = "abc";
    imctest::Run r;
    try {
        imctest::run(r, Model::imc, beam(g.waist()), "lock");
        ADD_FAILURE() << "no error";
    } catch (const textio::RunError& err) {
        EXPECT_EQ(err.status, 1);
        EXPECT_NE(std::string(err.what()).find("error in the type of the LG mode"), std::string::npos);
    }
    const auto l = results();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[l.size() - 1], "  ");
    EXPECT_EQ(l[l.size() - 2], "  ");
    EXPECT_EQ(l[l.size() - 3].rfind("coupling defect (MCend) defcoupMCend=", 0), 0u);
}

// A missing results file ends a model run with a message naming the file
// (status 2) when the report is written, after the iteration.
TEST_F(ImcTest, MissingResultsFileIsReported)
{
    Geometry g;
    g.n = 16;
    imctest::setup(g);
    std::filesystem::remove(init::results_path());
    imctest::Run r;
    try {
        imctest::run(r, Model::imc, beam(g.waist()), "lock");
        ADD_FAILURE() << "no error";
    } catch (const textio::RunError& err) {
        EXPECT_EQ(err.status, 2);
        EXPECT_NE(std::string(err.what()).find("results.out"), std::string::npos) << err.what();
    }
    EXPECT_EQ(r.out.rfind(" i= ", 0), 0u);
}

// Models refuse to run before the mode-cleaner mirrors or slot 0 exist.
TEST_F(ImcTest, UnbuiltMirrorsOrKernelAreRefused)
{
    Geometry g;
    g.n = 8;
    imctest::setup(g);
    const field e = beam(g.waist());
    propag::releaseprop(0);
    EXPECT_THROW(imctest::run(Model::imc, e, "lock"), textio::RunError);
    propag::buildprop(0, g.d, 0.0);
    mirrors::release_imc();
    EXPECT_THROW(imctest::run(Model::imctemp, e, "lock"), textio::RunError);
}

}  // namespace
