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
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/lockschedule.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/numguard.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

// Lock regime threshold of the north arm and acceleration threshold of the
// west arm: single-precision constants.
const double lock_threshold = static_cast<double>(4e-7f);
const double accel_threshold = static_cast<double>(0.01f);
const double pi = 3.141592653589793;

// Lock steps of the north arm every 4th pass up to 100, the totals summed
// from pass 56 and averaged at pass 101 over the twelve steps of 56..100.
const LockTimes north_lock_times{4, 100, 56, 101, 12};
constexpr int west_last_pass = 1000000;

// Labels of the report lines. The pass-count record carries the e-acute in
// UTF-8, the two bytes 0xC3 0xA9.
const char* const iteration_label = "it\xC3\xA9ration=";

void not_a_cavity() { textio::fatal(" error: the cavity does not exist"); }

// The line of an arm run that ran out of passes at pass `pass`, and a blank
// line; the error kept for the driver and for the report (`stop`).
void say_no_convergence(int pass, double err, PassLimit& stop)
{
    stop.stop(pass, {{"arm error", err, init::eps_cav}});
    textio::Rec r;
    r << "No convergence. Arm Error=" << err;
    textio::say(r.str());
    textio::say(" ");
}

// The three maps of a mirror record copied into a work record (storage reused).
void copy_record(const mirrors::mirtype& from, mirrors::mirtype& to)
{
    copy_samples(from.tmap, to.tmap);
    copy_samples(from.rmapa, to.rmapa);
    copy_samples(from.rmapc, to.rmapc);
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

// Loop gains read by the last half-phase lock of each arm (index 1, 2).
double lock_gain[3] = {0, 0, 0};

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
    const double pe = hilbert::power(e);
    lock_gain[n] = pe > 0 ? std::abs(h) / pe : 0.0;
    return phi;
}

// Work fields of one cavity run: the estimate E, its image F and the fields
// of the arm step; the error a run that ran out of passes ended with.
struct Work : ArmWork {
    field E, F;
    PassLimit stop;
};

// Minimal-residual step of arm k on the estimate w.E, F receiving T + RT(E).
// False when no step direction is left (the caller then takes the plain step).
bool mr_step(int k, const field& rin, const field& rend, Work& w, field& F, cplx& x1, cplx& x2)
{
    return propag::mr_step(k, rin, rend, w.E, w, F, x1, x2) != MrStep::plain;
}

using textio::is_lock;

// ---------------------------------------------------------------------------
// The arms: what the two share (start, ending, report) and their entries
// ---------------------------------------------------------------------------

int iterate_north(bool lock, const field& e_in, Work& w);
int iterate_west(bool lock, const field& e_in, Work& w);

// One arm of the model: kernel, mirrors, result fields and the entries of its
// report. The arms differ in their iterations (below) and in this table.
struct Arm {
    int k;
    const mirrors::mirtype& itm;  // input mirror
    const mirrors::mirtype& etm;  // end mirror
    const double& r_in;           // amplitude reflectivity of the input mirror's coated face
    const double& r_end;          // amplitude reflectivity of the end mirror
    field& etr;                   // beam arriving at the input mirror
    field& ec;                    // intracavity field at the input mirror
    field& eref;                  // reflected field
    field& etrans;                // field transmitted by the end mirror
    const char* title;
    // Labels of the power rows: input, intracavity, transmitted, reflected,
    // arm reflection, losses; and of the coupling row.
    const char* input_power;
    const char* cavity_power;
    const char* transmitted_power;
    const char* reflected_power;
    const char* reflection;
    const char* losses;
    const char* coupling;
    // The passes from the started work, returning the pass count.
    int (*iterate)(bool lock, const field& e_in, Work& w);
    // The reflected field leaves from the estimate E (else from ec).
    bool reflect_estimate;
    bool balance_row;            // the row of the input power not reflected or transmitted
    bool couple_to_injection;    // coupling of the intracavity field with T (else the input beam)
    int trailing_blanks;
};

