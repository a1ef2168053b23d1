// The full detector with audio sidebands on separate fields: the locked
// carrier against the arm closed form, the shot-noise strain against its
// scaling with power and frequency, the energy balance, the structure of the
// sideband pass (linearity, carrier untouched by the sidebands, the path
// without signal recycling), the sideband kernels, the DC offset, the pass
// choice and stop rules, the report and dumps, and the refused inputs; the
// sideband pass against a plain transcription on a grid without symmetry,
// and the strains against the steady state of the one-sample network.
#include "sidebands/pemloasb.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/plainfield.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;
namespace asb = operators::asb;

double pw(const field& f) { return hilbert::power(f); }

// Physical length of path k of the detector (1..10).
double sulvo_path(int k)
{
    const double L[] = {0,           init::brasn,  init::brasw,  init::pr3bs,  init::bsni, init::bswi,
                        init::pr1pr2, init::pr2pr3, init::sr1sr2, init::sr2sr3, init::sr3bs};
    return L[k];
}

double maxabs(const field& f)
{
    double m = 0;
    for (const cplx& z : f) m = std::max(m, std::abs(z));
    return m;
}

std::vector<std::string> items(const std::string& l)
{
    std::istringstream s(l);
    std::vector<std::string> v;
    for (std::string t; s >> t;) v.push_back(t);
    return v;
}

double real_of(const std::string& t)
{
    double v = 0;
    EXPECT_TRUE(textio::parse_real(t, v)) << t;
    return v;
}

// The records of a history file as numbers.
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

// ---------------------------------------------------------------------------
// Plain transcription of the audio-sideband pass and of the sideband kernel
// build, formula by formula, every operation a new field: the reference for
// the mirroring, the kernel slots, the conversion on both legs of the arms
// and the recombination.
// ---------------------------------------------------------------------------
namespace plain {

using namespace plainf;

// The 24 sideband slots from the carrier kernels 1 to 10.
void build_kernels()
{
    const double c = 299792458.0, twopi = 6.283185307179586, pi = 3.141592653589793, nug = init::nug;
    const double L[] = {0,           init::brasn,  init::brasw,  init::pr3bs,  init::bsni, init::bswi,
                        init::pr1pr2, init::pr2pr3, init::sr1sr2, init::sr2sr3, init::sr3bs};
    for (int k = 1; k <= 10; ++k) {
        propag::kernel(10 + k) = propag::kernel(k);
        propag::correct_prop(10 + k, ((L[k] * twopi) * nug) / c);
    }
    for (int k = 1; k <= 10; ++k) {
        propag::kernel(20 + k) = propag::kernel(k);
        propag::correct_prop(20 + k, ((L[k] * twopi) * nug) / (-c));
    }
    auto conversion = [&](int slot, int k, double len, double divisor, double side) {
        propag::kernel(slot) = propag::kernel(k);
        propag::correct_prop(slot, ((pi * len) * nug) / divisor);
        const double x = ((twopi * nug) * len) / c;
        const cplx f(0.0, side * ((pi * len) / init::lambda) * (std::sin(x) / x));
        for (cplx& z : propag::kernel(slot)) z = z * f;
    };
    conversion(31, 1, init::brasn, c, +1);
    conversion(32, 2, init::brasw, c, -1);
    conversion(41, 1, init::brasn, -c, +1);
    conversion(42, 2, init::brasw, -c, -1);
}

// One component: its slots, its carried fields and what a pass writes.
struct Comp {
    int k[11];
    int qn = 0, qw = 0;  // conversion slots (0: the carrier)
    field erecold, esrecold, enold, ewold;
    field etr1, etr2, enback, ewback, en, ew, enref, ewref, edfn, edfw, erefn, erefw, edfarm;
    field edf, esrec, eref, erec;
};

struct State {
    Comp c, p, m;  // carrier, upper, lower
    field e0tr;
    double errrec = 0, errn = 0, errw = 0, errnp = 0, errwp = 0, errnm = 0, errwm = 0, hs1 = 0, hs2 = 0;
};

// Component x through the detector with signal recycling; car is the
// carrier, already through (x itself for the carrier).
void component(Comp& x, const Comp& car, bool is_carrier, const field& e0tr)
{
    using namespace mirrors;
    const int* k = x.k;
    const field epr3bs = D(k[3], fl(mul(prm3.rmapc, D(k[7], fl(mul(prm2.rmapa, D(k[6], x.erecold)))))));
    const field esr3bs = D(k[10], fl(mul(srm3.rmapc, D(k[9], fl(mul(srm2.rmapa, D(k[8], x.esrecold)))))));
    x.etr1 = D(k[4], add(mul(split.tmapn, epr3bs), fl(mul(split.rmapa, esr3bs))));
    x.etr2 = D(k[5], add(fl(mul(split.rmapc, epr3bs)), mul(fl(split.tmapw), esr3bs)));
    // Arms: leg toward the end mirror, reflection, leg back.
    if (is_carrier) {
        x.enback = fl(mul(m12.rmapa, D(1, x.enold)));
        x.ewback = fl(mul(m22.rmapa, D(2, x.ewold)));
    } else {
        x.enback = fl(mul(m12.rmapa, add(D(x.qn, car.enold), D(k[1], x.enold))));
        x.ewback = fl(mul(m22.rmapa, add(D(x.qw, car.ewold), D(k[2], x.ewold))));
    }
    const field Fn = is_carrier ? D(1, x.enback) : add(D(x.qn, car.enback), D(k[1], x.enback));
    const field Fw = is_carrier ? D(2, x.ewback) : add(D(x.qw, car.ewback), D(k[2], x.ewback));
    x.en = add(mul(m11.tmap, x.etr1), fl(mul(m11.rmapc, Fn)));
    x.ew = add(mul(m21.tmap, x.etr2), fl(mul(m21.rmapc, Fw)));
    x.enref = add(fl(mul(m11.rmapa, x.etr1)), mul(fl(m11.tmap), Fn));
    x.ewref = add(fl(mul(m21.rmapa, x.etr2)), mul(fl(m21.tmap), Fw));
    // Back at the splitter.
    x.edfn = fl(mul(split.rmapa, D(k[4], x.enref)));
    x.edfw = mul(split.tmapw, D(k[5], x.ewref));
    x.erefn = mul(fl(split.tmapn), D(k[4], x.enref));
    x.erefw = fl(mul(split.rmapc, D(k[5], x.ewref)));
    x.edfarm = sub(fl(mul(split.rmapa, x.enref)), mul(split.tmapw, x.ewref));
    // Signal recycling, dark port, return into the recycling cavity.
    const field esr1 = D(k[8], fl(mul(srm2.rmapa, D(k[9], fl(mul(srm3.rmapc, D(k[10], sub(x.edfn, x.edfw))))))));
    x.edf = mul(fl(srm1.tmap), esr1);
    x.esrec = fl(mul(srm1.rmapc, esr1));
    x.eref = sub(x.erefn, x.erefw);
    const field erecret =
        fl(mul(prm1.rmapc, D(k[6], fl(mul(prm2.rmapa, D(k[7], fl(mul(prm3.rmapc, D(k[3], x.eref)))))))));
    x.erec = is_carrier ? add(erecret, e0tr) : erecret;
}

double change(const field& next, const field& old) { return hilbert::disth(next, old) / std::sqrt(P(old)); }

double strain(const field& D, const field& U, const field& L)
{
    const double p0 = init::p0;
    return std::sqrt(3.972891456115552e-25 / (p0 * init::lambda)) * std::sqrt(P(D) / p0) /
           (std::abs(hilbert::hprod(D, U) + hilbert::hprod(L, D)) / p0);
}

// One audio-sideband pass: the kernels, the three components, the errors,
// the strains, and the new fields carried over.
void pass(State& s)
{
    build_kernels();
    component(s.c, s.c, true, s.e0tr);
    component(s.p, s.c, false, s.e0tr);
    component(s.m, s.c, false, s.e0tr);
    s.errrec = change(s.c.erec, s.c.erecold);
    s.errn = change(s.c.en, s.c.enold);
    s.errw = change(s.c.ew, s.c.ewold);
    s.errnp = change(s.p.en, s.p.enold);
    s.errwp = change(s.p.ew, s.p.ewold);
    s.errnm = change(s.m.en, s.m.enold);
    s.errwm = change(s.m.ew, s.m.ewold);
    s.hs1 = strain(s.c.edf, s.p.edf, s.m.edf);
    s.hs2 = strain(s.c.edfarm, s.p.edfarm, s.m.edfarm);
    for (Comp* x : {&s.c, &s.p, &s.m}) {
        x->erecold = x->erec;
        x->esrecold = x->esrec;
        x->enold = x->en;
        x->ewold = x->ew;
    }
}

}  // namespace plain

class PemloasbTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    // Moderate finesse (arm gain about 40, recycling gain of a few), so that
    // a run settles in a few hundred passes; identical arms.
    static Detector moderate(Detector d = Detector())
    {
        d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1").mirror("p22", "3.0e-5");
        return d;
    }
    // One sample: every map and kernel is a number (a plane wave).
    static Detector one_sample(Detector d = moderate())
    {
        d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-9");
        return d;
    }
    static Detector grid8(Detector d = moderate())
    {
        d.param("ndimx", "8").param("ndimy", "8").param("eps_rec", "1e-8");
        return d;
    }
    // Loads the detector, the recycling input beam and kernels 1..10.
    static void load(Detector d)
    {
        d.load();
        d.recycling_beam();
        Detector::fulldetector_kernels();
    }
    // Runs the model; its terminal output returned.
    std::string run(const std::string& mode, const field* ein = nullptr)
    {
        ::testing::internal::CaptureStdout();
        try {
            operators::pemloasb(ein ? *ein : init::e0, mode, hs1, hs2);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    // The pass count of the terminal's count line (-1: none).
    static int count(const std::string& out)
    {
        for (const char* key : {" Number of iteration for the convergence of the Carrier= ",
                                " Number of iteration for the convergence of the Audio SideBands= "}) {
            const auto at = out.find(key);
            if (at != std::string::npos) return std::stoi(out.substr(at + std::string(key).size()));
        }
        return -1;
    }
    // The report block of the last run (its 54 records).
    std::vector<std::string> report() const
    {
        const auto l = testenv::read_lines(init::results_path());
        auto k = l.size();
        while (k > 0 && l[k - 1] != " *************** RESULTS ***************") --k;
        EXPECT_GE(k, 5u);
        return {l.begin() + static_cast<long>(k - 5), l.end()};
    }
    // The value of a formatted report record (label, number, unit).
    static double row_value(const std::string& rec, const std::string& label, const std::string& unit = "")
    {
        EXPECT_EQ(rec.substr(0, label.size()), label);
        std::string t = rec.substr(label.size(), rec.size() - label.size() - unit.size());
        while (!t.empty() && t.front() == ' ') t.erase(0, 1);
        return real_of(t);
    }
    std::string res(const char* name) const { return dir.results() + "/" + name; }

    testenv::ScratchDir dir;
    double hs1 = -1, hs2 = -1;
};

// ---------------------------------------------------------------------------
// Physics of the carrier
// ---------------------------------------------------------------------------

// Without a signal (no DC offset) the locked carrier of a plane-wave detector:
// the arm gain of a resonant two-mirror cavity, no round-trip phase left, and
// a black dark port for identical arms.
TEST_F(PemloasbTest, LockedCarrierOfAPlaneWaveDetector)
{
    for (const char* td1 : {"1.0", "0.35"}) {
        SCOPED_TRACE(td1);
        Detector d = one_sample();
        d.param("nug", "0.0").mirror("td1", td1).mirror("pd1", "0.0").mirror("psc", "0.0").mirror("psa", "0.0");
        load(d);
        const std::string out = run("lock");
        ASSERT_GT(count(out), 0) << out;
        using namespace mirrors;
        const double g = t11 * t11 / ((1 - r11c * r12) * (1 - r11c * r12));
        EXPECT_NEAR(pw(propag::enc) / pw(propag::etr1c), g, 1e-3 * g);
        EXPECT_NEAR(pw(propag::ewc) / pw(propag::etr2c), g, 1e-3 * g);
        const field rt = propag::roundtrip(1, propag::enc);
        EXPECT_LT(std::abs(std::arg(hilbert::hprod(rt, propag::enc))), 1e-6);
        EXPECT_LT(2 * pw(propag::edfc) / pw(propag::erecc), 1e-10);
        Detector::release();
        propag::reset_results();
    }
}

}  // namespace

namespace {

// Doubling the input power doubles every field and the carrier at the dark
// port: the shot noise grows by sqrt(2), the signal by 2, so both strains fall
// by sqrt(2). Every error is relative, so both runs take the same passes.
TEST_F(PemloasbTest, StrainsScaleWithTheInverseRootOfThePower)
{
    struct Case { const char* nx; const char* td1; } cases[] = {{"1", "1.0"}, {"1", "0.35"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nx) + " " + c.td1);
        std::array<double, 2> h1{}, h2{};
        std::array<int, 2> n{};
        for (int k = 0; k < 2; ++k) {
            Detector d = moderate();
            d.param("ndimx", c.nx).param("ndimy", c.nx).param("eps_rec", "1e-9").param("p0", k ? "2.0" : "1.0");
            d.mirror("td1", c.td1).mirror("pd1", "0.0");
            load(d);
            const std::string out = run("lock");
            n[k] = count(out);
            h1[k] = hs1;
            h2[k] = hs2;
            Detector::release();
        }
        ASSERT_GT(n[0], 0);
        EXPECT_EQ(n[0], n[1]);
        EXPECT_TRUE(std::isfinite(h1[0]) && h1[0] > 0);
        EXPECT_NEAR(h1[0] / h1[1], std::sqrt(2.0), 1e-6 * std::sqrt(2.0));
        EXPECT_NEAR(h2[0] / h2[1], std::sqrt(2.0), 1e-6 * std::sqrt(2.0));
    }
}

// Above the arm-cavity pole the signal sidebands are filtered by the arm:
// the strain grows as sqrt(1 + (f/fp)^2), fp = c (1 - r1 r2) / (4 pi L
// sqrt(r1 r2)) (no signal recycling, plane waves).
TEST_F(PemloasbTest, StrainGrowsAboveTheArmPole)
{
    auto strain_at = [&](const char* f) {
        Detector d = one_sample();
        d.param("nug", f).mirror("td1", "1.0").mirror("pd1", "0.0");
        load(d);
        EXPECT_GT(count(run("lock")), 0);
        const double h = hs1;
        Detector::release();
        return h;
    };
    const double f0 = 200, f1 = 800, f2 = 2000;
    const double h0 = strain_at("200.0"), h1 = strain_at("800.0"), h2 = strain_at("2000.0");
    Detector d = one_sample();
    d.load();
    const double r = mirrors::r11c * mirrors::r12;
    const double fp = 299792458.0 * (1 - r) / (4 * M_PI * init::brasn * std::sqrt(r));
    ASSERT_GT(f1, 1.5 * fp);
    auto pole = [&](double f) { return std::sqrt(1 + (f / fp) * (f / fp)); };
    EXPECT_NEAR(h1 / h0, pole(f1) / pole(f0), 0.03 * pole(f1) / pole(f0));
    EXPECT_NEAR(h2 / h0, pole(f2) / pole(f0), 0.03 * pole(f2) / pole(f0));
    EXPECT_GT(h2, 2 * h1);
}

