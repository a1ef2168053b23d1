// The single-recycling-mirror detector: components, start fields, the plain
// fixed-point pass, the iteration and its verdict, the arm figures and the
// order of the three runs.
//
// In mode "lock" the carrier run locks both arms (kernels 1, 2) and the
// recycling cavity (kernel 3) on the fields that went round, a lock step every
// fourth pass until the locks have settled on fields that meet the stop test;
// then they are frozen, and the run cannot end before.
//
// One pass, from the recycled field x just inside the recycling mirror and the
// arm fields En, Ew of the previous pass (D_k: propagation over kernel k):
//   etr1  = D4(split.tmapn * D3(x))                 arriving at the north ITM
//   etr2  = D5(hflip(split.rmapc * D3(x)))          arriving at the west ITM
//   R1(E) = D1(hflip(m12.rmapa * D1(E)))            returned to the north ITM
//   en    = m11.tmap * etr1 + hflip(m11.rmapc * R1(En))
//   enref = hflip(m11.rmapa * etr1) + hflip(m11.tmap) * R1(En)
//   edf   = hflip(split.rmapa * D4(enref)) - split.tmapw * D5(ewref)
//   eref  = hflip(split.tmapn) * D4(enref) - hflip(split.rmapc * D5(ewref))
//   erec  = hflip(recyc.rmapc * D3(eref)) + recyc.tmap * ein
// (west alike with kernel 2, m21, m22). Each propagation is made once per
// pass: ten per pass.
#include "interferometers/pemlolock.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/cavity.hpp"
#include "propagation/lockschedule.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/init.hpp"
#include "beams/numguard.hpp"
#include "mirrors/omc.hpp"
#include "beams/refmodes.hpp"

