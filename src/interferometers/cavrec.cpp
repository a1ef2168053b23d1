// The power-recycled X arm.
//
// The input beam enters through PR1, goes PR1 -> PR2 (kernel 6) -> PR3
// (kernel 7) -> X input mirror (kernel 3, no beam splitter on the way); what
// the arm reflects comes back the same way and is reflected by PR1's coated
// face. Two fields are iterated together: the recycled field just inside PR1
// and the arm field at the input mirror.
//
// While a lock is on and the recycled field still moves (error above 4e-7),
// or a lock has not yet settled, passes alternate: odd passes advance the arm
// field alone by the minimal-residual step, even passes carry the recycled
// field once round the recycling cavity, and every fourth pass the locks turn
// kernel 1 (arm resonance) and kernel 6 (recycling resonance). The locks go on
// until, at a lock step, both fields meet the stop thresholds and every lock
// has settled within its tolerance; they are then frozen, and the run cannot
// end before. Once the locks are frozen and the recycled field has settled
// (or with no lock) every pass is a plain fixed-point pass of both fields.
#include "interferometers/cavrec.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/cavity.hpp"
#include "propagation/lockschedule.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/numguard.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

// Threshold of the recycling error below which every pass is a full pass:
// a single-precision constant.
const double full_scheme_threshold = static_cast<double>(4e-7f);

// Fields of one X-arm run, allocated once before the passes.
struct XWork : ArmWork {
    field earm;        // arm field estimate at the X input mirror
    field earr;        // recycled field carried to the outside of the X input mirror
    field eret;        // arm reflection carried back to PR1, reflected by its coated face
    field tflip;       // hflip(m11.tmap), the transmission out of the arm
    field s3;          // scratch of the recycling-cavity path
    void alloc()
    {
        ArmWork::alloc();
        for (field* f : {&earm, &earr, &eret, &tflip, &s3}) *f = hilbert::newfield();
    }
};

// The pass of every field from the estimates earm and erecold (injection
// w.T = m11.tmap * earr already formed): enc = T + RT(earm), enrefc, eret and
// erecc = etr + eret. The half round trip to the end mirror and back is shared
// by the intracavity and the reflected field.
void field_pass(XWork& w, const field& etr)
{
    using mirrors::m11;
    diffract(1, w.earm, w.s1);
    flipmul(mirrors::m12.rmapa, w.s1, w.s2);
    diffract(1, w.s2, w.s1);
    flipmul(m11.rmapc, w.s1, enc, &w.T);
    // Reflection through the substrate plus the transmission of the arm field.
    flipmul_madd(m11.rmapa, w.earr, w.tflip, w.s1, enrefc);
    walk(power_recycling, Way::from_splitter, enrefc, w.s3, w.s1, w.s2);
    flipmul_sum(mirrors::prm1.rmapc, w.s3, w.eret, etr, erecc);
}

// The recycled start field and its injection into the arm, formed again
// whenever erecold or a recycling-cavity kernel has changed.
void inject(XWork& w, const field& erecold)
{
    walk(power_recycling, Way::to_splitter, erecold, w.earr, w.s1, w.s2);
    mul_into(mirrors::m11.tmap, w.earr, w.T);
}

// How the passes of one run ended, for its report: the lock schedule's line
// of each lock on (the arm's first), and, at the pass limit, the errors of the
// two fields with the locks left unsettled there (nothing after a converged run).
struct XEnd {
    std::vector<std::string> lock_lines;
    PassLimit stop;
};