// Without losses anywhere the power entering the beam splitter leaves it
// through the dark port, back toward PR3, or into the arms' transmissions:
// report record 43 is zero to rounding.
TEST_F(PemloasbTest, EnergyBalanceOfALosslessDetector)
{
    Detector d = one_sample();
    for (const char* loss : {"p11c", "p11a", "p21c", "p21a", "p12", "p22", "psc", "psa", "pr1", "pr2", "pr3",
                             "tr2", "tr3", "pd1"})
        d.mirror(loss, "0.0");
    d.mirror("td1", "1.0");
    load(d);
    ASSERT_GT(count(run("lock")), 0);
    const auto r = report();
    ASSERT_EQ(r.size(), 54u);
    const double balance = row_value(r[42], "P(erecC)-P(erefC)-P(edfC)-Lx-Ly=", "W");
    const double prec = row_value(r[34], "Recycled beam power  P(erecC)=", "W");
    EXPECT_GT(prec, 1.0);
    EXPECT_LT(std::abs(balance), 1e-9 * prec);
}

// ---------------------------------------------------------------------------
// Structure of the audio-sideband pass
// ---------------------------------------------------------------------------

class PassTest : public PemloasbTest {
protected:
    // A started run on an 8 x 8 grid with non-trivial carrier fields (a few
    // plain passes) and the sideband kernels built.
    void begin(const char* td1 = "0.35", const char* nug = "100.0")
    {
        Detector d = grid8();
        d.mirror("td1", td1).mirror("pd1", "0.0").param("nug", nug);
        load(d);
        r.start(init::e0);
        asb::build_kernels();
        for (int k = 0; k < 3; ++k) {
            asb::sideband_pass(r);
            asb::carry_over(r);
        }
    }
    // Every sideband field of both sidebands.
    static std::vector<const field*> sideband_fields(const asb::SidebandFields& f)
    {
        return {&f.erecold, &f.esrecold, &f.enold, &f.ewold, &f.erec,  &f.esrec, &f.en,   &f.ew,
                &f.epr3bs,  &f.esr3bs,   &f.etr1,  &f.etr2,  &f.enback, &f.ewback, &f.enref, &f.ewref,
                &f.edfn,    &f.edfw,     &f.erefn, &f.erefw, &f.edfarm, &f.esr1, &f.edf,  &f.eref, &f.erecret};
    }
    // Fills the carried sideband fields with arbitrary values.
    void fill_sidebands(double scale)
    {
        for (asb::SidebandFields* f : {&r.up, &r.lo})
            for (field* e : {&f->erecold, &f->esrecold, &f->enold, &f->ewold})
                for (std::size_t i = 0; i < e->size(); ++i)
                    (*e)[i] = scale * cplx(std::sin(1.0 + 0.3 * i), std::cos(0.7 * i));
    }
    // The carrier fields that the pass writes.
    std::vector<field> carrier_out() const
    {
        using namespace propag;
        return {etr1c, etr2c, enc, ewc, enrefc, ewrefc, edfc, erefc, erecc, esrecc, r.edfarm, r.enback, r.ewback};
    }

    asb::Run r;
};

// With the conversion kernels zero and no sideband light carried in, no
// sideband field receives anything: the sidebands are fed only by the
// conversion of carrier in the arms.
TEST_F(PassTest, NoConversionNoSidebands)
{
    for (const char* td1 : {"1.0", "0.35"}) {
        SCOPED_TRACE(td1);
        begin(td1);
        for (asb::SidebandFields* f : {&r.up, &r.lo})
            for (field* e : {&f->erecold, &f->esrecold, &f->enold, &f->ewold}) std::fill(e->begin(), e->end(), cplx(0));
        for (int k : {31, 32, 41, 42}) std::fill(propag::kernel(k).begin(), propag::kernel(k).end(), cplx(0));
        ASSERT_GT(maxabs(propag::enc), 0);
        asb::sideband_pass(r);
        for (const asb::SidebandFields* f : {&r.up, &r.lo})
            for (const field* e : sideband_fields(*f)) EXPECT_EQ(maxabs(*e), 0.0);
        // With conversion the same pass feeds both sidebands.
        asb::build_kernels();
        asb::sideband_pass(r);
        EXPECT_GT(maxabs(r.up.en), 0);
        EXPECT_GT(maxabs(r.lo.ew), 0);
        EXPECT_EQ(maxabs(r.up.etr1), 0.0);  // nothing carried in: the arms are the only source
        r.~Run();
        new (&r) asb::Run();
        Detector::release();
    }
}

// The carrier that a pass writes depends on the carrier alone: not on the
// sideband fields, the signal frequency or the conversion kernels.
TEST_F(PassTest, CarrierIgnoresTheSidebands)
{
    begin();
    asb::sideband_pass(r);
    const std::vector<field> ref = carrier_out();
    const double errrec = r.s.recerr, errn = r.s.errn, errw = r.s.errw;
    fill_sidebands(3.0);
    init::nug = 2500.0;
    asb::build_kernels();
    for (cplx& z : propag::kernel(31)) z *= 7.0;
    asb::sideband_pass(r);
    const std::vector<field> out = carrier_out();
    for (std::size_t j = 0; j < ref.size(); ++j) EXPECT_EQ(out[j], ref[j]) << j;
    EXPECT_EQ(r.s.recerr, errrec);
    EXPECT_EQ(r.s.errn, errn);
    EXPECT_EQ(r.s.errw, errw);
    EXPECT_GT(maxabs(r.up.enref), 0);
}

// Without signal recycling the arms receive only the recycled light; that is
// exactly the signal-recycling path with nothing in the signal-recycling
// cavity, for every component and every field before the dark port.
TEST_F(PassTest, NoSignalRecyclingIsTheEmptySignalRecyclingCavity)
{
    begin("0.35");
    fill_sidebands(1.0);
    for (field* e : {&r.s.esrecold, &r.up.esrecold, &r.lo.esrecold}) std::fill(e->begin(), e->end(), cplx(0));
    auto fields = [&] {
        using namespace propag;
        // Everything but the dark port itself and the signal-recycling field.
        std::vector<field> v = {etr1c, etr2c, enc, ewc, enrefc, ewrefc, r.edfarm, r.enback, r.ewback};
        for (const asb::SidebandFields* f : {&r.up, &r.lo})
            for (const field* e : {&f->etr1, &f->etr2, &f->en, &f->ew, &f->enref, &f->ewref, &f->edfn, &f->edfw,
                                   &f->erefn, &f->erefw, &f->edfarm, &f->eref, &f->erecret, &f->erec})
                v.push_back(*e);
        v.push_back(r.s.edfn);
        v.push_back(r.s.edfw);
        v.push_back(propag::erefc);
        v.push_back(propag::erecc);
        return v;
    };
    r.maps.sr = true;
    asb::sideband_pass(r);
    const std::vector<field> with = fields();
    const double h2 = r.hs2;
    r.maps.sr = false;
    asb::sideband_pass(r);
    const std::vector<field> without = fields();
    ASSERT_EQ(with.size(), without.size());
    for (std::size_t j = 0; j < with.size(); ++j) EXPECT_EQ(with[j], without[j]) << j;
    EXPECT_EQ(r.hs2, h2);
    // Without the cavity the dark port is the splitter's output itself.
    for (std::size_t i = 0; i < propag::edfc.size(); ++i) EXPECT_EQ(propag::edfc[i], r.s.edfn[i] - r.s.edfw[i]);
}

