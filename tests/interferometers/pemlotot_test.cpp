// The full detector with video sidebands: sidebands that see the carrier's
// kernels reproduce its relative powers, anti-resonant arms, the symmetry of
// lower and upper sidebands, the energy balance, the bookkeeping of pairs,
// input beam and kernels, the report blocks and field files, and a missing
// results file.
#include "interferometers/pemlotot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "support/unsettled.hpp"
#include "beams/init.hpp"
#include "mirrors/omc.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;
using namespace propag::rescomp;
namespace loc = propag::resloc;

double pw(const field& f) { return hilbert::power(f); }
field& res(int l, int comp) { return propag::resfields[static_cast<std::size_t>(l)][static_cast<std::size_t>(comp)]; }

std::array<field, 11> kernels_now()
{
    std::array<field, 11> k;
    for (int i = 1; i <= 10; ++i) k[static_cast<std::size_t>(i)] = propag::kernel(i);
    return k;
}

double real_of(std::string t)
{
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    double v = 0;
    EXPECT_TRUE(textio::parse_real(t, v)) << t;
    return v;
}

constexpr double c_half = 149896229.0;  // c / 2: phase pi per metre of path

class PemlototTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    // Moderate finesse (arm gain about 40, recycling gain of a few), the
    // pairs' powers unlike the carrier's so that every rescale shows.
    static Detector moderate(Detector d = Detector())
    {
        d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1");
        d.param("pbl", "0.25").param("pbl2", "0.09").param("pbl3", "0.04");
        d.param("fm", "0.0").param("fm2", "0.0").param("fm3", "0.0");
        return d;
    }
    // Loads the detector and the recycling input beam, sets the ten
    // distances when given (X arm, Y arm, PR3-BS, BS-ITMx, BS-ITMy, PR1-PR2,
    // PR2-PR3, SR1-SR2, SR2-SR3, SR3-BS) and builds the kernels.
    void load(Detector d, const std::array<double, 10>* lengths = nullptr)
    {
        d.load();
        d.recycling_beam();
        if (lengths) {
            double* v[] = {&init::brasn, &init::brasw, &init::pr3bs,  &init::bsni,   &init::bswi,
                           &init::pr1pr2, &init::pr2pr3, &init::sr1sr2, &init::sr2sr3, &init::sr3bs};
            for (std::size_t k = 0; k < 10; ++k) *v[k] = (*lengths)[k];
        }
        Detector::recycled_kernels();
    }
    // Runs the model on init::e0, its terminal output returned.
    std::string run(const std::string& mode)
    {
        ::testing::internal::CaptureStdout();
        try {
            propag::pemlotot(init::e0, mode);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    // A locked carrier-only run, its fields released: the kernels are left on
    // the carrier's resonances for the runs that follow.
    void lock_kernels()
    {
        const double f1 = init::fm, f2 = init::fm2, f3 = init::fm3;
        init::fm = init::fm2 = init::fm3 = 0;
        run("lock");
        propag::release_results();
        init::fm = f1, init::fm2 = f2, init::fm3 = f3;
    }
    static int passes(const std::string& out, const std::string& name)
    {
        const std::string key = " Number of iterations for the convergence of the " + name + "= ";
        const auto at = out.find(key);
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + key.size()));
    }
    std::string file(const std::string& name) const { return dir.results() + "/" + name; }
    // The report blocks of the last run: the carrier's (from its three blank
    // records) and each sideband's after it.
    std::vector<std::vector<std::string>> blocks() const
    {
        const auto l = testenv::read_lines(init::results_path());
        auto k = l.size();
        while (k > 0 && l[k - 1] != " *************** RESULTS ***************") --k;
        EXPECT_GE(k, 5u);
        std::vector<std::vector<std::string>> b;
        std::size_t at = k - 5;
        b.emplace_back(l.begin() + static_cast<long>(at), l.begin() + static_cast<long>(std::min(at + 62, l.size())));
        for (at += 62; at < l.size(); at += 57)
            b.emplace_back(l.begin() + static_cast<long>(at), l.begin() + static_cast<long>(std::min(at + 57, l.size())));
        return b;
    }
    // Value of a labelled report line.
    static double value(const std::string& line, const std::string& label)
    {
        EXPECT_EQ(line.rfind(label, 0), 0u) << line;
        return real_of(line.substr(label.size(), 13));
    }

    testenv::ScratchDir dir;
};

