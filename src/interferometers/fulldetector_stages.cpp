// The stages of one frequency component of the full detector and the carrier
// iteration with its locks.
#include "interferometers/fulldetector_stages.hpp"

#include <cmath>
#include <utility>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/numguard.hpp"
#include "files/textio.hpp"

namespace propag::fulldet {


namespace {

using mirrors::m11;
using mirrors::m12;
using mirrors::m21;
using mirrors::m22;
using mirrors::split;

// A stop looked for between the steps of the start of a component's passes
// (the mirrored maps, some forty fields allocated, the injection carried
// into the arms).
void look() { numguard::pass_start("the full detector"); }

// Arm injection T = itm.tmap * etr.
void inject(const field& tmap, const field& etr, field& T) { mul_into(tmap, etr, T); }

// One arm of the interferometer pass: ec = T + RT(e) and eref = leakage of e
// through the input mirror plus the prompt reflection of etr on its substrate
// side. The half round trip out to the end mirror and back serves both.
void arm_pass(int k, const mirrors::mirtype& itm, const mirrors::mirtype& etm, const field& tflip,
              const Aperture& betm, const field& e, const field& T, const field& etr, field& ec,
              field& eref, field& a, field& b)
{
    diffract(k, e, a);
    carrier::flipmul(etm.rmapa, a, b, &betm);
    diffract(k, b, a);
    // The two beams leaving the input mirror: the plain update of the arm
    // field and the prompt reflection plus the leakage.
    flipmul(itm.rmapc, a, ec, &T);
    flipmul_madd(itm.rmapa, etr, tflip, a, eref);
}

}  // namespace

Band carrier_band()
{
    Band b;
    b.comp = rescomp::c;
    for (int p = 0; p <= 10; ++p) b.path[static_cast<std::size_t>(p)] = p;
    b.suffix = "C";
    b.title = "*************** CARRIER ***************";
    return b;
}

void Maps::make()
{
    sr = mirrors::td1 != 1.0;
    const std::pair<field*, const field*> flips[] = {
        {&t11flip, &m11.tmap},   {&t21flip, &m21.tmap},
        {&tnflip, &split.tmapn}, {&twflip, &split.tmapw},
        {&tsr1flip, &mirrors::srm1.tmap}, {&tpr1flip, &mirrors::prm1.tmap},
    };
    for (const auto& [to, from] : flips) {
        look();
        *to = hilbert::hflip(*from);
    }
    look();
    using namespace mirrors;
    pr1 = Aperture({&prm1.rmapc});
    pr2 = Aperture({&prm2.rmapa});
    pr3 = Aperture({&prm3.rmapc});
    sr1 = Aperture({&tsr1flip, &srm1.rmapc});
    sr2 = Aperture({&srm2.rmapa});
    sr3 = Aperture({&srm3.rmapc});
    bs = Aperture({&split.rmapa, &split.rmapc, &split.tmapn, &split.tmapw, &tnflip, &twflip});
    itmn = Aperture({&m11.rmapc, &m11.rmapa, &t11flip});
    itmw = Aperture({&m21.rmapc, &m21.rmapa, &t21flip});
    etmn = Aperture({&m12.rmapa});
    etmw = Aperture({&m22.rmapa});
}

void alloc_work(BandState& s)
{
    for (field* f : {&s.e0tr, &s.erecold, &s.esrecold, &s.en, &s.ew, &s.ebs, &s.esbs, &s.edfn, &s.edfw,
                     &s.erefn, &s.erefw, &s.esr1, &s.eret, &s.erecstart, &s.s1, &s.s2, &s.s3}) {
        look();
        *f = hilbert::newfield();
    }
    look();
    s.armn.alloc();
    look();
    s.armw.alloc();
}

void inject(BandState& s, const field& ein) { inject(mirrors::prm1.tmap, ein, s.e0tr); }

void first_pass(BandState& s, double fn, double fw)
{
    walk(power_recycling, Way::to_splitter, s.erecold, s.ebs, s.s1, s.s2, &s.band->path);
    const std::size_t nq = s.ebs.size();
    mul_into(split.tmapn, s.ebs, s.s3);
    diffract(s.k(4), s.s3, s.s1);
    each_sample(nq, [&](std::size_t q) { s.en[q] = (fn * m11.tmap[q]) * s.s1[q]; });
    carrier::flipmul(split.rmapc, s.ebs, s.s3);
    diffract(s.k(5), s.s3, s.s1);
    each_sample(nq, [&](std::size_t q) { s.ew[q] = (fw * m21.tmap[q]) * s.s1[q]; });
    s.starts_replaced();
}

void start(BandState& s, const Band& b, const field& ein)
{
    s.band = &b;
    // The result fields in the model's order: edf, ref, tr1, tr2, nref, wref,
    // rec, srec, rrec, n, w, ntr, wtr.
    using namespace resloc;
    for (int loc : {df, ref, tr1, tr2, nref, wref, rec, srec, rrec, n, w, ntr, wtr}) {
        look();
        allocres(loc, b.comp);
    }

    alloc_work(s);
    s.recerr = 1.0;
    s.errn = s.errw = 0.0;
    s.xn1 = s.xn2 = s.xw1 = s.xw2 = cplx(0, 0);

    inject(s, ein);
    copy_samples(s.e0tr, s.erecold);

    // First pass: the injection alone carried to the beam splitter and into
    // both arms, scaled by each arm's resonant build-up.
    look();
    first_pass(s, mirrors::sic1, mirrors::sic2);
}

void loop_head(BandState& s, const Maps& m)
{
    if (s.head_ == BandState::Head::formed) return;
    field& etr1 = s.res(resloc::tr1);
    field& etr2 = s.res(resloc::tr2);
    walk(power_recycling, Way::to_splitter, s.erecold, s.ebs, s.s1, s.s2, &s.band->path, m.faces());
    if (m.sr) {
        walk(signal_recycling, Way::to_splitter, s.esrecold, s.esbs, s.s1, s.s2, &s.band->path, m.faces());
        // North: tmapn * ebs + hflip(rmapa * esbs); west: hflip(rmapc * ebs) + hflip(tmapw) * esbs.
        // (IEEE addition commutes, so the reflected term may come first.)
        flipmul_madd(split.rmapa, s.esbs, split.tmapn, s.ebs, s.s1);
        flipmul_madd(split.rmapc, s.ebs, m.twflip, s.esbs, s.s3);
    } else {
        // The beam from PR3 transmitted north and reflected west in one sweep.
        carrier::mul_flipmul(split.tmapn, split.rmapc, s.ebs, s.s1, s.s3, nullptr, &m.bs);
    }
    diffract(s.k(4), s.s1, etr1);
    diffract(s.k(5), s.s3, etr2);
    mul_into(m11.tmap, etr1, s.armn.T);
    mul_into(m21.tmap, etr2, s.armw.T);
    s.head_ = BandState::Head::formed;
}

void arm_steps(BandState& s, const Maps& m)
{
    field& enc = s.res(resloc::n);
    field& ewc = s.res(resloc::w);
    // F = T + RT(E) is the plain update, which is also the intracavity field
    // of the pass: it is formed in place in enc and ewc.
    s.stepn = carrier::mr_step_err(s.k(1), m11.rmapc, m12.rmapa, s.en, s.armn, enc, s.xn1, s.xn2, s.errn, &m.itmn,
                                 &m.etmn);
    // The west step works in the scratch fields the north one has just left
    // in cache (nothing reads them after a step); its own stay untouched.
    const auto lend = [&s] {
        std::swap(s.armn.s1, s.armw.s1);
        std::swap(s.armn.s2, s.armw.s2);
        std::swap(s.armn.D1, s.armw.D1);
        std::swap(s.armn.D2, s.armw.D2);
    };
    lend();
    s.stepw = carrier::mr_step_err(s.k(2), m21.rmapc, m22.rmapa, s.ew, s.armw, ewc, s.xw1, s.xw2, s.errw, &m.itmw,
                                 &m.etmw);
    lend();
}

void arm_update(BandState& s)
{
    // A step without a usable direction (no field in the arm) keeps the plain
    // update E = F.
    const field& fn = s.res(resloc::n);
    const field& fw = s.res(resloc::w);
    if (s.stepn == MrStep::plain) copy_samples(fn, s.en);
    else carrier::combine(s.en, s.xn1, s.xn2, fn);
    if (s.stepw == MrStep::plain) copy_samples(fw, s.ew);
    else carrier::combine(s.ew, s.xw1, s.xw2, fw);
}

namespace {

// How a pass through the whole detector ends (see whole_pass).
enum class PassEnd {
    keep,             // the starting fields stay, the split returns are stored
    advance,          // the new recycled fields become the starting ones
    advance_parts,    // the same, the split returns stored
};

void recombine_as(BandState& s, const Maps& m, PassEnd end);

// The arms of a whole pass, then the recombination.
void pass_as(BandState& s, const Maps& m, PassEnd end)
{
    using namespace resloc;
    field& etr1 = s.res(tr1);
    field& etr2 = s.res(tr2);
    arm_pass(s.k(1), m11, m12, m.t11flip, m.etmn, s.en, s.armn.T, etr1, s.res(n), s.res(nref), s.s1, s.s2);
    arm_pass(s.k(2), m21, m22, m.t21flip, m.etmw, s.ew, s.armw.T, etr2, s.res(w), s.res(wref), s.s1, s.s2);
    recombine_as(s, m, end);
}

// Stops the run when a pass that measures against its starting fields
// follows an advancing pass without a loop_head in between.
void check_start(bool advanced)
{
    if (advanced)
        textio::fatal(" error in the full detector: a pass reads the starting fields an advancing pass replaced");
}

void recombine_as(BandState& s, const Maps& m, PassEnd end)
{
    using namespace resloc;
    const bool advance = end != PassEnd::keep;
    const bool parts = end != PassEnd::advance;
    const field& enrefc = s.res(nref);
    const field& ewrefc = s.res(wref);
    field& edfc = s.res(df);
    field& erefc = s.res(ref);
    field& erecc = s.res(rec);

    // The arm returns at the beam splitter: the north one reflected through
    // the substrate toward the dark port and transmitted toward PR3, the west
    // one transmitted toward the dark port and reflected toward PR3. Both are
    // split and recombined in one sweep into the beam-splitter output toward
    // the dark port (into s3 when the signal-recycling path follows) and the
    // field sent toward PR3.
    diffract(s.k(4), enrefc, s.s1);
    diffract(s.k(5), ewrefc, s.s2);
    field& edfbs = m.sr ? s.s3 : edfc;
    if (parts)
        carrier::split_returns(split.rmapa, split.tmapw, m.tnflip, split.rmapc, s.s1, s.s2, s.edfn, s.edfw, s.erefn,
                             s.erefw, edfbs, erefc, &m.bs);
    else
        carrier::split_returns(split.rmapa, split.tmapw, m.tnflip, split.rmapc, s.s1, s.s2, edfbs, erefc, &m.bs);

    // Dark port: the beam-splitter output itself, or what SR1 transmits of it
    // after the signal-recycling path, the rest reflected back into that cavity.
    if (m.sr) {
        walk(signal_recycling, Way::from_splitter, s.s3, s.esr1, s.s1, s.s2, &s.band->path, m.faces());
        // The reflection is also the next starting field when the pass advances.
        carrier::mul_flipmul(m.tsr1flip, mirrors::srm1.rmapc, s.esr1, edfc, s.res(srec),
                           advance ? &s.esrecold : nullptr, &m.sr1);
    }

    // Back through PR3, PR2 to PR1 and reflected by its coated face.
    walk(power_recycling, Way::from_splitter, erefc, s.s1, s.s1, s.s2, &s.band->path, m.faces());
    if (advance) {
        // The new recycled field replaces the starting one in the sweep that
        // measures its change (the copy of recycle_update made row by row).
        double sd = 0, sp = 0;
        carrier::flipmul_sum_change(mirrors::prm1.rmapc, s.s1, s.eret, s.e0tr, erecc, s.erecold, sd, sp, &m.pr1);
        s.recerr = std::sqrt(sd * init::dx * init::dy) / std::sqrt(sp * init::dx * init::dy);
        if (!m.sr) copy_samples(s.res(srec), s.esrecold);
    } else {
        flipmul_sum(mirrors::prm1.rmapc, s.s1, s.eret, s.e0tr, erecc);
        s.recerr = carrier::relerr(s.erecold, erecc);
    }
}

}  // namespace

void whole_pass(BandState& s, const Maps& m)
{
    check_start(s.head_ == BandState::Head::advanced);
    pass_as(s, m, PassEnd::keep);
}

void advancing_pass(BandState& s, const Maps& m)
{
    pass_as(s, m, PassEnd::advance);
    s.head_ = BandState::Head::advanced;
}

void lock_pass(BandState& s, const Maps& m)
{
    copy_samples(s.erecold, s.erecstart);
    pass_as(s, m, PassEnd::advance_parts);
    s.head_ = BandState::Head::advanced;
}

void recombine(BandState& s, const Maps& m)
{
    check_start(s.head_ == BandState::Head::advanced);
    recombine_as(s, m, PassEnd::keep);
}

void arm_errors(BandState& s)
{
    s.errn = carrier::relerr(s.en, s.res(resloc::n));
    s.errw = carrier::relerr(s.ew, s.res(resloc::w));
}

void recycle_update(BandState& s)
{
    copy_samples(s.res(resloc::rec), s.erecold);
    copy_samples(s.res(resloc::srec), s.esrecold);
    s.starts_replaced();
}

void full_update(BandState& s)
{
    recycle_update(s);
    copy_samples(s.res(resloc::n), s.en);
    copy_samples(s.res(resloc::w), s.ew);
}

namespace {

// The single-precision threshold of the recycling error below which every
// pass is a full fixed-point pass.
const double full_scheme_threshold = static_cast<double>(5e-8f);


}  // namespace

LockSchedule carrier_locks(BandState& s, double& phn, double& phw, std::vector<std::pair<int, double>> offset)
{
    return LockSchedule(recycled_lock_times,
                        {{Lock::arm, 1, &phn, &s.en, nullptr, 0, "north arm lock"},
                         {Lock::arm, 2, &phw, &s.ew, nullptr, 0, "west arm lock"},
                         {Lock::differential, 5, &argdf, &s.edfw, &s.edfn, 4, "dark-fringe lock"},
                         {Lock::phase, 6, &argrec, &s.eret, &s.erecstart, 0, "recycling cavity lock"}},
                        std::move(offset));
}

CarrierEnd iterate_carrier(BandState& s, const Maps& maps, const field& ein, bool lock, const CarrierTexts& texts,
                           int last_pass)
{
    double phn = 0, phw = 0;
    LockSchedule locks = carrier_locks(s, phn, phw);
    const double pein = hilbert::power(ein);

    textio::HistoryFile hpow(init::get_tmp_filename(texts.history[0]));
    textio::HistoryFile harg(init::get_tmp_filename(texts.history[1]));
    textio::HistoryFile herr(init::get_tmp_filename(texts.history[2]));

    PassLimit stop;
    // History records, progress line and exit test of pass it; true ends the loop.
    auto end_of_pass = [&](int it, const std::string& no_convergence) {
        numguard::pass_error(texts.model, "carrier", it, "recycled field", s.recerr, s.res(resloc::rec));
        numguard::pass_error(texts.model, "carrier", it, "north arm field", s.errn, s.res(resloc::n),
                             numguard::Role::carried);
        numguard::pass_error(texts.model, "carrier", it, "west arm field", s.errw, s.res(resloc::w),
                             numguard::Role::carried);
        if (it % 100 == 0) {
            using namespace resloc;
            using hilbert::power;
            hpow.line((textio::Rec() << it << power(s.res(rec)) / pein << power(s.res(n)) / power(s.res(tr1))
                                     << power(s.res(w)) / power(s.res(tr2)) << power(s.res(df)))
                          .str());
            harg.line((textio::Rec() << it << argrec << phn << phw << argdf).str());
            herr.line((textio::Rec() << it << s.recerr << s.errn << s.errw).str());
            textio::say((textio::Rec() << "Iteration=" << it << ", CAR Recycling Error=" << s.recerr).str());
        }
        // The run ends with its locks frozen.
        const bool unsettled = lock && !locks.frozen();
        if (s.recerr < init::eps_rec && !unsettled) return true;
        if (it == last_pass) {
            textio::say((textio::Rec() << no_convergence << s.recerr << "Arm Error=" << s.errn).str());
            stop.stop(it, {{"carrier recycling error", s.recerr, init::eps_rec}}, lock ? &locks : nullptr);
            textio::say("");
            return true;
        }
        return false;
    };

    int it = 1;
    for (; it <= last_pass; ++it) {
        loop_head(s, maps);
        const bool locking = lock && !locks.frozen();
        if (s.recerr > full_scheme_threshold || locking) {
            if (it % 2 != 0) {
                arm_steps(s, maps);
                arm_update(s);
            } else {
                // The pass replaces the starting recycled fields itself, and
                // keeps the split arm returns and the recycled field it
                // started from only for a lock step.
                const bool lock_step = locking && locks.step_due(it);
                if (lock_step) {
                    lock_pass(s, maps);
                    locks.step(it);
                    s.kernels_turned();
                    // Frozen once settled on a recycled field that meets the
                    // stop threshold.
                    locks.freeze_when_settled(s.recerr < init::eps_rec);
                } else {
                    advancing_pass(s, maps);
                }
            }
            if (end_of_pass(it, texts.no_convergence_alternating)) break;
        } else {
            // Full scheme: the errors of this pass are measured against the
            // fields it started from, which it replaces only when it goes on.
            whole_pass(s, maps);
            arm_errors(s);
            if (end_of_pass(it, texts.no_convergence_full)) break;
            full_update(s);
        }
    }
    hpow.flush();
    harg.flush();
    herr.flush();

    if (it < last_pass) {
        textio::say((textio::Rec() << "Number of iterations for the convergence of the Carrier=" << it).str());
        textio::say("");
    }
    return {it, std::move(stop)};
}

}  // namespace propag::fulldet
