// The three mode-cleaner models against a plain transcription of their
// formulas, every operation a new field, on a small grid where nothing is
// symmetric: coating maps tilted and curved differently in x and y on all
// three mirrors, an injected beam off centre and tilted in both directions,
// diaphragms and mirror outlines that clip, a translation of two samples.
// Fields, kernel slot 0, the terminal line, the report block, the carrier
// ratios and the dumps must agree to the last bit, at one and at several
// threads, on a run that stops on its first pass, which is also a lock pass,
// and on a run of some 190 passes with two lock steps.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "modecleaner/imc.hpp"
#include "modecleaner/imcsetup.hpp"
#include "propagation/propag.hpp"
#include "support/plainfield.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "mirrors/omc.hpp"
#include "threads/parallel.hpp"
#include "beams/refmodes.hpp"
#include "files/textio.hpp"
#include "beams/tilt.hpp"

namespace {

using imctest::Model;

// ---------------------------------------------------------------------------
// Plain transcription, formula by formula.
// ---------------------------------------------------------------------------
namespace plain {

constexpr double r = 0.0175;  // every diaphragm

using namespace plainf;
field dia(const field& a) { return mirutils::ediaph(a, r); }
field D(const field& a) { return propag::diffract(0, a); }
field sh(const field& a, double d) { return utilities::htrans(a, d); }
double P(const field& a) { return hilbert::power(a); }

// The stations of one round trip of x (I_end0, I_in0: the translated model's
// chain without its shifts; c' and h' its shifted beams).
struct Trip {
    field s_out, r_out, d_out, cp, i_end, r_end, b_in, hp, i_in, r_in, i_end0, i_in0;
};

// Plain model: reflection on MCout, mirror image, diaphragm, to MCend,
// reflection, mirror image, back, diaphragm, reflection on MCin, image.
Trip rt_imc(const field& x)
{
    using namespace mirrors;
    Trip t;
    t.s_out = x;
    t.r_out = fl(mul(mcout.rmapa, x));
    t.d_out = dia(t.r_out);
    t.i_end = D(t.d_out);
    t.r_end = fl(mul(mcend.rmapa, t.i_end));
    t.b_in = D(t.r_end);
    t.i_in = dia(t.b_in);
    t.r_in = fl(mul(mcin.rmapc, t.i_in));
    t.i_end0 = t.i_end;
    t.i_in0 = t.i_in;
    return t;
}

// Diaphragm model: the diaphragm before MCin on the whole field at MCin, first;
// the beam back from MCend meets MCin unclipped.
Trip rt_imctemp(const field& x)
{
    using namespace mirrors;
    Trip t;
    t.s_out = dia(x);
    t.r_out = fl(mul(mcout.rmapa, t.s_out));
    t.d_out = dia(t.r_out);
    t.i_end = D(t.d_out);
    t.r_end = fl(mul(mcend.rmapa, t.i_end));
    t.b_in = D(t.r_end);
    t.i_in = t.b_in;
    t.r_in = fl(mul(mcin.rmapc, t.i_in));
    t.i_end0 = t.i_end;
    t.i_in0 = t.i_in;
    return t;
}

// Translated model: shifted by -dtrans after the diaphragm after MCout, by
// +dtrans after the way back.
Trip rt_imctrans(const field& x, double dt)
{
    using namespace mirrors;
    Trip t;
    t.s_out = x;
    t.r_out = fl(mul(mcout.rmapa, x));
    t.d_out = dia(t.r_out);
    t.cp = sh(t.d_out, -dt);
    t.i_end = D(t.cp);
    t.r_end = fl(mul(mcend.rmapa, t.i_end));
    t.hp = sh(D(t.r_end), dt);
    t.b_in = t.hp;
    t.i_in = dia(t.hp);
    t.r_in = fl(mul(mcin.rmapc, t.i_in));
    t.i_end0 = D(t.d_out);
    t.i_in0 = dia(D(fl(mul(mcend.rmapa, t.i_end0))));
    return t;
}

struct Result {
    field eimc, etr, eref, prev;
    long pass = 0;
    std::vector<std::string> report;  // the 20 records of the report block
    double rimc00 = 0, gimc00 = 0;
    Trip last;  // the stations of the field that entered the last pass
};

Result model(Model m, const field& e, bool lock, double dt)
{
    using namespace mirrors;
    const auto trip = [&](const field& x) {
        return m == Model::imc ? rt_imc(x) : m == Model::imctemp ? rt_imctemp(x) : rt_imctrans(x, dt);
    };
    Result o;
    o.prev = scale(sic1, e);
    if (m == Model::imctrans) o.prev = sh(o.prev, -dt);
    const field inj = mul(mcin.tmap, e);
    long i = 0;
    for (; i <= 1000000; ++i) {
        o.eimc = add(trip(o.prev).r_in, inj);
        const double err = hilbert::disth(o.prev, o.eimc) / std::sqrt(P(o.prev));
        if (lock && i % 100 == 0) {
            const cplx h = hilbert::hprod(sub(o.eimc, inj), o.prev);
            propag::correct_prop(0, 0.5 * std::atan2(h.imag(), h.real()));
        }
        if (err < init::eps_cav) break;
        o.prev = o.eimc;
    }
    o.pass = i;
    const Trip t = trip(o.prev);
    o.last = t;
    // The beam from inside that leaks through MCin: clipped in imc and
    // imctrans, unclipped in imctemp.
    o.eref = add(fl(mul(mcin.rmapa, e)), mul(mcin.tmap, t.i_in));
    o.etr = mul(mcout.tmap, dia(m == Model::imctemp ? o.prev : o.eimc));

    const double rin2 = rmcin * rmcin, rout2 = rmcout * rmcout, rend2 = rmcend * rmcend;
    const double pe = P(e);
    const double scdin = m == Model::imctemp ? 1 - P(t.s_out) / P(o.prev) : 1 - P(t.i_in) / P(t.b_in);
    struct Line {
        const char* label;
        double v;
        const char* unit;
    };
    const Line lines[] = {
        {"Power of the beam before the input mirror  P(e)=", pe, "W"},
        {"Intracavity beam power  P(eIMC)=", P(o.eimc), "W"},
        {"Power enhancement Q=", P(o.eimc) / pe, ""},
        {"Power of the beam transmitted by the IMC P(eIMCtr)=", P(o.etr), "W"},
        {"Reflected beam power  P(eIMCref)=", P(o.eref), "W"},
        {"IMC reflection  P(eIMCref)/P(e)=", P(o.eref) / pe, ""},
        {"IMC transmission  P(eIMCtr)/P(e)=", P(o.etr) / pe, ""},
        {"Round trip losses(mirror losses not included)=", 1 - P(t.r_in) / (rin2 * rout2 * rend2 * P(o.prev)), ""},
        {"screening(input mirror)=ScMCin=", 1 - P(t.r_in) / (rin2 * P(t.i_in)), ""},
        {"screening(output mirror)=ScMCout=", 1 - P(t.r_out) / (rout2 * P(t.s_out)), ""},
        {"screening(curved mirror)=ScMCend=", 1 - P(t.r_end) / (rend2 * P(t.i_end)), ""},
        {"screening(diaphragm before MCin)=ScdiaphMCin=", scdin, ""},
        {"screening(diaphragm after MCout)=ScdiaphMCout=", 1 - P(t.d_out) / P(t.r_out), ""},
        {"1-Coupling(e(n),e(n+1)) 1-Crd=", 1 - hilbert::coupl(o.eimc, o.prev), ""},
        {"1-Coupling(eIMC,e)=", 1 - hilbert::coupl(o.eimc, e), ""},
        {"coupling defect (MCin) defcoupMCin=", utilities::defcoup(t.i_in0, "MCin"), ""},
        {"coupling defect (MCout) defcoupMCout=", utilities::defcoup(t.s_out, "MCout"), ""},
        {"coupling defect (MCend) defcoupMCend=", utilities::defcoup(t.i_end0, "MCend"), ""},
    };
    o.report = {"  ", " Input mode cleaner cavity"};
    for (const Line& l : lines) o.report.push_back(l.label + textio::ES(l.v, 12, 5) + l.unit);

    // TEM00 ratios, with the reference mode of waist w0 centred at the waist.
    init::base = "HG";
    const field e00 = hilbert::deftem(0, 0, init::w0, 0, 0, 0);
    const double in00 = P(e) * hilbert::coupl(e, e00);
    o.rimc00 = P(o.eref) * hilbert::coupl(o.eref, e00) / in00;
    o.gimc00 = P(o.eimc) * hilbert::coupl(o.eimc, e00) / in00;
    return o;
}

}  // namespace plain

// ---------------------------------------------------------------------------
// The lopsided set-up
// ---------------------------------------------------------------------------

// A coating map over a table grid that is not centred (x from -5 to 7 cm on 9
// points, y from -4.5 to 6 cm on 8), heights a polynomial with terms in x, y,
// x y and x^2 of its own for each mirror (m).
void lopsidedmap(const std::string& name, double c1, double c2, double c3, double c4)
{
    const int nx = 9, ny = 8;
    const double x0 = -0.05, x1 = 0.07, y0 = -0.045, y1 = 0.06, L = 0.05, A = 2e-7;
    std::string t = " 9\n 8\n";
    for (const double v : {x0, x1, y0, y1}) t += " " + textio::free_real(v) + "\n";
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) {
            const double X = (x0 + i * (x1 - x0) / (nx - 1)) / L, Y = (y0 + j * (y1 - y0) / (ny - 1)) / L;
            t += " " + textio::free_real(A * (0.3 + c1 * X + c2 * Y + c3 * X * Y + c4 * X * X)) + "\n";
        }
    testenv::write_file(name, t);
}