// ---------------------------------------------------------------------------
// Sideband kernels
// ---------------------------------------------------------------------------

TEST_F(PemloasbTest, SidebandKernels)
{
    Detector d = grid8();
    load(d);
    asb::allocate_kernels();
    // A tuned carrier kernel passes its tuning on.
    propag::correct_prop(1, 0.37);
    propag::correct_prop(6, -0.2);

    init::nug = 0;
    asb::build_kernels();
    for (int k = 1; k <= 10; ++k) {
        EXPECT_EQ(propag::kernel(10 + k), propag::kernel(k)) << k;
        EXPECT_EQ(propag::kernel(20 + k), propag::kernel(k)) << k;
    }

    // The conversion kernels: kernel k times the half shift phase and the
    // imaginary arm factor, +i north, -i west.
    const double c = 299792458.0;
    for (double nug : {150.0, -150.0, 4000.0}) {
        SCOPED_TRACE(nug);
        init::nug = nug;
        asb::build_kernels();
        struct Conv { int slot, k; double L, sign, side; } conv[] = {
            {31, 1, init::brasn, +1, +1}, {32, 2, init::brasw, +1, -1},
            {41, 1, init::brasn, -1, +1}, {42, 2, init::brasw, -1, -1}};
        for (const Conv& q : conv) {
            const double x = 2 * M_PI * nug * q.L / c;
            const cplx f = std::polar(1.0, q.sign * M_PI * nug * q.L / c) *
                           cplx(0, q.side * M_PI * q.L / init::lambda * std::sin(x) / x);
            for (std::size_t i = 0; i < propag::kernel(q.k).size(); ++i)
                EXPECT_LT(std::abs(propag::kernel(q.slot)[i] - f * propag::kernel(q.k)[i]), 1e-12 * std::abs(f));
        }
        for (int k = 1; k <= 10; ++k) {
            const double L = sulvo_path(k);
            const cplx up = std::polar(1.0, 2 * M_PI * L * nug / c);
            EXPECT_LT(std::abs(propag::kernel(10 + k)[3] - up * propag::kernel(k)[3]), 1e-12);
            EXPECT_LT(std::abs(propag::kernel(20 + k)[3] - std::conj(up) * propag::kernel(k)[3]), 1e-12);
        }
    }

    // A negative frequency swaps the two families, to the last bit.
    init::nug = 150.0;
    asb::build_kernels();
    std::array<field, 51> plus;
    for (int k : asb::slots) plus[static_cast<std::size_t>(k)] = propag::kernel(k);
    init::nug = -150.0;
    asb::build_kernels();
    for (int k = 11; k <= 20; ++k) {
        EXPECT_EQ(propag::kernel(k), plus[static_cast<std::size_t>(k + 10)]) << k;
        EXPECT_EQ(propag::kernel(k + 10), plus[static_cast<std::size_t>(k)]) << k;
    }
    EXPECT_EQ(propag::kernel(31), plus[41]);
    EXPECT_EQ(propag::kernel(41), plus[31]);
    EXPECT_EQ(propag::kernel(32), plus[42]);
    EXPECT_EQ(propag::kernel(42), plus[32]);
    // A second build from the same kernels gives the same slots.
    const field k13 = propag::kernel(13);
    asb::build_kernels();
    EXPECT_EQ(propag::kernel(13), k13);
    asb::release_kernels();
    for (int k : asb::slots) EXPECT_FALSE(propag::propallocated(k));
}

// ---------------------------------------------------------------------------
// DC offset, pass choice, stop rules
// ---------------------------------------------------------------------------

TEST_F(PemloasbTest, DcOffsetTable)
{
    std::array<std::string*, 7> names = {&mirrors::ndefich12, &mirrors::ndefich22, &mirrors::ndefichc11,
                                         &mirrors::ndefichc21, &mirrors::ndefichcrec, &mirrors::ndefichcsplit,
                                         &mirrors::ndefichcsrec};
    auto set_all = [&](const char* v) { for (std::string* n : names) *n = textio::fixed(v, 80); };
    struct Case { int mapped; const char* value; bool sr; double d; } cases[] = {
        {-1, "nomap", false, 1e-6},           {-1, "nomap", true, 3e-5},
        {0, "./CARTES/etm.map", false, 5e-5}, {0, "./CARTES/etm.map", true, 3e-5},
        {6, "./CARTES/x", false, 5e-5},       {3, "NOMAP", false, 5e-5},
        {5, "./CARTES/nomap", false, 5e-5},   {2, "nomap", false, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mapped) + " " + c.value);
        set_all("nomap");
        if (c.mapped >= 0) *names[static_cast<std::size_t>(c.mapped)] = textio::fixed(c.value, 80);
        EXPECT_EQ(asb::dc_offset(c.sr), c.d);
    }
    set_all("nomap");
}

// In "lock" mode the freeze of the settled locks leaves each arm kernel at its
// last lock phase and then, with a signal, offsets the arms by +d and -d from
// resonance; no offset without a signal. The offset is in no phase record.
TEST_F(PemloasbTest, DcOffsetAppliedOnceAtTheFreeze)
{
    struct Case { const char* nug; const char* td1; double d; } cases[] = {
        {"100.0", "1.0", 1e-6}, {"100.0", "0.35", 3e-5}, {"0.0", "1.0", 0.0}, {"0.0", "0.35", 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nug) + " " + c.td1);
        Detector d = one_sample();
        d.param("nug", c.nug).mirror("td1", c.td1).mirror("pd1", "0.0");
        load(d);
        const cplx k1 = propag::kernel(1)[0], k2 = propag::kernel(2)[0];
        ASSERT_GT(count(run("lock")), 0);
        const auto h = history(res("storyarg"));
        ASSERT_GE(h.size(), 5u);
        const double phin = h.back()[2], phiw = h.back()[3];
        EXPECT_NEAR(std::arg(propag::kernel(1)[0] / k1), phin + c.d, 1e-12);
        EXPECT_NEAR(std::arg(propag::kernel(2)[0] / k2), phiw - c.d, 1e-12);
        EXPECT_EQ(h[4][2], h.back()[2]);  // frozen before pass 500 here: the records stay
        Detector::release();
    }
}

TEST_F(PemloasbTest, SinglePrecisionHeadThreshold)
{
    const double t = 4.0000000467443897e-07;
    EXPECT_EQ(asb::sideband_threshold, t);
    EXPECT_FALSE(asb::carrier_step_due(4e-7));
    EXPECT_FALSE(asb::carrier_step_due(t));
    EXPECT_TRUE(asb::carrier_step_due(std::nextafter(t, 1.0)));
    EXPECT_TRUE(asb::carrier_step_due(1.0));
    EXPECT_FALSE(asb::carrier_step_due(std::numeric_limits<double>::quiet_NaN()));
}

