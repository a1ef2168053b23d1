#include "modecleaner/imc.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/cavparam.hpp"
#include "beams/field.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "beams/numguard.hpp"
#include "mirrors/omc.hpp"
#include "beams/refmodes.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

constexpr int slot = 0;          // kernel of both long legs and of the lock
constexpr long lockcadence = 100;
constexpr double lockfactor = 0.5;

// What sets a model apart from the plain one.
struct Layout {
    // The diaphragm before MCin acts on the whole field at MCin at the start of
    // the round trip (imctemp) instead of on the beam back from MCend.
    bool clip_entry;
    // Lateral displacement of the leg to MCend (m), imctrans.
    double dtrans;
    // The two intensity dumps of the translated leg (imctrans).
    bool dumps;
};

// Whole-sample shift count of a displacement d along x, as the field algebra
// htrans takes it: trunc(d/dx), modulo ndimx.
int shiftcount(double d)
{
    const double q = std::trunc(d / init::dx);
    if (!std::isfinite(q)) textio::fatal(" imctrans: the translation is not a finite number of samples");
    return static_cast<int>(std::fmod(q, static_cast<double>(init::ndimx)));
}

// out(i, j) = in(i - k, j), the index wrapped once into 1..ndimx.
void shiftx(const field& in, field& out, int k)
{
    const int n = init::ndimx;
    out.resize(in.size());
    for (int j = 1; j <= init::ndimy; ++j)
        for (int i = 1; i <= n; ++i) {
            int s = i - k;
            if (s <= 0) s += n;
            else if (s > n) s -= n;
            out[hilbert::idx(i, j)] = in[hilbert::idx(s, j)];
        }
}

// The samples of the grid inside the diaphragm: sqrt(x^2 + y^2) <= r.
std::vector<unsigned char> aperture(double r)
{
    std::vector<unsigned char> in(hilbert::gridsize(), 0);
    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i);
            in[hilbert::idx(i, j)] = std::sqrt(x * x + y * y) <= r ? 1 : 0;
        }
    }
    return in;
}

// One round trip of the mode cleaner with all its stations, on work fields of
// grid size allocated once.
class RoundTrip {
public:
    explicit RoundTrip(const Layout& lay)
        : lay_(lay), inside_(aperture(imc_diaphragm)), kout_(shiftcount(-lay.dtrans)), kback_(shiftcount(lay.dtrans))
    {
        for (field* f : {&s_out_, &r_out_, &d_out_, &c_sh_, &i_end_, &r_end_, &h_raw_, &b_in_, &i_in_, &r_in_})
            *f = hilbert::newfield();
    }

    // Stations of the round trip of x; R_in (plus `add` when given) into out.
    void run(const field& x, field& out, const field* add)
    {
        s_out = &x;
        if (lay_.clip_entry) {
            diaphragm(x, s_out_);
            s_out = &s_out_;
        }
        flipmul(mirrors::mcout.rmapa, *s_out, r_out_);
        diaphragm(r_out_, d_out_);
        c_sh = &d_out_;
        if (kout_ != 0) {
            shiftx(d_out_, c_sh_, kout_);
            c_sh = &c_sh_;
        }
        diffract(slot, *c_sh, i_end_);
        flipmul(mirrors::mcend.rmapa, i_end_, r_end_);
        if (kback_ != 0) {
            diffract(slot, r_end_, h_raw_);
            shiftx(h_raw_, b_in_, kback_);
        } else {
            diffract(slot, r_end_, b_in_);
        }
        i_in = &b_in_;
        if (!lay_.clip_entry) {
            diaphragm(b_in_, i_in_);
            i_in = &i_in_;
        }
        flipmul(mirrors::mcin.rmapc, *i_in, out, add);
    }

    // The stations of the unshifted chain (imctrans): I_end0 from D_out and
    // I_in0 behind the diaphragm before MCin. Without a shift these are I_end
    // and I_in themselves.
    void unshifted(const field*& iend0, const field*& iin0)
    {
        iend0 = &i_end_;
        iin0 = i_in;
        if (kout_ == 0 && kback_ == 0) return;
        field f = hilbert::newfield(), g = hilbert::newfield();
        diffract(slot, d_out_, iend0_);
        flipmul(mirrors::mcend.rmapa, iend0_, f);
        diffract(slot, f, g);
        diaphragm(g, iin0_);
        iend0 = &iend0_;
        iin0 = &iin0_;
    }

    // out = in inside the diaphragm, 0 outside.
    void diaphragm(const field& in, field& out) const
    {
        out.resize(in.size());
        each_sample(in.size(), [&](std::size_t k) { out[k] = inside_[k] ? in[k] : cplx(0.0, 0.0); });
    }