// Powers of one component relative to its input power: recycled, both arms,
// dark port, toward PR3 and toward the laser.
std::array<double, 6> relative_powers(int comp, double pin)
{
    return {pw(res(loc::rec, comp)) / pin, pw(res(loc::n, comp)) / pin,  pw(res(loc::w, comp)) / pin,
            pw(res(loc::df, comp)) / pin,  pw(res(loc::ref, comp)) / pin, pw(res(loc::rrec, comp)) / pin};
}

}  // namespace

// At f = c/2 every path of whole metres turns by a whole number of pi, and
// every closed road through the detector crosses each path an even number of
// times: the sidebands see exactly the carrier's detector, so each of their
// powers over its input power is the carrier's over p0, lower and upper alike.
// The second case has over-coupled arms (ITM T 0.014, ETM T 5e-6) on one
// sample, where the sideband step must take the arm return of the state it
// advances to (a return taken one pass behind diverges there).
TEST_F(PemlototTest, SidebandsOnWholeMetresSeeTheCarrierDetector)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> params, mirrors;
        bool resonant;
    } cases[] = {
        {"16^2, unequal arms, signal recycling", {{"ndimx", "16"}, {"ndimy", "16"}, {"eps_rec", "1e-10"}},
         {{"t21", "0.12"}, {"rayc2", "1650.0"}}, false},
        {"one sample, over-coupled arms", {{"ndimx", "1"}, {"ndimy", "1"}, {"eps_rec", "1e-12"}},
         {{"t11", "0.014"}, {"t21", "0.014"}, {"t12", "5e-6"}, {"t22", "5e-6"}, {"td1", "1.0"}, {"pd1", "0.0"}}, true},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        Detector d = moderate();
        for (const auto& [k, v] : cs.params) d.param(k, v);
        for (const auto& [k, v] : cs.mirrors) d.mirror(k, v);
        const std::array<double, 10> whole_metres = {3000, 2999, 19, 5, 6, 17, 16, 15, 16, 19};
        load(d, &whole_metres);
        lock_kernels();
        init::fm = init::fm2 = c_half;
        // (With over-coupled arms the plain passes below the sidebands'
        // threshold close in slowly: they may end at the pass limit, by then
        // far closer to the fixed point than the tolerance.)
        run("unlock");
        const auto carrier = relative_powers(c, init::p0);
        for (int comp : {lsb, usb, lsb2, usb2}) {
            SCOPED_TRACE(comp);
            const auto sb = relative_powers(comp, comp <= usb ? init::pbl : init::pbl2);
            for (std::size_t q = 0; q < sb.size(); ++q) EXPECT_NEAR(sb[q], carrier[q], 1e-5 * carrier[q]) << q;
        }
        // The fields themselves are the carrier's up to a sign and the input scale.
        const double s = std::sqrt(init::pbl2 / init::p0);
        EXPECT_NEAR(std::abs(propag::ereclsb2[0]), s * std::abs(propag::erecc[0]), 1e-5 * s * std::abs(propag::erecc[0]));
        // Not trivial: resonant arms on one sample, light at the dark port of
        // the unequal arms.
        if (cs.resonant) EXPECT_GT(pw(propag::enc), 10 * pw(propag::etr1c));
        else EXPECT_GT(carrier[3], 1e-6 * carrier[0]);
        Detector::release();
    }
}