// The ways a run ends: which rule holds, the count line after the loop, and
// the pass number the report prints.
TEST_F(PemloasbTest, StopRulesAndCountLine)
{
    using asb::Stop;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double eps = 1e-8, e35 = 0.3499999940395355 * eps, a = 9.999999747378752e-05;
    struct Case { double nug; int it; double errrec, errnp; Stop stop; } cases[] = {
        {0, 500, 0.99 * eps, 1.0, Stop::converged},            // carrier alone converged
        {0, 500, eps, 0.0, Stop::go_on},                         // strict
        {0, 10000, 0.5 * eps, 1.0, Stop::converged},           // converged at the limit pass
        {0, 10000, 2 * eps, 0.0, Stop::no_convergence},        // rule 3
        {0, 10000, nan, nan, Stop::no_convergence},
        {0, 9999, nan, nan, Stop::go_on},
        {100, 500, 0.5 * eps, 0.0, Stop::go_on},               // 0.35 eps not reached
        {100, 500, 0.99 * e35, 0.99 * a, Stop::converged},
        {100, 500, 0.99 * e35, 1.0e-4, Stop::go_on},           // 1e-4 in double exceeds the float 1e-4
        {100, 500, 0.99 * e35, a, Stop::go_on},
        {100, 10000, 2 * eps, 1.0, Stop::go_on},               // no carrier limit with a signal
        {100, 20000, 0.99 * e35, 0.5 * a, Stop::converged},    // converged at the limit pass
        {100, 20000, nan, nan, Stop::no_convergence},          // rule 4
        {nan, 20000, 1.0, 1.0, Stop::no_convergence},          // a NaN frequency counts as a signal
        {nan, 10000, 1.0, 1.0, Stop::go_on},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nug) + " " + std::to_string(c.it));
        EXPECT_EQ(asb::stop_rule(c.nug, c.it, c.errrec, c.errnp, eps), c.stop);
    }
    const std::string car = " Number of iteration for the convergence of the Carrier= ";
    const std::string sb = " Number of iteration for the convergence of the Audio SideBands= ";
    struct Line { double nug; int it; std::string text; } lines[] = {
        {0, 612, car + "612"}, {0, 9999, car + "9999"}, {0, 10000, ""},
        {100, 612, sb + "612"}, {100, 19999, sb + "19999"}, {100, 20000, ""}, {100, 20001, ""},
        {nan, 5, sb + "5"},
    };
    for (const Line& l : lines) EXPECT_EQ(asb::count_line(l.nug, l.it), l.text) << l.it;
}

// Whole runs ending each way they can: converged with and without a signal
// (8 x 8 grid); on one sample, where the slow cases stay cheap, the carrier's
// own exit at pass 10000, carrier steps to the end of the loop (20001, said
// on the terminal), and undefined errors (no input light), which stop the run
// at their pass, saying that no light enters, before any report.
TEST_F(PemloasbTest, EndOfLoopTable)
{
    // Nearly lossless arms behind an almost closed PR1: the recycled field
    // settles so slowly that every pass stays a carrier step.
    auto slow = [](Detector d) {
        d.mirror("tr1", "1e-4");
        for (const char* loss : {"p11c", "p21c", "p12", "p22", "t12", "t22", "pr1", "pr2", "pr3", "tr2", "tr3",
                                 "psc", "psa"})
            d.mirror(loss, "0.0");
        return d;
    };
    struct Case {
        const char* name;
        Detector d;
        bool dark;           // no input light
        const char* message; // terminal record of the end ("": none)
        bool counted;        // the count line follows
        int it;              // pass in the report (0: below the limit)
    } cases[] = {
        {"carrier converged", grid8(Detector().param("nug", "0.0")), false, "", true, 0},
        {"signal converged", grid8(Detector().param("nug", "100.0")), false, "", true, 0},
        {"carrier step 10000", slow(one_sample(Detector().param("nug", "0.0"))), false,
         " No convergence. Recycling Error=", false, 10000},
        {"carrier steps to the end", slow(one_sample(Detector().param("nug", "100.0"))), false,
         " No convergence for the CAR (carrier passes). Recycling Error=", false, 20001},
        {"no light, carrier", one_sample(Detector().param("nug", "0.0")), true,
         " separate-field ASB, carrier: no light enters the recycled field (its power stays 0 at pass 2)",
         false, 0},
        {"no light, signal", one_sample(Detector().param("nug", "100.0")), true,
         " separate-field ASB, carrier: no light enters the recycled field (its power stays 0 at pass 2)",
         false, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.d);
        field ein = init::e0;
        if (c.dark) std::fill(ein.begin(), ein.end(), cplx(0));
        hs1 = 7.0;
        hs2 = 8.0;
        if (c.dark) {
            const auto before = testenv::read_lines(init::results_path());
            try {
                run("lock", &ein);
                ADD_FAILURE() << "a dark detector went through";
            } catch (const textio::RunError& e) {
                EXPECT_EQ(e.status, 1);
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            }
            EXPECT_EQ(testenv::read_lines(init::results_path()), before);
            Detector::release();
            continue;
        }
        const std::string out = run("lock", &ein);
        const int n = count(out);
        const auto rep = report();
        ASSERT_EQ(rep.size(), 54u);
        const int it = std::stoi(items(rep[43]).back());
        if (c.counted) {
            EXPECT_EQ(n, it);
            EXPECT_LT(it, 10000);
        } else {
            EXPECT_EQ(n, -1) << out;
            EXPECT_EQ(it, c.it);
        }
        if (*c.message) {
            // The message record, followed by an empty record.
            const auto at = out.find(c.message);
            ASSERT_NE(at, std::string::npos) << out.substr(out.size() - 300);
            EXPECT_EQ(out.find("\n\n", at), out.find('\n', at));
        } else {
            EXPECT_EQ(out.find("No convergence"), std::string::npos);
        }
        if (c.it == 20001) {
            // No audio-sideband pass ran: the strains are those passed in.
            EXPECT_EQ(hs1, 7.0);
            EXPECT_EQ(hs2, 8.0);
            EXPECT_EQ(rep[47], "Shot Noise Strain h(nug)= 8.00000E+00Hz^-1/2");
        }
        Detector::release();
    }
}

// A north arm that is no cavity (its end or input mirror reflects nothing)
// makes no sidebands: the run stops at the first sideband pass naming that
// mirror, before any report.
TEST_F(PemloasbTest, NorthArmWithoutCavityNamesItsMirror)
{
    struct Case {
        const char* t;
        const char* p;
        std::string words;
    } cases[] = {
        {"t12", "p12", "the end mirror ETMx reflects nothing (its transmission t12 and HR loss p12 in file \""},
        {"t11", "p11c", "the input mirror ITMx reflects nothing (its transmission t11 and HR loss p11c in file \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        load(one_sample(Detector().param("nug", "100.0").mirror(c.t, "0.25").mirror(c.p, "0.75")));
        const auto before = testenv::read_lines(init::results_path());
        try {
            run("lock");
            ADD_FAILURE() << "an arm without cavity went through";
        } catch (const textio::RunError& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.status, 1);
            EXPECT_EQ(what.rfind(" separate-field ASB, sideband +nug: the north arm field holds no light (its power"
                                 " stays 0 at pass ", 0),
                      0u)
                << what;
            EXPECT_NE(what.find(c.words), std::string::npos) << what;
            EXPECT_NE(what.find("add up to 1): the north arm is no cavity and makes no sidebands; the iteration stops"),
                      std::string::npos)
                << what;
        }
        EXPECT_EQ(testenv::read_lines(init::results_path()), before);
        Detector::release();
    }
}

// ---------------------------------------------------------------------------
// Report, dumps, modes, refused inputs
// ---------------------------------------------------------------------------