imctest::Geometry lopsided(double eps)
{
    lopsidedmap("min.map", 2.0, -1.3, 0.7, 0.4);
    lopsidedmap("mout.map", -1.1, 0.6, -0.9, 0.2);
    lopsidedmap("mend.map", 0.8, 1.7, 0.5, -0.6);
    imctest::Geometry g;
    g.n = 16;
    g.fen = 0.064;  // 4 mm steps: the 17.5 mm diaphragms and the 45 mm outlines clip
    g.d = 5.0;
    g.R = 12.0;
    g.limc = 0.5;  // incidence 0.087 rad on the end mirror: astigmatic
    g.tin = 0.2, g.tout = 0.15, g.tend = 0.01;
    g.pin = 1e-3, g.pout = 2e-3, g.pend = 5e-4;
    g.mapin = "min.map", g.mapout = "mout.map", g.mapend = "mend.map";
    g.eps = eps;
    g.sic1 = 0.8;
    g.t11 = 0.1;
    g.kphase = 0.4;
    g.w0 = 0.012;
    return g;
}

// A wide beam off centre and tilted in x and y, with a complex amplitude.
field lopsidedbeam()
{
    init::base = "HG";
    field e = hilbert::deftem(0, 0, 0.014, 0.0, 3e-3, -5e-3);
    const double k = 2 * 3.141592653589793 / init::lambda;
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= init::ndimx; ++i) {
            const double ph = k * (2e-5 * hilbert::xcoord(i) - 3e-5 * hilbert::ycoord(j));
            e[hilbert::idx(i, j)] *= cplx(0.9, 0.3) * cplx(std::cos(ph), std::sin(ph));
        }
    return e;
}