// At f = c/4 an odd arm length turns the round trip by pi while every other
// path (a multiple of 4 m) keeps its phase: the sidebands meet anti-resonant
// arms, gain t^2 / (1 + r_i r_e)^2 against the resonant carrier's
// t^2 / (1 - r_i r_e)^2 (one sample: one mode, lossless mirror coatings).
TEST_F(PemlototTest, AntiResonantArmsAtAQuarterOfC)
{
    Detector d = moderate();
    d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-12");
    d.mirror("t12", "0.05").mirror("t22", "0.02");
    for (const char* loss : {"p11c", "p11a", "p21c", "p21a", "p12", "p22"}) d.mirror(loss, "0.0");
    const std::array<double, 10> lengths = {3001, 2999, 20, 4, 8, 16, 16, 16, 12, 20};
    load(d, &lengths);
    lock_kernels();
    init::fm = 74948114.5;
    const std::string out = run("unlock");
    ASSERT_GT(passes(out, "USB"), 0);
    struct Arm { int tr, c; double t2, re2; } arms[] = {{loc::tr1, loc::n, 0.1, 0.95}, {loc::tr2, loc::w, 0.1, 0.98}};
    for (const Arm& a : arms) {
        const double ri = std::sqrt(1 - a.t2), re = std::sqrt(a.re2);
        const double resonant = a.t2 / ((1 - ri * re) * (1 - ri * re));
        const double anti = a.t2 / ((1 + ri * re) * (1 + ri * re));
        auto gain = [&](int comp) { return pw(res(a.c, comp)) / pw(res(a.tr, comp)); };
        EXPECT_NEAR(gain(c), resonant, 1e-6 * resonant);
        EXPECT_NEAR(gain(lsb), anti, 1e-9 * anti);
        EXPECT_NEAR(gain(usb), anti, 1e-9 * anti);
    }
}

// Lower and upper sidebands differ only by the sign of their detuning. In a
// symmetric detector whose carrier sits on every resonance (locked, no signal
// recycling) the two see complex-conjugate loop gains and carry the same
// recycled power; a detuned carrier breaks that symmetry.
TEST_F(PemlototTest, LowerAndUpperSidebandsOfASymmetricDetector)
{
    struct Case { bool locked; bool equal; } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locked);
        Detector d = moderate();
        d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-12");
        d.mirror("td1", "1.0").mirror("pd1", "0.0");
        load(d);
        if (c.locked) {
            // A second locked run starts on the resonances and sharpens them.
            lock_kernels();
            lock_kernels();
        }
        else propag::correct_prop(6, 0.3);
        init::fm = 1.3e6;
        run("unlock");
        const double pl = pw(propag::ereclsb), pu = pw(propag::erecusb);
        if (c.equal) {
            EXPECT_NEAR(pl, pu, 1e-7 * pl);
            // The sidebands are off the carrier's resonance: a real detuning.
            EXPECT_LT(pl / init::pbl, 0.9 * pw(propag::erecc) / init::p0);
        } else {
            EXPECT_GT(std::abs(pl - pu), 1e-2 * pl);
        }
        Detector::release();
    }
}

// Lossless mirrors and apertures beyond the window: what comes back to the
// beam splitter from PR3 leaves it toward PR3, through the dark port or into
// the arms, for the carrier (its line 59) and for the sidebands alike.
TEST_F(PemlototTest, LosslessEnergyBalance)
{
    Detector d = moderate();
    d.param("ndimx", "32").param("ndimy", "32").param("eps_rec", "1e-10").param("fm", "6.26408e6");
    for (const char* loss : {"p11c", "p11a", "p21c", "p21a", "p12", "p22", "psc", "psa", "pr1", "pr2", "pr3", "tr2",
                             "tr3", "pd1", "pd2", "pd3", "td2", "td3"})
        d.mirror(loss, "0.0");
    d.mirror("t12", "0.05").mirror("rayc2", "1600.0");
    for (const char* rad : {"rm11", "rm12", "rm21", "rm22", "rmprm1", "rmprm2", "rmprm3", "rms", "rmsrm1", "rmsrm2",
                            "rmsrm3"})
        d.mirror(rad, "1.0");
    load(d);
    run("lock");
    const auto b = blocks();
    ASSERT_EQ(b.size(), 3u);
    struct Row { std::size_t block, line; const char* label; int comp; } rows[] = {
        {0, 58, "P(erecC)-P(erefC)-P(edfC)-Lx-Ly=", c},
        {1, 53, "P(erecLSB)-P(erefLSB)-P(edfLSB)-Lx-Ly=", lsb},
        {2, 53, "P(erecUSB)-P(erefUSB)-P(edfUSB)-Ln-Lw=", usb},
    };
    for (const Row& r : rows) {
        const double prec = pw(res(loc::rec, r.comp));
        EXPECT_LT(std::abs(value(b[r.block][r.line], r.label)), 1e-4 * prec) << r.label;
        // Not trivial: the ETM and the dark port carry power.
        EXPECT_GT(pw(res(loc::ntr, r.comp)), 1e-4 * prec);
        EXPECT_GT(pw(res(loc::df, r.comp)), 1e-9 * prec);
    }
    // Mirror maps of the reflectivity's modulus over the whole window: no
    // screening at any arm mirror.
    namespace af = propag::armfam;
    for (int comp : {c, lsb, usb})
        for (int fam : {af::scne, af::scni, af::scwe, af::scwi}) EXPECT_NEAR(propag::armfig[fam][comp], 0.0, 1e-9);
}