// The table of the two arms: arm 1 (north), arm 2 (west).
Arm arm_table(int n)
{
    using namespace mirrors;
    if (n == 1)
        return {1, m11, m12, r11c, r12, etr1c, enc, enrefc, entrc, "X arm cavity",
                "Power of the beam before ITMx  P(etr1C)=", "Intracavity beam power  P(eXC)=",
                "Power of the beam transmitted by end mirror  P(eXtrC)=", "Reflected beam power  P(eXrefC)=",
                "Arm reflection  P(eXrefC)/P(etr1C)=", "Losses(P(etr1C)-P(eXrefC))=", "Coupling (etr,eXC)=",
                iterate_north, true, true, true, 2};
    return {2, m21, m22, r21c, r22, etr2c, ewc, ewrefc, ewtrc, "West cavity",
            "Power of the beam before north input mirror  P(etr2C)=", "Intracavity beam power  P(eWC)=",
            "Power of the beam transmitted by end mirror  P(eWtrC)=", "Reflected beam power  P(eWrefC)=",
            "Arm reflection  P(eWrefC)/P(etr2C)=", "Losses(P(etr2C)-P(eWrefC))=", "Coupling (e,eWC)=",
            iterate_west, false, false, false, 0};
}

// The result fields of the arm allocated, the work fields at grid size, the
// injection T = itm.tmap * e_in and etr = e_in.
void start(const Arm& a, const field& e_in, Work& w)
{
    allocres(a.etr);
    allocres(a.ec);
    allocres(a.eref);
    allocres(a.etrans);
    for (field* f : {&w.E, &w.T, &w.R, &w.F, &w.D1, &w.D2, &w.s1, &w.s2}) *f = hilbert::newfield();
    mul_into(a.itm.tmap, e_in, w.T);
    copy_samples(e_in, a.etr);
}

// The fields leaving the arm. Reflected: the input beam on the input mirror's
// outer face plus the intracavity field `inner` after one more trip to the end
// mirror and back, leaving through the input mirror (transmission map mirrored
// on the way out). Transmitted: ec carried to the end mirror.
void ending(const Arm& a, const field& e_in, const field& inner, Work& w)
{
    const std::size_t ns = w.s1.size();
    diffract(a.k, inner, w.s1);
    flipmul(a.etm.rmapa, w.s1, w.s2);
    diffract(a.k, w.s2, w.s1);
    {
        const field tflip = hilbert::hflip(a.itm.tmap);
        flipmul(a.itm.rmapa, e_in, a.eref);
        each_sample(ns, [&](std::size_t q) { a.eref[q] = a.eref[q] + tflip[q] * w.s1[q]; });
    }
    diffract(a.k, a.ec, w.s1);
    mul_into(a.etm.tmap, w.s1, a.etrans);
}

// The report of the arm after `it` passes, appended to the results file.
void report(const Arm& a, bool lock, const field& e_in, Work& w, int it)
{
    const double pin = hilbert::power(e_in);
    const double p_in = hilbert::power(a.etr);
    const double p_c = hilbert::power(a.ec);
    const double p_tr = hilbert::power(a.etrans);
    const double p_ref = hilbert::power(a.eref);
    rt_into(a.k, a.itm.rmapc, a.etm.rmapa, w.E, w.R, w.s1, w.s2);
    // Ratios that cannot be formed (no light in the arm, a mirror that
    // reflects nothing) are written as the division gives them, with a warning.
    textio::Quotients div;
    const char* q = "Power enhancement Q=";
    const char* rtl = "Losses during a round trip (mirror losses not included)=";
    const char* rtl2 = "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))=";
    const double rtloss =
        1 - div(rtl, hilbert::power(w.R), a.r_end * a.r_end * a.r_in * a.r_in * hilbert::power(w.E));
    const field& couple_to = a.couple_to_injection ? w.T : e_in;
    using textio::text_row;
    using textio::value_row;
    std::vector<textio::Row> rows = {text_row(" "), text_row(a.title)};
    // A run that ran out of passes says so under the title.
    for (const std::string& l : w.stop.lines()) rows.push_back(text_row(l));
    rows.insert(rows.end(), {
        text_row(lock ? "Locked cavity" : "Free cavity"),
        value_row(a.input_power, p_in, "W"),
        value_row(a.cavity_power, p_c, "W"),
        value_row(q, div(q, p_c, p_in)),
        value_row(a.transmitted_power, p_tr, "W"),
        value_row(a.reflected_power, p_ref, "W"),
        value_row(a.reflection, div(a.reflection, p_ref, p_in)),
        value_row(a.losses, p_in - p_ref, "W"),
        value_row(rtl, rtloss),
    });
    if (a.balance_row) rows.push_back(value_row(rtl2, div(rtl2, pin - (p_ref + p_tr), p_c)));
    if (hilbert::power(couple_to) * p_c == 0) div.undefined.push_back(a.coupling);
    rows.push_back(value_row(a.coupling, hilbert::coupl(couple_to, a.ec)));
    rows.push_back(textio::count_row(iteration_label, it));
    for (int b = 0; b < a.trailing_blanks; ++b) rows.push_back(text_row(" "));
    init::write_report(rows);
    div.warn();
}