// The passes of both fields from the started work, up to `last_pass`;
// returns the pass count.
int iterate_x(bool larm, bool lrec, const field& e, const field& etr, field& erecold, double& phrec,
              double& pharm, double& recerr, double& armerr, XWork& w, XEnd& end, int last_pass)
{
    using mirrors::m11;
    textio::HistoryFile hpow(init::get_tmp_filename("DCstory1pow"));
    textio::HistoryFile harg(init::get_tmp_filename("DCstory1arg"));
    textio::HistoryFile herr(init::get_tmp_filename("DCstory1err"));

    // The arm lock turns kernel 1 onto resonance, the recycling lock kernel 6
    // (crossed twice by the returned field) so that the returned field comes
    // back in phase with the recycled field it went round from. At the fixed
    // point erecold = etr + eret, so Im<eret, erecold> = Im<eret, etr>: the
    // lock point is that of the returned field against the injection (the
    // injected mode resonant), but the signal does not amplify the round-trip
    // error by 1 / (1 - |rho|) and so a step does not overshoot.
    // The report states each lock: "locked" once settled, or its line
    // "... lock not settled".
    std::vector<Lock> lock_table;
    if (larm) {
        lock_table.push_back({Lock::arm, 1, &pharm, &w.earm, nullptr, 0, "north arm lock"});
        lock_table.back().report_name = "long arm lock";
        lock_table.back().settled_line = "Long arm locked";
    }
    if (lrec) {
        lock_table.push_back({Lock::phase, 6, &phrec, &w.eret, &erecold, 0, "recycling cavity lock"});
        lock_table.back().settled_line = "Recycling cavity locked";
    }
    LockSchedule locks(recycled_lock_times, std::move(lock_table));
    const bool locked_run = larm || lrec;
    const double pe = hilbert::power(e);
    const field& rin = m11.rmapc;
    const field& rend = mirrors::m12.rmapa;
    cplx x1(0, 0), x2(0, 0);
    // power(erecold) and power(earm), carried from pass to pass.
    double prec = hilbert::power(erecold);
    double parm = hilbert::power(w.earm);
    bool stale = false;  // injection to be formed again before the next use

    int it = 1;
    for (; it <= last_pass; ++it) {
        if (stale) {
            inject(w, erecold);
            stale = false;
        }
        const bool locking = locked_run && !locks.frozen();
        const bool alternating = locked_run && (recerr > full_scheme_threshold || locking);
        if (alternating && it % 2 != 0) {
            // Minimal-residual pass on the arm field alone.
            const MrStep step = mr_step(1, rin, rend, w.earm, w, enc, x1, x2);
            armerr = relerr(w.earm, enc, parm);
            if (step == MrStep::plain) {
                copy_samples(enc, w.earm);
                parm = hilbert::power(w.earm);
            } else {
                parm = combine_power(w.earm, x1, x2, enc);
            }
        } else if (alternating) {
            // Recycling pass: every field from the present estimates, then the locks.
            field_pass(w, etr);
            double pnew = 0;
            recerr = relerr(erecold, erecc, prec, pnew);
            if (locks.step_due(it)) {
                locks.step(it);
                stale = true;
                // Frozen once settled on fields that have built up: both
                // errors within the stop thresholds.
                locks.freeze_when_settled(recerr < init::eps_rec && armerr < init::eps_cav);
            }
            copy_samples(erecc, erecold);
            prec = pnew;
            stale = true;
        } else {
            // Full pass: both fields by the plain fixed-point step.
            field_pass(w, etr);
            double pnrec = 0, pnarm = 0;
            recerr = relerr(erecold, erecc, prec, pnrec);
            armerr = relerr(w.earm, enc, parm, pnarm);
            copy_samples(erecc, erecold);
            prec = pnrec;
            copy_samples(enc, w.earm);
            parm = pnarm;
            stale = true;
        }

        numguard::pass_error("DC", "carrier", it, "recycled field", recerr, erecc);
        numguard::pass_error("DC", "carrier", it, "north arm field", armerr, enc);
        if (it % 4 == 0) {
            const double prc = hilbert::power(erecc);
            hpow.line((textio::Rec() << it << prc / pe << hilbert::power(enc) / prc).str());
            harg.line((textio::Rec() << it << phrec << pharm).str());
            herr.line((textio::Rec() << it << recerr << armerr).str());
        }
        if (it % 100 == 0)
            textio::say((textio::Rec() << "Iteration=" << it << ", CAR Recycling Error=" << recerr).str());
        // The run ends with its locks frozen.
        if (recerr < init::eps_rec && armerr < init::eps_cav && !(locked_run && !locks.frozen())) break;
        if (it == last_pass) {
            textio::say((textio::Rec() << "No convergence. Recycling Error=" << recerr << "Arm Error=" << armerr).str());
            end.stop.stop(it, {{"recycling error", recerr, init::eps_rec}, {"arm error", armerr, init::eps_cav}},
                          &locks);
            textio::say("");
            break;
        }
    }
    end.lock_lines = locks.report_lines();
    hpow.flush();
    harg.flush();
    herr.flush();
    hpow.close();
    if (it < last_pass) {
        textio::say((textio::Rec() << "Signal locked" << it << "iterations").str());
        textio::say("");
    }
    return it;
}

// Field through the end mirror, and the field the recycled arm sends back
// toward the laser: the input beam's reflection on PR1's substrate side plus
// the arm's reflection carried back and out through PR1.
void x_ending(const field& e, XWork& w)
{
    diffract(1, enc, w.s1);
    mul_into(mirrors::m12.tmap, w.s1, entrc);
    walk(power_recycling, Way::from_splitter, enrefc, w.s3, w.s1, w.s2);
    {
        const field pflip = hilbert::hflip(mirrors::prm1.tmap);
        flipmul(mirrors::prm1.rmapa, e, errecc);
        each_sample(errecc.size(), [&](std::size_t q) { errecc[q] = errecc[q] + pflip[q] * w.s3[q]; });
    }
}