// Which components run and what the run leaves: report blocks, written
// result sets, the input beam's scale and the kernels, by the three
// frequencies and the mode.
TEST_F(PemlototTest, PairsInputBeamAndKernels)
{
    struct Case {
        const char* mode;
        std::array<double, 3> fm;
        std::vector<int> computed;  // sideband components that run
        double scale2;              // input power at return over p0
    } cases[] = {
        {"unlock", {0, 0, 5e6}, {lsb3, usb3}, 0.04},
        {"unlock", {0, 0, 0}, {}, 1.0},
        {"unlock", {3e6, 4e6, 5e6}, {lsb, usb, lsb2, usb2, lsb3, usb3}, 0.04},
        {"unlock", {3e6, 4e6, 0}, {lsb, usb, lsb2, usb2}, 0.09},
        {"lock", {3e6, 0, 0}, {lsb, usb}, 0.25},
        {"lock", {0, 4e6, 0}, {lsb2, usb2}, 0.09},
    };
    const char* titles[] = {"", " *************** LOWER SIDEBAND ***************",
                            " *************** UPPER SIDEBAND ***************",
                            " *************** LOWER SIDEBAND 2***************",
                            " *************** UPPER SIDEBAND 2 ***************",
                            " *************** LOWER SIDEBAND 3***************",
                            " *************** UPPER SIDEBAND 3 ***************"};
    Detector d = moderate();
    d.param("ndimx", "16").param("ndimy", "16").param("eps_rec", "1e-8");
    load(d);
    const field beam = init::e0;
    // The kernels a locked carrier leaves, from a carrier-only run.
    init::fm = init::fm2 = init::fm3 = 0;
    run("lock");
    const auto locked = kernels_now();
    propag::release_results();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.fm[0]) + " " + std::to_string(c.fm[1]) + " " +
                     std::to_string(c.fm[2]));
        Detector::recycled_kernels();
        init::e0 = beam;
        init::fm = c.fm[0], init::fm2 = c.fm[1], init::fm3 = c.fm[2];
        const auto entry = kernels_now();
        const field e = init::e0;
        run(c.mode);
        // The kernels as the carrier left them, bit for bit.
        const auto& expect = std::string(c.mode) == "lock" ? locked : entry;
        for (int k = 1; k <= 10; ++k) EXPECT_EQ(propag::kernel(k), expect[static_cast<std::size_t>(k)]) << k;
        // The input beam at the last pair's power.
        if (c.scale2 == 1.0) {
            EXPECT_EQ(init::e0, e);
        } else {
            for (std::size_t q = 0; q < e.size(); ++q)
                EXPECT_NEAR(std::abs(init::e0[q] - std::sqrt(c.scale2) * e[q]), 0.0, 1e-14 * std::abs(e[q]) + 1e-300);
        }
        // All 91 result fields left allocated; the sets of the components that
        // did not run are zero, those that ran carry light.
        EXPECT_EQ(propag::allocated_results().size(), 91u);
        const auto b = blocks();
        ASSERT_EQ(b.size(), 1 + c.computed.size());
        for (int comp = lsb; comp <= usb3; ++comp) {
            const bool ran = std::find(c.computed.begin(), c.computed.end(), comp) != c.computed.end();
            EXPECT_EQ(pw(res(loc::rec, comp)) > 0, ran) << comp;
        }
        for (std::size_t j = 0; j < c.computed.size(); ++j) EXPECT_EQ(b[j + 1][2], titles[c.computed[j]]);
        propag::release_results();
    }
    // The caller must release the result fields between two runs.
    run("unlock");
    try {
        run("unlock");
        ADD_FAILURE() << "no stop for allocated result fields";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(std::string(e.what()).find("edfc"), std::string::npos) << e.what();
    }
}