namespace pemlo {

using namespace propag;
using mirrors::m11;
using mirrors::m12;
using mirrors::m21;
using mirrors::m22;
using mirrors::recyc;
using mirrors::split;

namespace {

const double pi = 3.141592653589793;

field& res(const Component& c, int loc) { return resfields[loc][c.comp]; }

// Lengths of the paths of kernels 1..5, for the sideband detuning. The
// distance from the recycling mirror to the splitter is no run parameter
// (init::prbs stays 0), so the sidebands see no extra phase on kernel 3.
double path_length(int k)
{
    switch (k) {
    case 1: return init::brasn;
    case 2: return init::brasw;
    case 3: return init::prbs;
    case 4: return init::bsni;
    default: return init::bswi;
    }
}

}  // namespace

// --- the three components --------------------------------------------------------

const Component& carrier()
{
    static const Component c{rescomp::c, "C", 0, "storyC", "no convergence for the carrier",
                             "number of iterations for the convergence of the carrier=", true, true, 0.0,
                             true, "*************** CARRIER ***************",
                             "*************** Analyzis of the carrier ***************", "CARRIER CALCULATIONS",
                             0.0, false, true, &init::p0, 0, "carrier"};
    return c;
}

const Component& lower_sideband()
{
    static const Component c{rescomp::lsb, "LSB", 1, "storyLSB", "no convergence for the lower sideband",
                             "number of iterations for the convergence of the lower sideband=", false, false,
                             -1.0, false, "*************** LOWER SIDEBAND ***************",
                             "*************** Analyzis of the Lower Sideband ***************",
                             "LOWER SIDEBAND CALCULATIONS", 2.3, true, false, &init::pbl, 1, "lower sideband"};
    return c;
}

const Component& upper_sideband()
{
    static const Component c{rescomp::usb, "USB", 2, "storyUSB", "no convergence for the upper sideband",
                             "number of iterations for the convergence of the upper sideband=", false, false,
                             1.0, false, "*************** UPPER SIDEBAND ***************",
                             "*************** Analyzis of the Upper Sideband ***************",
                             "UPPER SIDEBAND CALCULATIONS", 2.3, true, false, &init::pbl, 1, "upper sideband"};
    return c;
}

// --- set-up --------------------------------------------------------------------------

void Work::alloc()
{
    for (field* f : {&erecold, &e0tr, &enold, &ewold, &enleak, &ewleak, &edfn, &edfw, &erefn, &erefw, &erecret,
                     &a, &b, &r, &s3, &d4, &d5, &tmp})
        *f = hilbert::newfield();
    for (field& f : propsav) f = hilbert::newfield();
    t11flip = hilbert::hflip(m11.tmap);
    t21flip = hilbert::hflip(m21.tmap);
    tnflip = hilbert::hflip(split.tmapn);
    trecflip = hilbert::hflip(recyc.tmap);
}

void allocate_fields()
{
    for (int loc : {resloc::df, resloc::ref, resloc::tr1, resloc::tr2, resloc::nref, resloc::wref, resloc::rec,
                    resloc::rrec, resloc::n, resloc::w, resloc::ntr, resloc::wtr})
        for (int comp : {rescomp::c, rescomp::lsb, rescomp::usb}) allocres(loc, comp);
    using namespace utilities;
    for (field* f : {&e01hg, &e10hg, &e02hg, &e11hg, &e20hg, &e01lg, &e10lg, &e02lg, &e11lg, &e20lg, &e00})
        *f = hilbert::newfield();
}

void start(const Component& c, Work& w, const field& ein)
{
    const std::size_t nq = ein.size();
    mul_into(recyc.tmap, ein, w.e0tr);
    // The carrier starts near its resonant build-up; a sideband from the
    // square root of the recycling factor and the bare fields at the ITMs.
    const double frec = c.resonant_start ? mirrors::surt : std::sqrt(mirrors::surt);
    each_sample(nq, [&](std::size_t q) { w.erecold[q] = frec * ein[q]; });
    // A sideband sees every path longer by its propagation phase 2 pi fm L / c.
    if (c.sign != 0.0) {
        for (int k = 1; k <= 5; ++k)
            correct_prop(k, ((2.0 * pi * path_length(k)) * init::fm) / (c.sign * init::clight));
    }
    diffract(3, w.erecold, w.s3);
    mul_into(split.tmapn, w.s3, w.tmp);
    diffract(4, w.tmp, w.enold);
    flipmul(split.rmapc, w.s3, w.tmp);
    diffract(5, w.tmp, w.ewold);
    if (c.resonant_start) {
        each_sample(nq, [&](std::size_t q) {
            w.enold[q] = mirrors::sic1 * w.enold[q];
            w.ewold[q] = mirrors::sic2 * w.ewold[q];
        });
    }
}

// --- iteration -------------------------------------------------------------------------

void pass(const Component& c, Work& w)
{
    field& etr1 = res(c, resloc::tr1);
    field& etr2 = res(c, resloc::tr2);
    field& en = res(c, resloc::n);
    field& ew = res(c, resloc::w);
    field& enref = res(c, resloc::nref);
    field& ewref = res(c, resloc::wref);

    // Recycling mirror to both input mirrors.
    diffract(3, w.erecold, w.s3);
    mul_into(split.tmapn, w.s3, w.tmp);
    diffract(4, w.tmp, etr1);
    flipmul(split.rmapc, w.s3, w.tmp);
    diffract(5, w.tmp, etr2);

    // North arm: R1(En) once, for the new arm field and the leakage.
    diffract(1, w.enold, w.a);
    flipmul(m12.rmapa, w.a, w.b);
    diffract(1, w.b, w.r);
    flipmul_madd(m11.rmapc, w.r, m11.tmap, etr1, en);
    mul_into(w.t11flip, w.r, w.enleak);
    flipmul(m11.rmapa, etr1, enref, &w.enleak);

    // West arm.
    diffract(2, w.ewold, w.a);
    flipmul(m22.rmapa, w.a, w.b);
    diffract(2, w.b, w.r);
    flipmul_madd(m21.rmapc, w.r, m21.tmap, etr2, ew);
    mul_into(w.t21flip, w.r, w.ewleak);
    flipmul(m21.rmapa, etr2, ewref, &w.ewleak);

    // Back to the splitter: dark port and return toward the recycling mirror.
    diffract(4, enref, w.d4);
    flipmul(split.rmapa, w.d4, w.edfn);
    mul_into(w.tnflip, w.d4, w.erefn);
    diffract(5, ewref, w.d5);
    mul_into(split.tmapw, w.d5, w.edfw);
    flipmul(split.rmapc, w.d5, w.erefw);
    field& edf = res(c, resloc::df);
    field& eref = res(c, resloc::ref);
    each_sample(edf.size(), [&](std::size_t q) {
        edf[q] = w.edfn[q] - w.edfw[q];
        eref[q] = w.erefn[q] - w.erefw[q];
    });

    // Returned into the recycling cavity, plus the injection.
    diffract(3, eref, w.s3);
    flipmul_sum(recyc.rmapc, w.s3, w.erecret, w.e0tr, res(c, resloc::rec));
}

Outcome iterate(const Component& c, Work& w, bool lock, textio::HistoryFile& story, int passes)
{
    const field& erec = res(c, resloc::rec);
    const field& en = res(c, resloc::n);
    const field& ew = res(c, resloc::w);
    const bool locks = lock && c.locks;
    const double eps = init::eps_rec;
    // The arm locks turn kernels 1 and 2 onto the resonance of the arm fields
    // the pass started from; the recycling lock turns kernel 3 (crossed out
    // and back) by half the phase of the returned field against the recycled
    // field it went round from. Each reads its own loop's round trip, so a
    // step takes out the error it reads and does not overshoot.
    double phn = 0, phw = 0, phrec = 0;
    std::vector<Lock> table;
    if (locks) {
        table = {{Lock::arm, 1, &phn, &w.enold, nullptr, 0, "north arm lock"},
                 {Lock::arm, 2, &phw, &w.ewold, nullptr, 0, "west arm lock"},
                 {Lock::phase, 3, &phrec, &w.erecret, &w.erecold, 0, "recycling cavity lock"}};
    }
    LockSchedule schedule(recycled_lock_times, std::move(table));
    Outcome o;
    int it = 0;
    for (it = 0; it <= passes; ++it) {
        pass(c, w);
        o.errrec = relerr(w.erecold, erec, hilbert::power(w.erecold));
        o.errn = relerr(w.enold, en, hilbert::power(w.enold));
        o.errw = relerr(w.ewold, ew, hilbert::power(w.ewold));
        numguard::pass_error("single recycling mirror", c.words, it, "recycled field", o.errrec, erec);
        numguard::pass_error("single recycling mirror", c.words, it, "north arm field", o.errn, en,
                             numguard::Role::carried);
        numguard::pass_error("single recycling mirror", c.words, it, "west arm field", o.errw, ew,
                             numguard::Role::carried);
        // The locks read the fields the pass started from and what they
        // became in one round trip; they are frozen once a lock step finds
        // every lock within its tolerance on fields that meet the stop test.
        if (locks && schedule.step_due(it)) {
            schedule.step(it);
            schedule.freeze_when_settled(o.errrec < eps);
        }
        if (it % 100 == 0) story.line((textio::Rec() << it << o.errn << o.errw << o.errrec).str());
        copy_samples(erec, w.erecold);
        copy_samples(en, w.enold);
        copy_samples(ew, w.ewold);
        // A NaN error (a field without power) never meets the test; a locked
        // run ends only with its locks frozen.
        if (o.errrec < eps && (!locks || schedule.frozen())) {
            o.converged = true;
            break;
        }
    }
    o.it = it;
    if (!o.converged && locks && !schedule.frozen()) {
        o.locks_settled = false;
        schedule.say_unsettled();
    }
    return o;
}

void verdict(const Component& c, const Outcome& o, textio::HistoryFile& story)
{
    if (!o.converged) {
        story.flush();
        textio::fatal((textio::Rec() << c.stop).str());
    }
    textio::say((textio::Rec() << c.count_label << o.it).str());
    textio::say((textio::Rec() << "convergence errors=" << o.errn << o.errw << o.errrec).str());
}

// --- figures after convergence --------------------------------------------------------

void figures(const Component& c, Work& w, const field& ein)
{
    using hilbert::power;
    const int k = c.comp;

    // Toward the laser: the returning field through the recycling mirror, plus
    // the input beam reflected on its outer face.
    diffract(3, res(c, resloc::ref), w.s3);
    mul_into(w.trecflip, w.s3, w.tmp);
    flipmul(recyc.rmapa, ein, res(c, resloc::rrec), &w.tmp);

    // One arm: a = D(E) at the end mirror, b = D(hflip(end.rmapa a)) back at
    // the input mirror, RT = hflip(input.rmapc b) the round trip of E.
    struct Arm {
        int kern, ntr, e;
        const mirrors::mirtype &itm, &etm;
        double ri, re;
        int lrd, crd, sce, sci, dce, dci;
        const char *ename, *iname;
    };
    const Arm arms[] = {
        {1, resloc::ntr, resloc::n, m11, m12, mirrors::r11c, mirrors::r12, armfam::lnrd, armfam::cnrd, armfam::scne,
         armfam::scni, armfam::defcoupne, armfam::defcoupni, "NE", "NI"},
        {2, resloc::wtr, resloc::w, m21, m22, mirrors::r21c, mirrors::r22, armfam::lwrd, armfam::cwrd, armfam::scwe,
         armfam::scwi, armfam::defcoupwe, armfam::defcoupwi, "WE", "WI"},
    };
    for (const Arm& arm : arms) {
        const field& e = res(c, arm.e);
        diffract(arm.kern, e, w.a);
        mul_into(arm.etm.tmap, w.a, res(c, arm.ntr));
        flipmul(arm.etm.rmapa, w.a, w.d4);
        diffract(arm.kern, w.d4, w.b);
        flipmul(arm.itm.rmapc, w.b, w.r);
        const double prt = power(w.r);
        armfig[arm.lrd][k] = 1.0 - prt / (power(e) * (arm.ri * arm.ri) * (arm.re * arm.re));
        armfig[arm.sce][k] = 1.0 - power(w.d4) / (power(w.a) * (arm.re * arm.re));
        armfig[arm.sci][k] = 1.0 - prt / (power(w.b) * (arm.ri * arm.ri));
        armfig[arm.crd][k] = hilbert::coupl(w.r, e);
        armfig[arm.dce][k] = utilities::defcoup(w.a, arm.ename);
        armfig[arm.dci][k] = utilities::defcoup(w.b, arm.iname);
    }
}

void analyse(const Component& c, Work& w, const field& ein, bool ends)
{
    figures(c, w, ein);
    report(c, ein);
    tem00(c);
    field_analysis(c, w, ends);
}

// --- the model --------------------------------------------------------------------------

void pemlolock(field& ein, const std::string& mode)
{
    // Every kernel of the layout must be built before anything is allocated.
    for (int k = 1; k <= 5; ++k) kernel(k);
    const bool lock = textio::is_lock(mode);

    allocate_fields();
    Work w;
    w.alloc();

    // Carrier.
    const Component& car = carrier();
    start(car, w, ein);
    textio::HistoryFile storyc(init::get_tmp_filename(car.story));
    verdict(car, iterate(car, w, lock, storyc), storyc);
    // Sidebands without power carry no light: the report ends with the carrier's block.
    analyse(car, w, ein, init::pbl == 0.0);

    // Sidebands without power carry no light: they are not iterated and
    // their fields stay zero.
    if (init::pbl == 0.0) {
        storyc.close();
        return;
    }

    // Sideband input of power pbl, and the carrier-end kernels kept.
    const double sp0 = std::sqrt(init::p0), spbl = std::sqrt(init::pbl);
    each_sample(ein.size(), [&](std::size_t q) { ein[q] = (ein[q] / sp0) * spbl; });
    for (int k = 1; k <= 5; ++k) w.propsav[static_cast<std::size_t>(k - 1)] = kernel(k);
    auto restore = [&] {
        for (int k = 1; k <= 5; ++k) kernel(k) = w.propsav[static_cast<std::size_t>(k - 1)];
    };

    // Sideband runs: each from the carrier-end kernels (start() turns them by
    // the sideband's propagation phase), without locks.
    auto sideband = [&](const Component& c, textio::HistoryFile& story) {
        restore();
        start(c, w, ein);
        verdict(c, iterate(c, w, false, story), story);
        analyse(c, w, ein, &c == &upper_sideband());
    };
    textio::HistoryFile storyl(init::get_tmp_filename(lower_sideband().story));
    sideband(lower_sideband(), storyl);
    textio::HistoryFile storyu(init::get_tmp_filename(upper_sideband().story));
    sideband(upper_sideband(), storyu);

    restore();
    storyc.close();
    storyl.close();
    storyu.close();
}

}  // namespace pemlo