// Closed-grid intensity dump: the (n+1)^2 values after the 6 header records.
std::vector<double> dumpvalues(const std::string& path)
{
    std::vector<double> v;
    const auto l = testenv::read_lines(path);
    for (std::size_t q = 6; q < l.size(); ++q) v.push_back(std::strtod(l[q].c_str(), nullptr));
    return v;
}
std::vector<double> closedgrid(const field& f)
{
    const int n = init::ndimx;
    std::vector<double> v;
    for (int i = 1; i <= n + 1; ++i)
        for (int j = 1; j <= n + 1; ++j) {
            const cplx z = f[hilbert::idx(i > n ? 1 : i, j > n ? 1 : j)];
            v.push_back(z.real() * z.real() + z.imag() * z.imag());
        }
    return v;
}

double after(const std::vector<std::string>& l, const std::string& label)
{
    for (const std::string& s : l)
        if (s.rfind(" " + label, 0) == 0) return std::strtod(s.c_str() + label.size() + 1, nullptr);
    ADD_FAILURE() << "no line " << label;
    return 0;
}

class ImcPlainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        threads0_ = parallel::threads();
        work0_ = parallel::set_min_work(0);  // share out even the jobs of a 16 x 16 grid
    }
    void TearDown() override
    {
        parallel::set_threads(threads0_);
        parallel::set_min_work(work0_);
        imctest::teardown();
    }
    testenv::ScratchDir dir;
    int threads0_ = 1;
    std::size_t work0_ = 0;
};