// The report blocks and field files of all seven components: line counts,
// titles, the labels that set components apart, the values behind the
// coupling lines (with or without mirror maps), the gains against each
// component's own input power, and the twelve files of each.
TEST_F(PemlototTest, ReportBlocksAndFieldFiles)
{
    Detector d = moderate();
    d.param("ndimx", "16").param("ndimy", "16").param("eps_rec", "1e-8");
    d.param("fm", "3e6").param("fm2", "4e6").param("fm3", "5e6");
    load(d);
    const field e0 = init::e0;
    const std::string out = run("lock");
    const auto b = blocks();
    ASSERT_EQ(b.size(), 7u);
    ASSERT_EQ(b[0].size(), 62u);
    for (std::size_t j = 1; j < 7; ++j) ASSERT_EQ(b[j].size(), 57u) << j;

    // The carrier's opening and its closing lines.
    const std::vector<std::string> head = {"  ", "  ", "  ", " ***************************************",
                                           " *************** RESULTS ***************",
                                           " ***************************************", "  ",
                                           " *************** CARRIER ***************", "  ", " ***** X arm *****"};
    for (std::size_t k = 0; k < head.size(); ++k) EXPECT_EQ(b[0][k], head[k]);
    EXPECT_EQ(b[0][57], " Energy losses");
    EXPECT_EQ(b[0][60], " Number of iteration= " + std::to_string(passes(out, "Carrier")));

    // Lines that differ between components (carrier numbering), whole.
    struct Label { int comp; int line; const char* text; } labels[] = {
        {c, 16, "Losses Lx=(P(etr1C)-P(eXrefC))="},
        {c, 17, "Losses during a round trip (mirror losses not included)  LXrdC="},
        {c, 19, "screening ScETMx="},
        {c, 22, "1-Coupling(eXC,etr1C_tr)="},
        {c, 23, "coupling defect (ETMx) defcoupETMx="},
        {c, 34, "Losses Ly=(P(etr2C)-P(eWrefC)))="},
        {c, 43, "other method of round trip losses p21c+p22+ScETMy+ScITMy+t22**2+defcoupETMy+defcoupITMy="},
        {c, 53, "1-Coupling(erecC,ein_tr)="},
        {c, 59, "P(erecC)-P(erefC)-P(edfC)-Lx-Ly="},
        {lsb, 16, "Losses Ln=(P(etr1LSB)-P(eXrefLSB))="},
        {lsb, 17, "Losses during a round trip (mirror losses not included) LXrdLSB="},
        {lsb, 22, "1-Coupling(eXLSB,etr1LSB)="},
        {lsb, 24, "coupling defect (ITMx) defcoupITMxLSB="},
        {lsb, 25, "other method of round trip losses p11c+p12+ScETMxLSB+ScITMxLSB+t12**2+defcoupETMxLSB+defcoupITMxLSB="},
        {lsb, 53, "1-Coupling(erecLSB,ein)="},
        {usb, 10, "***** X Arm *****"},
        {usb, 16, "Losses Lx=(P(etr1USB)-P(eXrefUSB))="},
        {usb, 22, "1-Coupling(eXUSB,etr1USB_tr)="},
        {usb, 23, "coupling defect (ETMx) defcoupNEUSB="},
        {usb, 28, "***** Y Arm *****"},
        {usb, 41, "coupling defect (ETMy) defcoupETMyUSB="},
        {usb, 59, "P(erecUSB)-P(erefUSB)-P(edfUSB)-Ln-Lw="},
        {lsb2, 23, "coupling defect (ETMx) defcoupNELSB2="},
        {lsb2, 42, "coupling defect (ITMy) defcoupWILSB2="},
        {lsb2, 31, "Power enhancement Qy="},
        {usb2, 31, "Power enhancement QY="},
        {usb2, 23, "coupling defect (ETMx) defcoupETMxUSB2="},
        {usb2, 34, "Losses Ly=(P(etr2USB2)-P(eYrefUSB2))="},
        {lsb3, 41, "coupling defect (ETMy) defcoupWELSB3="},
        {lsb3, 59, "P(erecLSB3)-P(erefLSB3)-P(edfLSB3)-Lx-Ly="},
        {usb3, 31, "Power enhancement QY="},
        {usb3, 40, "1-Coupling(eYUSB3,etr2USB3)="},
        {usb3, 53, "1-Coupling(erecUSB3,ein)="},
    };
    // Line n of the carrier's numbering is b[0][n - 1], and b[j][n - 6] in a sideband block.
    auto line = [&](int comp, int n) -> const std::string& {
        return b[static_cast<std::size_t>(comp)][static_cast<std::size_t>(comp == c ? n - 1 : n - 6)];
    };
    for (const Label& l : labels) {
        const std::string& s = line(l.comp, l.line);
        EXPECT_EQ(s.substr(0, std::min(s.size(), std::string(l.text).size() + (l.line == 10 || l.line == 28))),
                  (l.line == 10 || l.line == 28 ? " " : "") + std::string(l.text));
    }
    const char* titles[] = {" *************** CARRIER ***************",
                            " *************** LOWER SIDEBAND ***************",
                            " *************** UPPER SIDEBAND ***************",
                            " *************** LOWER SIDEBAND 2***************",
                            " *************** UPPER SIDEBAND 2 ***************",
                            " *************** LOWER SIDEBAND 3***************",
                            " *************** UPPER SIDEBAND 3 ***************"};
    const char* names[] = {"Carrier", "LSB", "USB", "LSB2", "USB2", "LSB3", "USB3"};
    const char* suffixes[] = {"C", "LSB", "USB", "LSB2", "USB2", "LSB3", "USB3"};
    const double pins[] = {init::p0, init::pbl, init::pbl, init::pbl2, init::pbl2, init::pbl3, init::pbl3};
    for (int comp = c; comp <= usb3; ++comp) {
        SCOPED_TRACE(names[comp]);
        const std::string S = suffixes[comp];
        EXPECT_EQ(line(comp, 8), titles[comp]);
        if (comp != c) {
            EXPECT_EQ(b[static_cast<std::size_t>(comp)][0], "  ");
            EXPECT_EQ(b[static_cast<std::size_t>(comp)][1], "  ");
        }
        EXPECT_EQ(line(comp, 61), " Number of iteration= " + std::to_string(passes(out, names[comp])));
        // Values behind the labels: powers, gains on the component's own input,
        // and the couplings with the mirror maps (carrier, USB) or without.
        const field& etr1 = res(loc::tr1, comp);
        const field& en = res(loc::n, comp);
        const field& erec = res(loc::rec, comp);
        field through = etr1, e0tr = e0;
        for (std::size_t q = 0; q < etr1.size(); ++q) {
            through[q] = mirrors::m11.tmap[q] * etr1[q];
            e0tr[q] = mirrors::prm1.tmap[q] * e0[q];
        }
        const bool arm_map = comp == c || comp == usb, rec_map = comp <= usb;
        const double arm_coupling = 1 - hilbert::coupl(en, arm_map ? through : etr1);
        const double rec_coupling = 1 - hilbert::coupl(erec, rec_map ? e0tr : e0);
        EXPECT_NEAR(value(line(comp, 11), "Power of the beam before input mirror  P(etr1" + S + ")="), pw(etr1),
                    1e-6 * pw(etr1));
        EXPECT_NEAR(value(line(comp, 52), "Recycling gain  P(erec" + S + ")/P(ein)="), pw(erec) / pins[comp],
                    1e-6 * pw(erec) / pins[comp]);
        const std::string l22 = line(comp, 22), l53 = line(comp, 53);
        EXPECT_NEAR(value(l22, l22.substr(0, l22.find('=') + 1)), arm_coupling, 1e-6 * std::abs(arm_coupling) + 1e-12);
        EXPECT_NEAR(value(l53, l53.substr(0, l53.find('=') + 1)), rec_coupling, 1e-6 * std::abs(rec_coupling) + 1e-12);
        // The map matters here: with and without it the couplings differ.
        EXPECT_GT(std::abs(hilbert::coupl(en, through) - hilbert::coupl(en, etr1)), 1e-5);
        // Arm figures of the component: coupling of successive round trips printed as 1 minus it.
        EXPECT_NEAR(value(line(comp, 21), "1-Coupling(e(n),e(n+1)) 1-CXrd" + S + "="),
                    1 - propag::armfig[propag::armfam::cnrd][static_cast<std::size_t>(comp)], 1e-6);
        // Twelve field files, "erec<S>" holding the recycled field.
        for (const std::string& f : propag::vsb::field_files(propag::vsb::components()[static_cast<std::size_t>(comp)]))
            EXPECT_TRUE(std::filesystem::exists(file(f))) << f;
        EXPECT_FALSE(std::filesystem::exists(file("eref" + S)));
        // Value lines: the label, a 13-character number, "W" for the powers.
        EXPECT_EQ(line(comp, 51).size(), std::string("Recycled beam power  P(erec" + S + ")=").size() + 14);
        EXPECT_EQ(line(comp, 51).back(), 'W');
        EXPECT_EQ(line(comp, 55).size(), std::string("Michelson reflectivity P(eref" + S + ")/P(erec" + S + ")=").size() + 13);
    }
    EXPECT_EQ(propag::vsb::field_files(propag::vsb::components()[lsb2]),
              (std::vector<std::string>{"erecLSB2", "esrecLSB2", "edfLSB2", "etr1LSB2", "etr2LSB2", "eRrecLSB2", "eXLSB2",
                                        "eYLSB2", "eXtrLSB2", "eYtrLSB2", "eXrefLSB2", "eYrefLSB2"}));
    // Terminal end lines of a sideband, each followed by an empty record.
    EXPECT_NE(out.find(" Number of iterations for the convergence of the LSB3= " + std::to_string(passes(out, "LSB3")) +
                       "\n\n"),
              std::string::npos);
}