// The 54 records of the report: labels as they stand, each value in its
// format (ES13.6, ES16.9 for the reflected powers, ES12.5 for the signal
// figures) with its unit directly after it; the titles and separators are
// free-format records.
TEST_F(PemloasbTest, ReportRecords)
{
    load(grid8());
    run("lock");
    const auto r = report();
    ASSERT_EQ(r.size(), 54u);
    struct Row { const char* label; int w; const char* unit; } rows[54] = {
        {" ", 0, ""}, {" ", 0, ""}, {" ", 0, ""},
        {"***************************************", 0, ""},
        {"*************** RESULTS ***************", 0, ""},
        {"***************************************", 0, ""},
        {" ", 0, ""},
        {"*************** CARRIER ***************", 0, ""},
        {" ", 0, ""},
        {"***** X arm *****", 0, ""},
        {"Power of the beam before input mirror  P(etr1C)=", 13, "W"},
        {"Intracavity beam power  P(eXC)=", 13, "W"},
        {"Power enhancement Qx=", 13, ""},
        {"Reflected beam power  P(eXrefC)=", 16, "W"},
        {"Power of the beam transmitted by end mirror  P(eXtrC)=", 13, "W"},
        {"Losses Lx=(P(etr1C)-P(eXrefC)))=", 13, "W"},
        {"Losses during a round trip (mirror losses not included)=", 13, ""},
        {"RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=", 13, ""},
        {" ", 0, ""},
        {"***** Y arm *****", 0, ""},
        {"Power of the beam before input mirror  P(etr2C)=", 13, "W"},
        {"Intracavity beam power  P(eYC)=", 13, "W"},
        {"Power enhancement Qy=", 13, ""},
        {"Reflected beam power  P(eYrefC)=", 16, "W"},
        {"Power of the beam transmitted by end mirror  P(eYtrC)=", 13, "W"},
        {"Losses Ly=(P(etr2C)-P(eYrefC))=", 13, "W"},
        {"Losses during a round trip (mirror losses not included)=", 13, ""},
        {"RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=", 13, ""},
        {" ", 0, ""},
        {"Dark fringe power  P(edfC)=", 13, "W"},
        {"Contrast defect  2P(edfC)/P(erecC)=", 13, ""},
        {"Dark fringe power(after OMC)=", 13, "W"},
        {"Contrast defect(after OMC)=", 13, ""},
        {"Power of the beam reflected to the recycling mirror  P(erefC)=", 13, "W"},
        {"Recycled beam power  P(erecC)=", 13, "W"},
        {"Recycling gain  P(erecC)/P(ein)=", 13, ""},
        {"1-Coupling(erecC,e0tr)=", 13, ""},
        {"Power of the beam reflected to the laser  P(eRrecC)=", 13, "W"},
        {"Michelson reflectivity P(erefC)/P(erecC)=", 13, ""},
        {"Interferometer reflectivity P(eRrecC)/P(ein)=", 13, ""},
        {" ", 0, ""},
        {"Energy losses", 0, ""},
        {"P(erecC)-P(erefC)-P(edfC)-Lx-Ly=", 13, "W"},
        {"Number of iteration=", -1, ""},
        {" ", 0, ""},
        {"*************** SNR before SR ***************", 0, ""},
        {"Dark Fringe SNR#", 12, ""},
        {"Shot Noise Strain h(nug)=", 12, "Hz^-1/2"},
        {" ", 0, ""},
        {"*************** SNR after SR ***************", 0, ""},
        {"Dark Fringe SNR#", 12, ""},
        {"Shot Noise Strain h(nug)=", 12, "Hz^-1/2"},
        {" ", 0, ""},
        {" ", 0, ""},
    };
    for (std::size_t j = 0; j < 54; ++j) {
        SCOPED_TRACE(j + 1);
        const Row& w = rows[j];
        const std::string l(w.label);
        if (w.w == 0) {
            EXPECT_EQ(r[j], " " + l);
        } else if (w.w < 0) {
            EXPECT_EQ(r[j].substr(0, l.size() + 1), " " + l);
        } else {
            ASSERT_EQ(r[j].size(), l.size() + w.w + std::string(w.unit).size()) << r[j];
            const std::string num = r[j].substr(l.size(), static_cast<std::size_t>(w.w));
            EXPECT_EQ(num.substr(num.size() - 4, 1), "E") << num;  // d.dddE+xx
            EXPECT_EQ(num.find('.'), num.size() - (w.w == 16 ? 14 : w.w == 13 ? 11 : 10)) << num;
            // A finite value, written as the format writes the number it reads as.
            const double v = row_value(r[j], l, w.unit);
            EXPECT_TRUE(std::isfinite(v)) << r[j];
            EXPECT_EQ(r[j], l + textio::ES(v, w.w, w.w - 7) + w.unit);
        }
    }
    // Values against the fields they report.
    EXPECT_NEAR(row_value(r[11], rows[11].label, "W"), pw(propag::enc), 1e-6 * pw(propag::enc));
    EXPECT_NEAR(row_value(r[51], rows[51].label, "Hz^-1/2"), hs1, 1e-5 * hs1);
    EXPECT_NEAR(row_value(r[47], rows[47].label, "Hz^-1/2"), hs2, 1e-5 * hs2);
    EXPECT_NEAR(1 / row_value(r[50], rows[50].label) * std::sqrt(asb::two_hc / (init::p0 * init::lambda)), hs1,
                1e-4 * hs1);
}

// The twelve dumps: intensity on the closed grid with its six header records,
// or, on a grid of one line, the logarithm of the intensity per sample.
TEST_F(PemloasbTest, Dumps)
{
    const char* names[] = {"erecC", "esrecC", "edfC", "etr1C", "etr2C", "eRrecC",
                           "eXC",   "eYC",    "eXtrC", "eYtrC", "eXrefC", "eYrefC"};
    struct Case { const char* nx; const char* ny; std::size_t records; } cases[] = {
        {"8", "8", 6 + 9 * 9}, {"16", "8", 6 + 17 * 9}, {"1", "1", 1}, {"8", "1", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nx) + "x" + c.ny);
        Detector d = moderate();
        d.param("ndimx", c.nx).param("ndimy", c.ny).param("eps_rec", "1e-7").mirror("td1", "1.0").mirror("pd1", "0.0");
        load(d);
        run("lock");
        for (const char* n : names) EXPECT_EQ(testenv::read_lines(res(n)).size(), c.records) << n;
        const auto erec = testenv::read_lines(res("erecC"));
        if (std::string(c.nx) != "1" && std::string(c.ny) != "1") {
            EXPECT_EQ(items(erec[0]).at(0), std::to_string(std::stoi(c.nx) + 1));
            EXPECT_NEAR(real_of(items(erec[6]).at(0)), std::norm(propag::erecc[0]), 1e-12 * std::norm(propag::erecc[0]));
        } else {
            // One line (ny = 1): record q is sample q; the brightest one.
            std::size_t q = 0;
            for (std::size_t i = 0; i < propag::erecc.size(); ++i)
                if (std::norm(propag::erecc[i]) > std::norm(propag::erecc[q])) q = i;
            EXPECT_NEAR(real_of(items(erec[q]).at(0)), std::log(std::norm(propag::erecc[q])), 1e-12);
        }
        // Without signal recycling nothing writes the signal-recycling field.
        EXPECT_EQ(maxabs(propag::esrecc), 0.0);
        Detector::release();
    }
}

