// Arm resonance tuning and the Fabry-Perot arm cavity.
//
// The iteration E <- T + RT(E) converges like a geometric series of ratio
// r_in * r_end per round trip, which is slow in a high-finesse arm. The north
// arm under lock therefore alternates plain steps with minimal-residual steps
// (armstep.hpp).
//
// All work arrays of one run are allocated once; the round trip writes into
// reused scratch storage and fuses each mirror product with the x-mirroring.
#include "propagation/cavity.hpp"

#include <cmath>
#include <string_view>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "toolkit/field.hpp"
#include "toolkit/init.hpp"
#include "toolkit/modes.hpp"
#include "toolkit/numguard.hpp"
#include "toolkit/textio.hpp"

namespace propag {

namespace {

// Lock regime threshold of the north arm and acceleration threshold of the
// west arm: single-precision constants.
const double lock_threshold = static_cast<double>(4e-7f);
const double accel_threshold = static_cast<double>(0.01f);
const double pi = 3.141592653589793;

constexpr int north_passes = 10000;
constexpr int west_last_pass = 1000000;

// Labels of the report lines. The pass-count record carries the Latin-1 e-acute
// as its single byte 0xE9.
const char* const iteration_label = "it\xE9ration=";

void not_a_cavity() { textio::fatal(" error: the cavity does not exist"); }

// The three maps of a mirror record copied into a work record (storage reused).
void copy_record(const mirrors::mirtype& from, mirrors::mirtype& to)
{
    to.tmap = from.tmap;
    to.rmapa = from.rmapa;
    to.rmapc = from.rmapc;
}

// Scratch fields of the tuning step (its own: the cavity's are in use meanwhile).
struct TuneScratch {
    field a, b, rt;
};
TuneScratch& tune_scratch()
{
    static TuneScratch s;
    return s;
}

// Half-phase lock of arm n for field e; returns the phase applied to kernel n.
double halfphase_lock(int n, const field& e)
{
    if (n == 1) {
        copy_record(mirrors::m11, mirrors::mi);
        copy_record(mirrors::m12, mirrors::mf);
    } else if (n == 2) {
        copy_record(mirrors::m21, mirrors::mi);
        copy_record(mirrors::m22, mirrors::mf);
    } else {
        not_a_cavity();
    }
    TuneScratch& s = tune_scratch();
    rt_into(n, mirrors::mi.rmapc, mirrors::mf.rmapa, e, s.rt, s.a, s.b);
    const cplx h = hilbert::hprod(s.rt, e);
    const double phi = 0.5 * std::atan2(h.imag(), h.real());
    correct_prop(n, phi);
    return phi;
}

// Value line of the reports: label, ES12.5 value, unit.
std::string valline(std::string_view label, double v, std::string_view unit = "")
{
    std::string s(label);
    s += textio::ES(v, 12, 5);
    s += unit;
    return s;
}

// Work fields of one cavity run: the estimate E, its image F and the fields
// of the arm step.
struct Work : ArmWork {
    field E, F;
};

// Minimal-residual step of arm k on the estimate w.E, F receiving T + RT(E).
// False when no step direction is left (the caller then takes the plain step).
bool mr_step(int k, const field& rin, const field& rend, Work& w, field& F, cplx& x1, cplx& x2)
{
    return propag::mr_step(k, rin, rend, w.E, w, F, x1, x2) != MrStep::plain;
}

using textio::is_lock;

// ---------------------------------------------------------------------------
// North arm
// ---------------------------------------------------------------------------

void cav_north(const std::string& kind, const field& e_in)
{
    using mirrors::m11;
    using mirrors::m12;
    const bool lock = is_lock(kind);

    allocres(etr1c);
    allocres(enc);
    allocres(enrefc);
    allocres(entrc);

    argn = 0;
    double phacc = 0;  // total turn this run has applied to kernel 1
    double err = 1;

    Work w;
    for (field* f : {&w.E, &w.T, &w.R, &w.F, &w.D1, &w.D2, &w.s1, &w.s2}) *f = hilbert::newfield();
    const std::size_t ns = w.E.size();
    for (std::size_t q = 0; q < ns; ++q) {
        w.E[q] = (mirrors::sic1 * m11.tmap[q]) * e_in[q];
        w.T[q] = m11.tmap[q] * e_in[q];
    }
    etr1c = e_in;

    textio::OutFile hist(init::get_tmp_filename("FPconvCAR"), textio::OutFile::create);

    double locksum = 0;
    cplx x1(0, 0), x2(0, 0);
    const double pin = hilbert::power(e_in);
    const field& rin = m11.rmapc;
    const field& rend = m12.rmapa;

    // power(E) is carried from pass to pass: after most updates E equals enc,
    // whose power the history record needs anyway.
    double pe = hilbert::power(w.E);
    double pn = 0;
    auto history = [&](int it) {
        textio::Rec r;
        r << it << err << phacc << pn / pin;
        hist.line(r.str());
    };
    auto progress = [&](int it) {
        if (it % 50 == 0) {
            textio::Rec r;
            r << "Iteration=" << it << ", CAR Arm Error=" << err;
            textio::say(r.str());
        }
    };

    // A locked run stays in the lock regime, and cannot end, before its first
    // lock step (pass 4): the minimal-residual step solves a beam in a single
    // mode exactly in one pass, which would otherwise end the run on the
    // kernel as built, never tuned to resonance.
    auto before_first_lock = [&](int it) { return lock && it <= 4; };

    int it = 1;
    for (; it <= north_passes; ++it) {
        if (lock && (err > lock_threshold || before_first_lock(it))) {
            // Lock pass: minimal-residual step on odd passes, plain on even ones.
            // On odd passes enc receives F.
            const bool odd = it % 2 != 0;
            bool mr = false;
            if (odd) mr = mr_step(1, rin, rend, w, enc, x1, x2);
            else rt_into(1, rin, rend, w.E, enc, w.s1, w.s2, &w.T);
            err = relerr(w.E, enc, pe);
            numguard::pass_error("FP", "north arm carrier", it, "arm field", err, enc);
            pn = hilbert::power(enc);
            // Resonance lock every 4th pass up to 100, on E as the pass found it.
            if (it % 4 == 0 && it <= 100) {
                tunecav_wav(1, w.E);
                phacc += argn;
                if (it > 55) locksum += phacc;
                else locksum = 0;
            }
            // Pass 101: the total turn becomes the mean of its values after the
            // twelve lock steps of passes 56..100, which smooths out the last
            // lock steps taken while the field was still settling.
            if (it == 101) {
                const double avg = locksum / 12;
                correct_prop(1, avg - phacc);
                phacc = avg;
            }
            if (odd && mr) {
                combine(w.E, x1, x2, enc);
                pe = hilbert::power(w.E);
            } else {
                w.E = enc;  // even pass, or a degenerate 2x2 system: plain step
                pe = pn;
            }
            history(it);
            progress(it);
            if (err < init::eps_cav && !before_first_lock(it)) break;
        } else {
            rt_into(1, rin, rend, w.E, enc, w.s1, w.s2, &w.T);
            err = relerr(w.E, enc, pe);
            numguard::pass_error("FP", "north arm carrier", it, "arm field", err, enc);
            pn = hilbert::power(enc);
            history(it);
            progress(it);
            w.E = enc;
            pe = pn;
            if (err < init::eps_cav) break;
            if (it == north_passes) {
                textio::Rec r;
                r << "No convergence. Arm Error=" << err;
                textio::say(r.str());
                textio::say(" ");
                break;
            }
        }
    }
    // A lock regime that ran out of passes ends like the plain one: the last
    // pass is the count, and the missing convergence is said.
    if (it > north_passes) {
        it = north_passes;
        textio::Rec r;
        r << "No convergence. Arm Error=" << err;
        textio::say(r.str());
        textio::say(" ");
    }
    hist.flush();

    if (it <= north_passes - 1) {
        textio::Rec r;
        r << "Signal locked" << it << "iterations";
        textio::say(r.str());
        textio::say(" ");
    }

    // Reflected field: the input beam on the input mirror's outer face plus the
    // intracavity field after one more trip to the end mirror and back, leaving
    // through the input mirror (transmission map mirrored on the way out).
    diffract(1, w.E, w.s1);
    flipmul(rend, w.s1, w.s2);
    diffract(1, w.s2, w.s1);
    {
        const field tflip = hilbert::hflip(m11.tmap);
        flipmul(m11.rmapa, e_in, enrefc);
        for (std::size_t q = 0; q < ns; ++q) enrefc[q] = enrefc[q] + tflip[q] * w.s1[q];
    }
    // Transmitted field: enc carried to the end mirror.
    diffract(1, enc, w.s1);
    for (std::size_t q = 0; q < ns; ++q) entrc[q] = m12.tmap[q] * w.s1[q];

    // Report.
    const double p_tr1 = hilbert::power(etr1c);
    const double p_n = hilbert::power(enc);
    const double p_tr = hilbert::power(entrc);
    const double p_ref = hilbert::power(enrefc);
    rt_into(1, rin, rend, w.E, w.R, w.s1, w.s2);
    // Ratios that cannot be formed (no light in the arm, a mirror that
    // reflects nothing) are written as the division gives them, with a warning.
    textio::Quotients div;
    const char* q = "Power enhancement Q=";
    const char* refl = "Arm reflection  P(eXrefC)/P(etr1C)=";
    const char* rtl = "Losses during a round trip (mirror losses not included)=";
    const char* rtl2 = "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=";
    const char* coup = "Coupling (etr,eXC)=";
    const double rtloss = 1 - div(rtl, hilbert::power(w.R),
        mirrors::r12 * mirrors::r12 * mirrors::r11c * mirrors::r11c * hilbert::power(w.E));
    if (hilbert::power(w.T) * p_n == 0) div.undefined.push_back(coup);
    {
        init::Results out;
        out.line((textio::Rec() << " ").str());
        out.line((textio::Rec() << "X arm cavity").str());
        out.line((textio::Rec() << (lock ? "Locked cavity" : "Free cavity")).str());
        out.line(valline("Power of the beam before ITMx  P(etr1C)=", p_tr1, "W"));
        out.line(valline("Intracavity beam power  P(eXC)=", p_n, "W"));
        out.line(valline(q, div(q, p_n, p_tr1)));
        out.line(valline("Power of the beam transmitted by end mirror  P(eXtrC)=", p_tr, "W"));
        out.line(valline("Reflected beam power  P(eXrefC)=", p_ref, "W"));
        out.line(valline(refl, div(refl, p_ref, p_tr1)));
        out.line(valline("Losses(P(etr1C)-P(eXrefC))=", p_tr1 - p_ref, "W"));
        out.line(valline(rtl, rtloss));
        out.line(valline(rtl2, div(rtl2, pin - (p_ref + p_tr), p_n)));
        out.line(valline(coup, hilbert::coupl(w.T, enc)));
        out.line((textio::Rec() << iteration_label << it).str());
        out.line((textio::Rec() << " ").str());
        out.line((textio::Rec() << " ").str());
        out.flush();
    }
    div.warn();
}

// ---------------------------------------------------------------------------
// West arm
// ---------------------------------------------------------------------------

void cav_west(const std::string& kind, const field& e_in)
{
    using mirrors::m21;
    using mirrors::m22;
    const bool lock = is_lock(kind);

    allocres(etr2c);
    allocres(ewc);
    allocres(ewrefc);
    allocres(ewtrc);

    Work w;
    for (field* f : {&w.E, &w.T, &w.R, &w.F, &w.D1, &w.D2, &w.s1, &w.s2}) *f = hilbert::newfield();
    const std::size_t ns = w.E.size();
    for (std::size_t q = 0; q < ns; ++q) {
        w.E[q] = mirrors::sic2 * e_in[q];
        w.T[q] = m21.tmap[q] * e_in[q];
    }
    etr2c = e_in;

    const double rho = mirrors::r22 * mirrors::r21c;
    double err = 1;
    const double finesse = pi * std::sqrt(rho) / (1 - rho);
    double acc = 0;  // total turn this run has applied to kernel 2

    textio::OutFile hist(init::get_tmp_filename("conv2"), textio::OutFile::create);

    const double pin = hilbert::power(e_in);
    const field& rin = m21.rmapc;
    const field& rend = m22.rmapa;
    cplx x1(0, 0), x2(0, 0);

    int it = 0;
    for (; it <= west_last_pass; ++it) {
        if (finesse > 200 && err < accel_threshold) {
            const bool mr = mr_step(2, rin, rend, w, w.F, x1, x2);
            err = relerr(w.E, w.F, hilbert::power(w.E));
            numguard::pass_error("FP", "west arm carrier", it, "arm field", err, w.F);
            if (it % 10 == 0) {
                if (lock) {
                    tunecav_wav(2, w.E);
                    acc += argw;
                }
                textio::Rec r;
                r << it << err << hilbert::power(w.F) << acc;
                hist.line(r.str());
            }
            if (err < init::eps_cav) break;
            if (mr) combine(w.E, x1, x2, w.F);
            else w.E = w.F;  // degenerate 2x2 system: plain step
            ewc = w.F;
        } else {
            rt_into(2, rin, rend, w.E, ewc, w.s1, w.s2, &w.T);
            err = relerr(w.E, ewc, hilbert::power(w.E));
            numguard::pass_error("FP", "west arm carrier", it, "arm field", err, ewc);
            if (lock && it % 100 == 0) {
                tunecav_wav(2, w.E);
                acc += argw;
            }
            if (it % 10 == 0) {
                textio::Rec r;
                r << it << err << hilbert::power(ewc) / pin << acc;
                hist.line(r.str());
            }
            if (err < init::eps_cav) break;
            w.E = ewc;
        }
    }
    // Out of passes: the last pass is the count, and the missing convergence
    // is said in the north arm's words.
    if (it > west_last_pass) {
        it = west_last_pass;
        textio::Rec r;
        r << "No convergence. Arm Error=" << err;
        textio::say(r.str());
        textio::say(" ");
    }
    textio::say((textio::Rec() << it).str());

    diffract(2, ewc, w.s1);
    flipmul(rend, w.s1, w.s2);
    diffract(2, w.s2, w.s1);
    {
        const field tflip = hilbert::hflip(m21.tmap);
        flipmul(m21.rmapa, e_in, ewrefc);
        for (std::size_t q = 0; q < ns; ++q) ewrefc[q] = ewrefc[q] + tflip[q] * w.s1[q];
    }
    diffract(2, ewc, w.s1);
    for (std::size_t q = 0; q < ns; ++q) ewtrc[q] = m22.tmap[q] * w.s1[q];

    const double p_tr2 = hilbert::power(etr2c);
    const double p_w = hilbert::power(ewc);
    const double p_tr = hilbert::power(ewtrc);
    const double p_ref = hilbert::power(ewrefc);
    rt_into(2, rin, rend, w.E, w.R, w.s1, w.s2);
    textio::Quotients div;
    const char* q = "Power enhancement Q=";
    const char* refl = "Arm reflection  P(eWrefC)/P(etr2C)=";
    const char* rtl = "Losses during a round trip (mirror losses not included)=";
    const char* coup = "Coupling (e,eWC)=";
    const double rtloss = 1 - div(rtl, hilbert::power(w.R),
        mirrors::r22 * mirrors::r22 * mirrors::r21c * mirrors::r21c * hilbert::power(w.E));
    if (hilbert::power(e_in) * p_w == 0) div.undefined.push_back(coup);
    {
        init::Results out;
        out.line((textio::Rec() << " ").str());
        out.line((textio::Rec() << "West cavity").str());
        out.line((textio::Rec() << (lock ? "Locked cavity" : "Free cavity")).str());
        out.line(valline("Power of the beam before north input mirror  P(etr2C)=", p_tr2, "W"));
        out.line(valline("Intracavity beam power  P(eWC)=", p_w, "W"));
        out.line(valline(q, div(q, p_w, p_tr2)));
        out.line(valline("Power of the beam transmitted by end mirror  P(eWtrC)=", p_tr, "W"));
        out.line(valline("Reflected beam power  P(eWrefC)=", p_ref, "W"));
        out.line(valline(refl, div(refl, p_ref, p_tr2)));
        out.line(valline("Losses(P(etr2C)-P(eWrefC))=", p_tr2 - p_ref, "W"));
        out.line(valline(rtl, rtloss));
        out.line(valline(coup, hilbert::coupl(e_in, ewc)));
        out.line((textio::Rec() << iteration_label << it).str());
        out.flush();
    }
    div.warn();
    hist.flush();
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

void tunecav_wav(int n, const field& e)
{
    const double phi = halfphase_lock(n, e);
    if (n == 1) argn = phi;
    else argw = phi;
}

void tunecav_tem(int n, int m1, int m2, double w0, double z)
{
    if (n != 1 && n != 2) not_a_cavity();
    const hilbert::BeamName name("tuning mode of the arm");
    const field e = hilbert::deftem(m1, m2, w0, z, 0.0, 0.0);
    halfphase_lock(n, e);
}

field roundtrip(int n, const field& x)
{
    field out, s1, s2;
    if (n == 1) rt_into(1, mirrors::m11.rmapc, mirrors::m12.rmapa, x, out, s1, s2);
    else if (n == 2) rt_into(2, mirrors::m21.rmapc, mirrors::m22.rmapa, x, out, s1, s2);
    else not_a_cavity();
    return out;
}

double roundtrip_divisor(double pe, double rin, double rend) { return (pe * (rin * rin)) * (rend * rend); }

double roundtrip_loss(double prt, double pe, double rin, double rend)
{
    return 1 - prt / roundtrip_divisor(pe, rin, rend);
}

void cav(int n, const std::string& kind, const field& e_in)
{
    if (n == 1) cav_north(kind, e_in);
    else if (n == 2) cav_west(kind, e_in);
    else not_a_cavity();
}

}  // namespace propag