// The sideband terminal and history: progress lines and the five-column
// record every 100th pass; a pass limit with eps_rec 0 prints the
// no-convergence line once and writes 100 records.
TEST_F(PemlototTest, SidebandHistoryAndPassLimit)
{
    Detector d = moderate();
    d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "0.0").param("fm2", "4e6");
    load(d);
    propag::unconverged.clear();
    const std::string out = run("unlock");
    EXPECT_NE(out.find(" No convergence for the Carrier. Recyc Error= "), std::string::npos);
    EXPECT_NE(out.find(" No convergence for the LSB2. Recyc Error= "), std::string::npos);
    // Each component at its limit hands the driver its recycling error.
    std::vector<std::string> named;
    for (const propag::StopError& e : propag::unconverged) {
        named.push_back(e.what);
        EXPECT_EQ(e.threshold, 0.0);
        EXPECT_NE(out.find("Recyc Error= " + textio::free_real(e.error)), std::string::npos) << e.what;
    }
    ASSERT_GE(named.size(), 2u);
    EXPECT_EQ(named[0], "carrier recycling error");
    EXPECT_NE(std::find(named.begin(), named.end(), "LSB2 recycling error"), named.end());
    EXPECT_NE(out.find(" Iteration= 100 , LSB2 Recycling Error= "), std::string::npos);
    EXPECT_EQ(passes(out, "USB2"), -1);
    const auto h = testenv::read_lines(file("storyUSB2"));
    ASSERT_EQ(h.size(), 100u);
    std::istringstream last(h.back());
    std::vector<std::string> items;
    for (std::string t; last >> t;) items.push_back(t);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0], "10000");
    // Converged to rounding: the recycled power over the pair's input power.
    EXPECT_NEAR(real_of(items[4]), pw(propag::erecusb2) / init::pbl2, 1e-12 * pw(propag::erecusb2) / init::pbl2);
    EXPECT_EQ(testenv::read_lines(file("storypowC")).size(), 100u);
    // Pair 1 (fm 0) not computed: its history file is written without a record.
    EXPECT_TRUE(std::filesystem::exists(file("storyLSB")));
    EXPECT_EQ(testenv::read_file(file("storyLSB")), "");
}