// Any mode but "lock" turns no kernel and records no lock phase; the
// sideband slots are released at the end and the carrier fields stay.
TEST_F(PemloasbTest, UnlockedRunTurnsNoKernel)
{
    for (const char* mode : {"unlock", "LOCK", "lock x"}) {
        SCOPED_TRACE(mode);
        Detector d = one_sample();
        d.param("eps_rec", "1e-7");
        load(d);
        std::array<field, 11> before;
        for (int k = 1; k <= 10; ++k) before[static_cast<std::size_t>(k)] = propag::kernel(k);
        run(mode);
        for (int k = 1; k <= 10; ++k) EXPECT_EQ(propag::kernel(k), before[static_cast<std::size_t>(k)]) << k;
        const auto h = history(res("storyarg"));
        ASSERT_FALSE(h.empty());
        for (const auto& rec : h)
            for (std::size_t j = 1; j <= 4; ++j) EXPECT_EQ(rec.at(j), 0.0);
        EXPECT_EQ(propag::argn, 0.0);
        EXPECT_EQ(propag::argw, 0.0);
        for (int k : asb::slots) EXPECT_FALSE(propag::propallocated(k));
        EXPECT_TRUE(propag::resallocated(propag::resloc::rec, propag::rescomp::c));
        Detector::release();
    }
    // "lock" with trailing blanks locks.
    Detector d = one_sample();
    load(d);
    const field k1 = propag::kernel(1);
    run("lock    ");
    EXPECT_NE(propag::kernel(1), k1);
}