    const field& r_out() const { return r_out_; }
    const field& d_out() const { return d_out_; }
    const field& i_end() const { return i_end_; }
    const field& r_end() const { return r_end_; }
    const field& b_in() const { return b_in_; }
    const field& r_in() const { return r_in_; }
    field& r_in_buffer() { return r_in_; }

    // S_out, the field meeting MCout; c' (D_out after the shift onto the
    // translated leg); I_in, the field meeting MCin. Set by run().
    const field* s_out = nullptr;
    const field* c_sh = nullptr;
    const field* i_in = nullptr;

private:
    Layout lay_;
    std::vector<unsigned char> inside_;
    int kout_, kback_;
    field s_out_, r_out_, d_out_, c_sh_, i_end_, r_end_, h_raw_, b_in_, i_in_, r_in_;
    field iend0_, iin0_;
};

// One warning line on the terminal.
void warn(const std::string& what) { textio::say((textio::Rec() << "warning: " + what).str()); }

// hprod(a - b, c), the difference taken sample by sample.
cplx hprod_diff(const field& a, const field& b, const field& c)
{
    double re = 0, im = 0;
    const std::size_t n = a.size();
    for (std::size_t k = 0; k < n; ++k) {
        const cplx d = a[k] - b[k];
        re += d.real() * c[k].real() + d.imag() * c[k].imag();
        im += d.real() * c[k].imag() - d.imag() * c[k].real();
    }
    return {re * init::dx * init::dy, im * init::dx * init::dy};
}

void needfield(const field& f, const char* what)
{
    if (f.size() != hilbert::gridsize())
        textio::fatal(std::string(" input mode cleaner: ") + what + " does not hold the simulation grid");
}

void needrecords()
{
    const std::size_t n = hilbert::gridsize();
    for (const mirrors::mirtype* m : {&mirrors::mcin, &mirrors::mcout, &mirrors::mcend})
        if (m->tmap.size() != n || m->rmapa.size() != n || m->rmapc.size() != n)
            textio::fatal(" input mode cleaner: the mode-cleaner mirrors are not built on the simulation grid"
                          " (build them with defmirimc or defmirimc2 first)");
}

// Figures of merit of the cavity as the iteration left it, and the report block.
void report(const Layout& lay, RoundTrip& rt, const field& e, const field& eIMC, const field& eIMCtr,
            const field& eIMCref, const field& prev)
{
    using hilbert::power;
    const double pe = power(e), pimc = power(eIMC), ptr = power(eIMCtr), pref = power(eIMCref);
    const double pprev = power(prev);
    const double pr_in = power(rt.r_in()), pi_in = power(*rt.i_in), pr_out = power(rt.r_out());
    const double ps_out = power(*rt.s_out), pr_end = power(rt.r_end()), pi_end = power(rt.i_end());
    const double pb_in = power(rt.b_in()), pd_out = power(rt.d_out());
    const double rin2 = mirrors::rmcin * mirrors::rmcin, rout2 = mirrors::rmcout * mirrors::rmcout;
    const double rend2 = mirrors::rmcend * mirrors::rmcend;

    const double rtloss = 1.0 - pr_in / (rin2 * rout2 * rend2 * pprev);
    const double scin = 1.0 - pr_in / (rin2 * pi_in);
    const double scout = 1.0 - pr_out / (rout2 * ps_out);
    const double scend = 1.0 - pr_end / (rend2 * pi_end);
    // The diaphragm before MCin: on the field starting the round trip (imctemp)
    // or on the beam back from MCend.
    const double scdin = lay.clip_entry ? 1.0 - ps_out / pprev : 1.0 - pi_in / pb_in;
    const double scdout = 1.0 - pd_out / pr_out;
    const double crd = hilbert::coupl(eIMC, prev);
    const double ce = hilbert::coupl(eIMC, e);
    // Coupling defects on MCin and MCend on the chain without the translation.
    const field *iend0 = nullptr, *iin0 = nullptr;
    rt.unshifted(iend0, iin0);
    const double dcin = utilities::defcoup(*iin0, "MCin");
    const double dcout = utilities::defcoup(*rt.s_out, "MCout");
    const double dcend = utilities::defcoup(*iend0, "MCend");

    using textio::value_row;
    const std::vector<textio::Row> rows = {
        textio::text_row(" "),
        textio::text_row("Input mode cleaner cavity"),
        value_row("Power of the beam before the input mirror  P(e)=", pe, "W"),
        value_row("Intracavity beam power  P(eIMC)=", pimc, "W"),
        value_row("Power enhancement Q=", pimc / pe),
        value_row("Power of the beam transmitted by the IMC P(eIMCtr)=", ptr, "W"),
        value_row("Reflected beam power  P(eIMCref)=", pref, "W"),
        value_row("IMC reflection  P(eIMCref)/P(e)=", pref / pe),
        value_row("IMC transmission  P(eIMCtr)/P(e)=", ptr / pe),
        value_row("Round trip losses(mirror losses not included)=", rtloss),
        value_row("screening(input mirror)=ScMCin=", scin),
        value_row("screening(output mirror)=ScMCout=", scout),
        value_row("screening(curved mirror)=ScMCend=", scend),
        value_row("screening(diaphragm before MCin)=ScdiaphMCin=", scdin),
        value_row("screening(diaphragm after MCout)=ScdiaphMCout=", scdout),
        value_row("1-Coupling(e(n),e(n+1)) 1-Crd=", 1.0 - crd),
        value_row("1-Coupling(eIMC,e)=", 1.0 - ce),
        value_row("coupling defect (MCin) defcoupMCin=", dcin),
        value_row("coupling defect (MCout) defcoupMCout=", dcout),
        value_row("coupling defect (MCend) defcoupMCend=", dcend),
    };
    {
        init::Results f;
        textio::write_rows(f, rows);
    }
    // The block stays complete; a value that a zero power made undefined is
    // written as it comes out, with a warning naming its row.
    for (const textio::Row& row : rows)
        if (row.kind == textio::Row::value && !std::isfinite(row.v))
            warn("undefined report value (a power it divides by is zero): " + row.label);
}