// The report's number format on the values that test it (the shared
// fixed-format writer): zero, negative, three-digit exponents, non-finite.
// A carrier whose locks cannot settle before its pass limit (kernels 5 and 6
// off their lock points, the limit at pass 6: the one lock step takes out the
// detunings): its report block says so under its title and names each
// unsettled lock, as the terminal does.
TEST_F(PemlototTest, CarrierLocksNotSettledAreNamedInItsBlock)
{
    Detector d = moderate();
    d.param("ndimx", "1").param("ndimy", "1").param("fm", "1.0e6");
    load(d);
    propag::correct_prop(5, 0.3);
    propag::correct_prop(6, 0.2);
    propag::unconverged.clear();
    ::testing::internal::CaptureStdout();
    propag::pemlotot(init::e0, "lock", 6);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto r = testenv::read_lines(init::results_path());
    const auto title = std::find(r.begin(), r.end(), " *************** CARRIER ***************");
    ASSERT_NE(title, r.end());
    std::vector<std::string> named;
    for (auto l = title + 1; l != r.end() && *l != "  "; ++l) named.push_back(*l);
    // First the line of the pass limit, with the carrier's recycling error.
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.front(), unsettled::stop_line(6, 0, 1, true));
    named.erase(named.begin());
    EXPECT_NE(std::find(named.begin(), named.end(), " Dark-fringe lock not settled"), named.end()) << out;
    for (const std::string& l : named) {
        ASSERT_GT(l.size(), 13u);
        EXPECT_EQ(l.substr(l.size() - 12), " not settled") << l;
        std::string lock = l.substr(1, l.size() - 13);
        lock[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lock[0])));
        EXPECT_NE(out.find(" No convergence of the " + lock + ". Lock error="), std::string::npos)
            << lock << "\n" << out;
    }
    EXPECT_EQ(propag::unconverged.size(), 1 + named.size());
    propag::unconverged.clear();
}