TEST_F(ImcPlainTest, ModelsAreTheirPlainTranscriptionOnALopsidedGrid)
{
    struct Case {
        double eps;  // 1e300: stops on pass 0, which is also a lock pass
        bool several;
    };
    for (const Case c : {Case{1e300, false}, Case{1e-9, true}}) {
        imctest::setup(lopsided(c.eps));
        // Every diaphragm and outline takes light, and the maps are lopsided.
        const field e = lopsidedbeam();
        EXPECT_GT(1 - plain::P(plain::dia(e)) / plain::P(e), 0.05);
        for (const int threads : {1, 3}) {
            parallel::set_threads(threads);
            for (const Model m : {Model::imc, Model::imctemp, Model::imctrans}) {
                SCOPED_TRACE(testing::Message() << "eps " << c.eps << ", threads " << threads << ", model "
                                                << static_cast<int>(m));
                const double dt = 2.3 * init::dx;
                propag::buildprop(0, 5.0, 0.4);
                const std::size_t n0 = imctest::results().size();
                const imctest::Run run = imctest::run(m, e, "lock", dt);
                const field tuned = propag::kernel(0);
                const auto all = imctest::results();
                const std::vector<std::string> got(all.begin() + static_cast<long>(n0), all.end());

                propag::buildprop(0, 5.0, 0.4);
                const plain::Result p = plain::model(m, e, true, dt);
                EXPECT_EQ(run.pass, p.pass);
                if (c.several) {
                    EXPECT_GT(p.pass, 100);  // lock steps on passes 0 and 100
                } else {
                    EXPECT_EQ(p.pass, 0);
                }
                EXPECT_TRUE(propag::kernel(0) == tuned);
                EXPECT_TRUE(run.eimc == p.eimc);
                EXPECT_TRUE(run.etr == p.etr);
                EXPECT_TRUE(run.eref == p.eref);
                EXPECT_GT(plain::P(p.etr), 0.0);
                ASSERT_GE(got.size(), 20u);
                for (std::size_t q = 0; q < 20; ++q) EXPECT_EQ(got[q], p.report[q]);
                EXPECT_EQ(after(got, "RIMC00="), p.rimc00);
                EXPECT_EQ(after(got, "GIMC00="), p.gimc00);
                if (m == Model::imctrans) {
                    EXPECT_TRUE(dumpvalues(dir.results() + "/e_bediaph_aftr") == closedgrid(p.last.hp));
                    EXPECT_TRUE(dumpvalues(dir.results() + "/e_afdiaph&tr") == closedgrid(p.last.cp));
                }
                // The clipping this set-up relies on: the diaphragm on the
                // field at MCin (diaphragm model; the disc it leaves passes
                // the one after MCout), else the diaphragm after MCout.
                const plain::Trip& t = p.last;
                if (m == Model::imctemp) EXPECT_GT(1 - plain::P(t.s_out) / plain::P(p.prev), 1e-2);
                else EXPECT_GT(1 - plain::P(t.d_out) / plain::P(t.r_out), 1e-3);
            }
        }
        imctest::teardown();
    }
}

}  // namespace