// TEM00 carrier analysis with the equivalent two-mirror cavity, then the beam
// analysis of the three output fields.
void analysis(const field& e, const field& eIMC, const field& eIMCtr, const field& eIMCref)
{
    {
        init::Results f;
        textio::write_rows(f, {textio::text_row(" "), textio::text_row(" ")});
    }
    utilities::defmode(init::w0, 0.0, 0.0, 0.0);
    {
        using hilbert::coupl;
        using hilbert::power;
        const field& e00 = utilities::e00;
        const double rimc00 = power(eIMCref) * coupl(eIMCref, e00) / (power(e) * coupl(e, e00));
        const double gimc00 = power(eIMC) * coupl(eIMC, e00) / (power(e) * coupl(e, e00));
        double tim00 = 0, tom00 = 0;
        int flag = 1;
        utilities::effmirror(gimc00, rimc00, 0.0, mirrors::t11 * mirrors::t11, 0.01, 0.0, tim00, tom00, flag);
        init::Results f;
        textio::write_rows(f, {textio::text_row("*************** Analyzis of the carrier ***************"),
                               textio::text_row(" "), textio::text_row("CARRIER CALCULATIONS")});
        for (const auto& [label, v] : {std::pair<const char*, double>{"RIMC00=", rimc00}, {"GIMC00=", gimc00}})
            if (!std::isfinite(v))
                warn(std::string("undefined carrier ratio (the injected beam or the field has no TEM00 power): ") +
                     label);
        f.line((textio::Rec() << "RIMC00=" << rimc00).str());
        f.line((textio::Rec() << "GIMC00=" << gimc00).str());
        if (flag == 0) {
            f.line((textio::Rec() << "TIM00=" << tim00).str());
            f.line((textio::Rec() << "TOM00=" << tom00).str());
        } else {
            f.line((textio::Rec() << "no convergence for the north arm calculations").str());
        }
        f.flush();
    }
    struct Beam {
        const field* f;
        const char* name;
        const char* title;
    };
    for (const Beam& b : {Beam{&eIMC, "eIMC", "***** IMC intracavity field : eIMC *****"},
                          Beam{&eIMCref, "eIMCref", "***** Field reflected by the IMC : eIMCref *****"},
                          Beam{&eIMCtr, "eIMCtr", "***** Field transmitted by the IMC : eIMCtr *****"}}) {
        {
            init::Results f;
            textio::write_rows(f, {textio::text_row(" "), textio::text_row(" "), textio::text_row(b.title)});
        }
        // A field without light has no couplings, mean position or widths:
        // they are written as they come out (not a number; widths 0), with one
        // warning. In a lit field, a row or column through the centre with
        // fewer than two lit samples has no Gaussian fit: its width is written
        // as the fit gives it (0 for a row without light), with a warning.
        const bool dark = hilbert::power(*b.f) == 0.0;
        if (dark)
            warn(std::string("beam analysis of ") + b.name +
                 ", undefined: the field carries no light (couplings and mean positions NaN, widths 0)");
        const auto thin = [](const std::vector<double>& line) {
            return std::count_if(line.begin(), line.end(), [](double q) { return q != 0.0; }) < 2;
        };
        utilities::analyzbeam(*b.f, utilities::Dark::undefined);
        utilities::hwidth(*b.f, 0.0, utilities::Dark::undefined);
        if (!dark && thin(utilities::chslice(*b.f, 0.0)))
            warn(std::string("horizontal width of ") + b.name +
                 ", undefined: fewer than two lit samples on the row through y = 0");
        {
            init::Results f;
            f.line((textio::Rec() << "horizontal width=" << utilities::wx).str());
            f.flush();
        }
        utilities::vwidth(*b.f, 0.0, utilities::Dark::undefined);
        if (!dark && thin(utilities::cvslice(*b.f, 0.0)))
            warn(std::string("vertical width of ") + b.name +
                 ", undefined: fewer than two lit samples on the column through x = 0");
        init::Results f;
        f.line((textio::Rec() << "vertical width=" << utilities::wy).str());
        f.flush();
    }
}