// A missing results file and an input beam that is not finite end the run
// with a message and a non-zero status before anything is allocated or
// written.
TEST_F(PemloasbTest, RefusedInputs)
{
    struct Case { const char* name; int status; } cases[] = {{"missing results file", 2}, {"NaN beam", 1},
                                                           {"infinite beam", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(grid8());
        field ein = init::e0;
        const std::string name(c.name);
        if (name == "missing results file") std::remove(init::results_path().c_str());
        if (name == "NaN beam") ein[5] = cplx(0, std::numeric_limits<double>::quiet_NaN());
        if (name == "infinite beam") ein[0] = cplx(std::numeric_limits<double>::infinity(), 0);
        try {
            run("lock", &ein);
            ADD_FAILURE() << "no error";
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_FALSE(std::string(e.what()).empty());
            if (c.status == 2) {
                EXPECT_NE(std::string(e.what()).find("results.out"), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(propag::resallocated(propag::resloc::rec, propag::rescomp::c));
        for (int k : asb::slots) EXPECT_FALSE(propag::propallocated(k));
        EXPECT_FALSE(std::filesystem::exists(res("storypow")));
        Detector::release();
    }
}

}  // namespace

namespace {

// A few audio-sideband passes on an 8 x 8 grid with signal recycling, where
// every mirror map, the input beam and the carried fields of all three
// components break every symmetry, against the plain transcription: the
// sideband kernels, every field a pass writes, the seven errors and both
// strains to the last bit, on one thread and on four.
TEST_F(PemloasbTest, AudioPassAgreesWithThePlainTranscription)
{
    Detector d = grid8();
    d.mirror("td1", "0.35").param("nug", "3000.0");
    load(d);
    using namespace mirrors;
    double seed = 0.3;
    for (auto [f, a] : std::vector<std::pair<field*, double>>{
             {&prm1.tmap, 0.3}, {&prm1.rmapc, 0.95}, {&prm2.rmapa, 0.99}, {&prm3.rmapc, 0.99},
             {&srm1.tmap, 0.35}, {&srm1.rmapc, 0.93}, {&srm2.rmapa, 0.99}, {&srm3.rmapc, 0.98},
             {&split.tmapn, 0.7}, {&split.tmapw, 0.7}, {&split.rmapa, 0.7}, {&split.rmapc, 0.7},
             {&m11.tmap, 0.3}, {&m11.rmapa, 0.95}, {&m11.rmapc, 0.95}, {&m21.tmap, 0.32}, {&m21.rmapa, 0.94},
             {&m21.rmapc, 0.94}, {&m12.rmapa, 0.99}, {&m22.rmapa, 0.98}}) {
        testenv::lopsided(*f, a, seed);
        seed += 0.61;
    }
    testenv::lopsided(init::e0, 1.0, 4.1);
    const field ein = init::e0;

    // The carried fields of the three components, lopsided.
    plain::State want;
    int n = 0;
    for (plain::Comp* x : {&want.c, &want.p, &want.m}) {
        const double a = x == &want.c ? 1.0 : 0.01;
        for (field* f : {&x->erecold, &x->esrecold, &x->enold, &x->ewold}) testenv::lopsided(*f, a, 9.0 + 0.45 * n++);
    }
    for (int k = 0; k <= 10; ++k) {
        want.c.k[k] = k;
        want.p.k[k] = 10 + k;
        want.m.k[k] = 20 + k;
    }
    want.p.qn = 31, want.p.qw = 32, want.m.qn = 41, want.m.qw = 42;
    want.e0tr = plain::mul(prm1.tmap, ein);
    const plain::State start = want;

    const int passes = 3;
    const int threads0 = parallel::threads();
    const std::size_t min_work = parallel::set_min_work(0);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        parallel::set_threads(threads);
        const unsigned long long shared = parallel::shared_jobs();
        asb::Run r;
        r.start(ein);
        if (threads == 1) {
            // The transcription, on the slots the run allocated.
            for (int p = 0; p < passes; ++p) plain::pass(want);
        }
        std::array<field, 51> slots_want;
        if (threads == 1) {
            for (int k : asb::slots) slots_want[static_cast<std::size_t>(k)] = propag::kernel(k);
        }
        const std::pair<asb::Comp*, const plain::Comp*> comps[] = {
            {&r.car, &start.c}, {&r.upper, &start.p}, {&r.lower, &start.m}};
        for (const auto& [c, x] : comps) {
            *c->erecold = x->erecold;
            *c->esrecold = x->esrecold;
            *c->enold = x->enold;
            *c->ewold = x->ewold;
        }
        ASSERT_TRUE(r.s.e0tr == want.e0tr);
        for (int p = 0; p < passes; ++p) {
            asb::build_kernels();
            asb::sideband_pass(r);
            asb::carry_over(r);
        }
        if (threads == 1) {
            for (int k : asb::slots) EXPECT_TRUE(propag::kernel(k) == slots_want[static_cast<std::size_t>(k)]) << k;
        }
        const std::pair<const asb::Comp*, const plain::Comp*> out[] = {
            {&r.car, &want.c}, {&r.upper, &want.p}, {&r.lower, &want.m}};
        int which = 0;
        for (const auto& [c, x] : out) {
            SCOPED_TRACE(which++);
            const std::pair<const field*, const field*> fields[] = {
                {c->etr1, &x->etr1},   {c->etr2, &x->etr2},   {c->enback, &x->enback}, {c->ewback, &x->ewback},
                {c->en, &x->en},       {c->ew, &x->ew},       {c->enref, &x->enref},   {c->ewref, &x->ewref},
                {c->edfn, &x->edfn},   {c->edfw, &x->edfw},   {c->erefn, &x->erefn},   {c->erefw, &x->erefw},
                {c->edfarm, &x->edfarm}, {c->edf, &x->edf},   {c->esrec, &x->esrec},   {c->eref, &x->eref},
                {c->erec, &x->erec},   {c->erecold, &x->erecold}, {c->enold, &x->enold}, {c->ewold, &x->ewold}};
            for (std::size_t j = 0; j < std::size(fields); ++j) EXPECT_TRUE(*fields[j].first == *fields[j].second) << j;
        }
        EXPECT_EQ(r.s.recerr, want.errrec);
        EXPECT_EQ(r.s.errn, want.errn);
        EXPECT_EQ(r.s.errw, want.errw);
        EXPECT_EQ(r.errnp, want.errnp);
        EXPECT_EQ(r.errwp, want.errwp);
        EXPECT_EQ(r.errnm, want.errnm);
        EXPECT_EQ(r.errwm, want.errwm);
        EXPECT_EQ(r.hs1, want.hs1);
        EXPECT_EQ(r.hs2, want.hs2);
        EXPECT_TRUE(std::isfinite(want.hs1) && want.hs1 > 0);
        if (threads > 1) {
            EXPECT_GT(parallel::shared_jobs(), shared);
        }
        propag::release_results();
    }
    parallel::set_threads(threads0);
    parallel::set_min_work(min_work);
}

}  // namespace

namespace {

// On one sample the detector is a network of scalar amplitudes, and a
// sideband's steady state solves a 4 x 4 linear system in its recycled,
// signal-recycling and two arm amplitudes, fed by the carrier converted in
// each arm on both legs of the round trip (from the arm field on the way out,
// from the field the end mirror returns on the way back). The shot-noise
// strains of a run, before and after signal recycling, follow in closed form
// from the carrier it leaves and agree with the run's to the convergence of
// its sidebands.
TEST_F(PemloasbTest, StrainsAreTheSteadyStateOfTheScalarNetwork)
{
    for (const char* td1 : {"1.0", "0.35"}) {
        SCOPED_TRACE(td1);
        Detector d = one_sample();
        d.param("nug", "500.0").mirror("td1", td1).mirror("pd1", "0.0");
        load(d);
        ASSERT_GT(count(run("lock")), 0);
        using namespace mirrors;
        const bool sr = td1 != std::string("1.0");
        for (int k : asb::slots) propag::allocprop(k);
        plain::build_kernels();
        auto K = [](int k) { return propag::kernel(k)[0]; };
        auto at = [](const field& f) { return f[0]; };
        const cplx En = at(propag::enc), Ew = at(propag::ewc);
        using X = std::array<cplx, 4>;  // recycled, signal-recycling, north arm, west arm
        struct Out {
            X next;
            cplx edf, edfarm;
        };
        // One pass of the sideband whose path slots start at s0, with or
        // without the carrier's conversion (slots qn, qw).
        auto step = [&](int s0, int qn, int qw, const X& x, bool conv) {
            auto k = [&](int p) { return K(s0 + p - 1); };
            const cplx epr3bs = k(3) * at(prm3.rmapc) * k(7) * at(prm2.rmapa) * k(6) * x[0];
            const cplx esr3bs = sr ? k(10) * at(srm3.rmapc) * k(9) * at(srm2.rmapa) * k(8) * x[1] : cplx(0);
            const cplx etr1 = k(4) * (at(split.tmapn) * epr3bs + at(split.rmapa) * esr3bs);
            const cplx etr2 = k(5) * (at(split.rmapc) * epr3bs + at(split.tmapw) * esr3bs);
            const cplx cn = conv ? K(qn) : cplx(0), cw = conv ? K(qw) : cplx(0);
            const cplx nback = at(m12.rmapa) * (cn * En + k(1) * x[2]);
            const cplx wback = at(m22.rmapa) * (cw * Ew + k(2) * x[3]);
            const cplx Fn = cn * at(m12.rmapa) * K(1) * En + k(1) * nback;
            const cplx Fw = cw * at(m22.rmapa) * K(2) * Ew + k(2) * wback;
            const cplx nref = at(m11.rmapa) * etr1 + at(m11.tmap) * Fn;
            const cplx wref = at(m21.rmapa) * etr2 + at(m21.tmap) * Fw;
            const cplx edfn = at(split.rmapa) * k(4) * nref, edfw = at(split.tmapw) * k(5) * wref;
            const cplx eref = at(split.tmapn) * k(4) * nref - at(split.rmapc) * k(5) * wref;
            Out o;
            o.edfarm = at(split.rmapa) * nref - at(split.tmapw) * wref;
            const cplx esr1 = k(8) * at(srm2.rmapa) * k(9) * at(srm3.rmapc) * k(10) * (edfn - edfw);
            o.edf = sr ? at(srm1.tmap) * esr1 : edfn - edfw;
            o.next = {at(prm1.rmapc) * k(6) * at(prm2.rmapa) * k(7) * at(prm3.rmapc) * k(3) * eref,
                      sr ? at(srm1.rmapc) * esr1 : cplx(0), at(m11.tmap) * etr1 + at(m11.rmapc) * Fn,
                      at(m21.tmap) * etr2 + at(m21.rmapc) * Fw};
            return o;
        };
        // The fixed point x = A x + b by Gaussian elimination of (1 - A) x = b.
        auto steady = [&](int s0, int qn, int qw) {
            std::array<X, 4> m{};
            const X b = step(s0, qn, qw, X{}, true).next;
            for (int j = 0; j < 4; ++j) {
                X e{};
                e[static_cast<std::size_t>(j)] = 1;
                const X col = step(s0, qn, qw, e, false).next;
                for (int i = 0; i < 4; ++i) m[i][j] = (i == j ? cplx(1) : cplx(0)) - col[static_cast<std::size_t>(i)];
            }
            X x = b;
            for (int c = 0; c < 4; ++c) {
                for (int i = c + 1; i < 4; ++i) {
                    const cplx f = m[i][c] / m[c][c];
                    for (int j = c; j < 4; ++j) m[i][j] -= f * m[c][j];
                    x[i] -= f * x[c];
                }
            }
            for (int c = 3; c >= 0; --c) {
                for (int j = c + 1; j < 4; ++j) x[c] -= m[c][j] * x[j];
                x[c] /= m[c][c];
            }
            return step(s0, qn, qw, x, true);
        };
        const Out up = steady(11, 31, 32), lo = steady(21, 41, 42);
        auto one = [](cplx v) {
            field f = hilbert::newfield();
            f[0] = v;
            return f;
        };
        const cplx carm = at(split.rmapa) * at(propag::enrefc) - at(split.tmapw) * at(propag::ewrefc);
        const double h1 = plain::strain(propag::edfc, one(up.edf), one(lo.edf));
        const double h2 = plain::strain(one(carm), one(up.edfarm), one(lo.edfarm));
        EXPECT_NEAR(hs1 / h1, 1.0, 1e-6);
        EXPECT_NEAR(hs2 / h2, 1.0, 1e-6);
        Detector::release();
    }
}

}  // namespace
// Without a signal frequency the locked carrier of this model is the full
// detector's: on the one-sample detector with signal recycling and an HR loss
// of 0.01 on ITMx, its powers are those of the Main model on the same
// detector (pinned to the plane-wave network by the lock-point tests of the
// full detector), to the settling of the locks (measured 1e-7; the two freeze
// on different carrier thresholds). Frozen as soon as the locks read
// settled, on a carrier still building up, the lock point moves: the recycled
// power by 1.7e-3 and the dark port by 1.5 % here.
TEST_F(PemloasbTest, LockedCarrierSitsOnTheFullDetectorsLockPoint)
{
    auto detector = [] {
        Detector d = one_sample();
        d.param("nug", "0.0").param("eps_rec", "1e-11");
        d.mirror("td1", "0.35").mirror("pd1", "0.0").mirror("p11c", "0.01");
        return d;
    };
    struct P {
        double rec, n, w, df;
    };
    auto powers = [] { return P{pw(propag::erecc), pw(propag::enc), pw(propag::ewc), pw(propag::edfc)}; };
    load(detector());
    ASSERT_GT(count(run("lock")), 0);
    const P asb = powers();
    Detector::release();
    propag::reset_results();
    load(detector());
    ::testing::internal::CaptureStdout();
    propag::pemlop(init::e0, "lock");
    ::testing::internal::GetCapturedStdout();
    const P main = powers();
    EXPECT_NEAR(asb.rec, main.rec, 1e-5 * main.rec);
    EXPECT_NEAR(asb.n, main.n, 1e-5 * main.n);
    EXPECT_NEAR(asb.w, main.w, 1e-5 * main.w);
    EXPECT_NEAR(asb.df, main.df, 1e-5 * main.df);
}