// The "X arm cavity" report after `it` passes, appended to the results file.
// A run that stopped at its pass limit says so under the title; a lock that
// has not settled within it is said to be so, not "locked".
void x_report(bool larm, bool lrec, const XEnd& end, const field& e, const field& etr, int it)
{
    // The schedule's lines: one for each lock on, the arm's first.
    std::size_t k = 0;
    const std::string arm_line = larm ? end.lock_lines.at(k++) : "Long arm free";
    const std::string rec_line = lrec ? end.lock_lines.at(k++) : "Recycling cavity free";
    const double pe = hilbert::power(e);
    const double pn = hilbert::power(enc), pr = hilbert::power(erecc);
    const double pref = hilbert::power(enrefc);
    std::vector<textio::Row> rows = {textio::text_row(" "), textio::text_row("X arm cavity")};
    // The line of a run that stopped at its pass limit (its locks stand in the
    // schedule's lines below).
    if (end.stop.stopped()) rows.push_back(textio::text_row(end.stop.line()));
    rows.insert(rows.end(), {
        textio::text_row(arm_line),
        textio::text_row(rec_line),
        textio::value_row("Intracavity beam power  P(eXC)=", pn, "W"),
        textio::value_row("Power enhancement Q=", pn / pr),
        textio::value_row("Power of the beam transmitted by end mirror=", hilbert::power(entrc), "W"),
        textio::value_row("Power of the beam reflected by the cavity=", pref, "W"),
        textio::value_row("Arm reflection  P(eXrefC)/P(erecC)=", pref / pr),
        textio::value_row("Recycled beam power=", pr, "W"),
        textio::value_row("Recycling gain  P(erecC)/P(e)=", pr / pe),
        textio::value_row("Power of the beam reflected to the laser=", hilbert::power(errecc), "W"),
        textio::value_row("Coupling (etr,erecC)=", hilbert::coupl(etr, erecc)),
        textio::count_row("Number of iteration=", it),
        textio::text_row(" "),
        textio::text_row(" "),
    });
    init::write_report(rows);
}

void cavrec_north(const std::string& lockarm, const std::string& lockrec, const field& e, const field& etr,
                  field& erecold, double& phrec, double& pharm, double& recerr, double& armerr, int last_pass)
{
    using mirrors::m11;
    const bool larm = textio::is_lock(lockarm);
    const bool lrec = textio::is_lock(lockrec);

    for (field* f : {&enc, &enrefc, &entrc, &erecc, &errecc}) allocres(*f);

    XWork w;
    w.alloc();
    w.tflip = hilbert::hflip(m11.tmap);
    inject(w, erecold);
    each_sample(w.earm.size(), [&](std::size_t q) { w.earm[q] = (mirrors::sic1 * m11.tmap[q]) * w.earr[q]; });

    XEnd end;
    const int it = iterate_x(larm, lrec, e, etr, erecold, phrec, pharm, recerr, armerr, w, end, last_pass);
    x_ending(e, w);
    x_report(larm, lrec, end, e, etr, it);
}

}  // namespace

void cavrec(int ncav, const std::string& lockarm, const std::string& lockrec, const field& e, double& phacc,
            int last_pass)
{
    // Entry common to both arms: the beam through PR1, and the recycled start
    // field scaled by the recycling cavity's resonant build-up.
    const std::size_t n = e.size();
    field etr(n), erecold(n);
    each_sample(n, [&](std::size_t q) {
        etr[q] = mirrors::prm1.tmap[q] * e[q];
        erecold[q] = (mirrors::surt * mirrors::prm1.tmap[q]) * e[q];
    });
    double phrec = 0, pharm = 0;
    argn = 0;
    argw = 0;
    double recerr = 1.0, armerr = 0.0;

    if (ncav == 1) {
        for (int k : {1, 3, 6, 7}) kernel(k);  // every kernel of the path is built
        cavrec_north(lockarm, lockrec, e, etr, erecold, phrec, pharm, recerr, armerr, last_pass);
    } else if (ncav == 2) {
        cavrec_west(lockarm, lockrec, e, phacc, etr, std::move(erecold));
    } else {
        textio::fatal(" error: the cavity does not exist");
    }
}

}  // namespace propag