TEST_F(PemlototTest, ReportValueFormats)
{
    struct Case { double v; const char* text; } cases[] = {
        {1.0, "L= 1.000000E+00W"},         {-2.5e-3, "L=-2.500000E-03W"}, {0.0, "L= 0.000000E+00W"},
        {1.5e100, "L= 1.500000+100W"},     {-1e-120, "L=-1.000000-120W"}, {INFINITY, "L=         +InfW"},
        {-INFINITY, "L=         -InfW"},   {NAN, "L=          NaNW"},    {9.9999996, "L= 1.000000E+01W"},
    };
    for (const Case& c : cases) EXPECT_EQ(textio::value_row("L=", c.v, "W", 13, 6).str(), c.text) << c.v;
}

// A missing results file ends the run with status 2 once the carrier has
// converged, its history written and no field file yet.
TEST_F(PemlototTest, MissingResultsFile)
{
    Detector d = moderate();
    d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-12").param("fm", "3e6");
    load(d);
    std::filesystem::remove(init::results_path());
    try {
        run("lock");
        ADD_FAILURE() << "no stop for a missing results file";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find("results.out"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(init::results_path()));
    EXPECT_FALSE(testenv::read_lines(file("storyerrC")).empty());
    EXPECT_FALSE(std::filesystem::exists(file("erecC")));
    EXPECT_FALSE(std::filesystem::exists(file("storyLSB")));
}

// A pair of zero power leaves the input beam at zero; the pair after it
// starts again from the carrier's input beam, so its fields are those of a run
// in which the first pair had light (no NaN carried into later pairs).
TEST_F(PemlototTest, ZeroPowerPairLeavesTheNextPairIntact)
{
    Detector d = moderate();
    d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-10");
    load(d);
    const field beam = init::e0;
    init::fm = 3e6;
    init::fm2 = 4e6;
    std::array<std::array<double, 6>, 2> rel{};
    for (int r = 0; r < 2; ++r) {
        Detector::recycled_kernels();
        init::e0 = beam;
        init::pbl = r == 0 ? 0.25 : 0.0;
        run("unlock");
        rel[static_cast<std::size_t>(r)] = relative_powers(lsb2, init::pbl2);
        for (int comp : {lsb2, usb2})
            for (const field* f : {&res(loc::rec, comp), &res(loc::df, comp)})
                for (const cplx& z : *f) ASSERT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag())) << comp;
        propag::release_results();
    }
    ASSERT_GT(rel[0][0], 0.0);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(rel[1][k], rel[0][k], 1e-9 * rel[0][0]) << k;
}