// ---------------------------------------------------------------------------
// North arm
// ---------------------------------------------------------------------------

// The passes of the north arm from the started work; returns the pass count.
int iterate_north(bool lock, const field& e_in, Work& w)
{
    using mirrors::m11;
    using mirrors::m12;
    argn = 0;
    double phacc = 0;  // total turn this run has applied to kernel 1
    double err = 1;

    const std::size_t ns = w.E.size();
    each_sample(ns, [&](std::size_t q) { w.E[q] = (mirrors::sic1 * m11.tmap[q]) * e_in[q]; });

    textio::HistoryFile hist(init::get_tmp_filename("FPconvCAR"));

    LockSchedule locks(north_lock_times, {{Lock::arm, 1, &phacc, &w.E, nullptr, 0, "north arm lock"}});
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
        // Each record reaches the file whole as it is written, whatever ends the run.
        hist.line(r.str());
        hist.flush();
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
    for (; it <= carrier_pass_limit; ++it) {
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
            if (locks.step_due(it)) locks.step(it);
            // Pass 101: the total turn becomes the mean of its values after the
            // twelve lock steps of passes 56..100, which smooths out the last
            // lock steps taken while the field was still settling.
            if (locks.averaging_due(it)) locks.average();
            if (odd && mr) {
                combine(w.E, x1, x2, enc);
                pe = hilbert::power(w.E);
            } else {
                copy_samples(enc, w.E);  // even pass, or a degenerate 2x2 system: plain step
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
            copy_samples(enc, w.E);
            pe = pn;
            if (err < init::eps_cav) break;
            if (it == carrier_pass_limit) {
                say_no_convergence(it, err, w.stop);
                break;
            }
        }
    }
    // A lock regime that ran out of passes ends like the plain one: the last
    // pass is the count, and the missing convergence is said.
    if (it > carrier_pass_limit) {
        it = carrier_pass_limit;
        say_no_convergence(it, err, w.stop);
    }
    hist.flush();

    if (it <= carrier_pass_limit - 1) {
        textio::Rec r;
        r << "Signal locked" << it << "iterations";
        textio::say(r.str());
        textio::say(" ");
    }
    return it;
}

// ---------------------------------------------------------------------------
// West arm
// ---------------------------------------------------------------------------

// The passes of the west arm from the started work; returns the pass count.
int iterate_west(bool lock, const field& e_in, Work& w)
{
    using mirrors::m21;
    using mirrors::m22;
    const std::size_t ns = w.E.size();
    each_sample(ns, [&](std::size_t q) { w.E[q] = mirrors::sic2 * e_in[q]; });

    const double rho = mirrors::r22 * mirrors::r21c;
    double err = 1;
    const double finesse = pi * std::sqrt(rho) / (1 - rho);
    double acc = 0;  // total turn this run has applied to kernel 2

    textio::HistoryFile hist(init::get_tmp_filename("conv2"));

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
                hist.flush();
            }
            if (err < init::eps_cav) break;
            if (mr) combine(w.E, x1, x2, w.F);
            else copy_samples(w.F, w.E);  // degenerate 2x2 system: plain step
            copy_samples(w.F, ewc);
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
                hist.flush();
            }
            if (err < init::eps_cav) break;
            copy_samples(ewc, w.E);
        }
    }
    // Out of passes: the last pass is the count, and the missing convergence
    // is said in the north arm's words.
    if (it > west_last_pass) {
        it = west_last_pass;
        say_no_convergence(it, err, w.stop);
    }
    textio::say((textio::Rec() << it).str());
    hist.flush();
    return it;
}

// A run of arm n: start, passes, ending and report.
void run_arm(int n, const std::string& kind, const field& e_in)
{
    const bool lock = is_lock(kind);
    const Arm a = arm_table(n);
    Work w;
    start(a, e_in, w);
    const int it = a.iterate(lock, e_in, w);
    ending(a, e_in, a.reflect_estimate ? w.E : a.ec, w);
    report(a, lock, e_in, w, it);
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

double tunecav_gain(int n)
{
    if (n != 1 && n != 2) not_a_cavity();
    return lock_gain[n];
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
    if (n != 1 && n != 2) not_a_cavity();
    run_arm(n, kind, e_in);
}

}  // namespace propag