// The skeleton shared by the three models.
void run(const Layout& lay, const field& e, std::string_view mode, field& eIMC, field& eIMCtr, field& eIMCref)
{
    needfield(e, "the injected beam");
    needrecords();
    (void)kernel(slot);  // slot 0 must be built
    const std::size_t n = hilbert::gridsize();
    eIMC.resize(n);
    eIMCtr.resize(n);
    eIMCref.resize(n);

    // Entry: the start field sic1 e (shifted onto the translated leg) and the
    // injected field inside the cavity.
    field eIMCprev = hilbert::newfield(), eIMCinj = hilbert::newfield();
    {
        const double s = mirrors::sic1;
        field start = hilbert::newfield();
        each_sample(n, [&](std::size_t k) { start[k] = s * e[k]; });
        const int k0 = shiftcount(-lay.dtrans);
        if (k0 != 0) shiftx(start, eIMCprev, k0);
        else eIMCprev.swap(start);
        mul_into(mirrors::mcin.tmap, e, eIMCinj);
    }
    RoundTrip rt(lay);

    // Iteration: error, then the lock step, then the stop test.
    const bool lock = textio::is_lock(mode);
    double pold = hilbert::power(eIMCprev);
    long i = 0;
    for (; i <= imc_lastpass; ++i) {
        rt.run(eIMCprev, eIMC, &eIMCinj);
        double pnew = 0;
        const double err = relerr(eIMCprev, eIMC, pold, pnew);
        numguard::pass_error("input mode cleaner", "carrier", i, "intracavity field", err, eIMC);
        if (lock && i % lockcadence == 0) {
            const cplx h = hprod_diff(eIMC, eIMCinj, eIMCprev);
            correct_prop(slot, lockfactor * std::atan2(h.imag(), h.real()));
        }
        if (err < init::eps_cav) break;
        copy_samples(eIMC, eIMCprev);
        pold = pnew;
    }
    textio::say((textio::Rec() << "i=" << i).str());
    hilbert::release(eIMCinj);

    // Output fields from the stations of the field that entered the last pass,
    // with the kernel as the last lock step left it.
    rt.run(eIMCprev, rt.r_in_buffer(), nullptr);
    flipmul_madd(mirrors::mcin.rmapa, e, mirrors::mcin.tmap, *rt.i_in, eIMCref);
    {
        const field& t = mirrors::mcout.tmap;
        if (lay.clip_entry) {
            mul_into(t, *rt.s_out, eIMCtr);
        } else {
            field a;
            rt.diaphragm(eIMC, a);
            mul_into(t, a, eIMCtr);
        }
    }

    report(lay, rt, e, eIMC, eIMCtr, eIMCref, eIMCprev);
    analysis(e, eIMC, eIMCtr, eIMCref);
    init::report_block_written();

    if (lay.dumps) {
        auto path = [](const char* name) { return std::string(textio::trim(init::get_tmp_filename(name))); };
        interpol::outchcomp(rt.b_in(), path("e_bediaph_aftr"));
        interpol::outchcomp(*rt.c_sh, path("e_afdiaph&tr"));
    }
}

}  // namespace

void imc(const field& e, std::string_view mode, field& eIMC, field& eIMCtr, field& eIMCref)
{
    run(Layout{false, 0.0, false}, e, mode, eIMC, eIMCtr, eIMCref);
}

void imctemp(const field& e, std::string_view mode, field& eIMC, field& eIMCtr, field& eIMCref)
{
    run(Layout{true, 0.0, false}, e, mode, eIMC, eIMCtr, eIMCref);
}

void imctrans(const field& e, std::string_view mode, field& eIMC, field& eIMCtr, field& eIMCref, double dtrans)
{
    run(Layout{false, dtrans, true}, e, mode, eIMC, eIMCtr, eIMCref);
}

}  // namespace propag
