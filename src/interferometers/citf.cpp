// The central interferometer.
//
// The input beam enters through PR1; the recycled field goes PR1 -> PR2
// (kernel 6) -> PR3 (kernel 7) -> beam splitter (kernel 3). The splitter
// transmits it to the north input mirror (kernel 4) and reflects it on its
// coated face to the west input mirror (kernel 5); each input mirror reflects
// it through its substrate back to the splitter. There the two returns split
// toward PR3 (back to PR1, closing the recycling cavity) and toward the dark
// port, where the signal-recycling cavity SR3 (kernel 10) -> SR2 (9) -> SR1
// (8) sends part of the light back to the splitter. One pass carries the
// recycled field and the signal-recycling field once round; the new recycled
// field is the returned one plus the injected beam (plain fixed point).
//
// In mode "lock" the model locks while it iterates, on the schedule of the
// other recycled models: every fourth pass the dark-fringe lock turns the
// Michelson difference (half on kernel 5, half the other way on kernel 4, so
// that the common length seen by both recycling cavities stays as set) until
// the west return of the recycled light at the dark port is in phase with the
// north one, and the recycling lock turns kernel 6 until the returned field is
// in phase with the recycled field it went round from. At the fixed point
// that is the phase of the returned field against the injection, so the
// injected mode is resonant whatever part of the input the cavity's mode does
// not hold (a mismatched beam). The locks freeze once a lock step finds both
// within their tolerances while the recycled field meets its stop threshold;
// the run cannot end before. A lock read once on the injected beam carried
// round, before the build-up, would put the mean round-trip phase of every
// mode it holds on resonance instead: off resonance for the cavity's mode as
// soon as part of the input sits in Gouy-shifted modes.
#include "interferometers/citf.hpp"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/lockschedule.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/fieldfiles.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/numguard.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

// Fields of one run, allocated once before the passes.
struct Work {
    field e0tr;                 // injection through PR1
    field erecold, esrecold;    // recycled and signal-recycling fields a pass starts from
    field etr1, etr2;           // fields arriving at the north and west input mirrors
    field edfn, edfw;           // north and west returns sent toward the dark port
    field dfn_rec, dfw_rec;     // their parts from the recycled light alone (lock passes)
    field erefn, erefw, eref;   // returns sent toward PR3, and their sum
    field eback;                // eref carried back to PR1 (before its reflection there)
    field eret, erec, esrec, edf;
    field egsn, egsw, egpw, egpn, egwp, egnp, egns, egws;  // anti-reflective-face terms
    field ebs, esbs, enbs, ewbs, esr1;  // beams at the splitter and at SR1
    field eoutX, eoutY, eRrec;
    field s1, s2, s3;           // scratch
    field tnflip, sr1flip;      // hflip(split.tmapn), hflip(srm1.tmap)
    void alloc()
    {
        for (field* f : {&e0tr, &erecold, &esrecold, &etr1, &etr2, &edfn, &edfw, &dfn_rec, &dfw_rec, &erefn,
                         &erefw, &eref, &eback, &eret, &erec, &esrec, &edf, &egsn, &egsw, &egpw, &egpn, &egwp,
                         &egnp, &egns, &egws, &ebs, &esbs, &enbs, &ewbs, &esr1, &eoutX, &eoutY, &eRrec, &s1, &s2,
                         &s3}) {
            numguard::pass_start("CITF");
            *f = hilbert::newfield();
        }
        numguard::pass_start("CITF");
        tnflip = hilbert::hflip(mirrors::split.tmapn);
        sr1flip = hilbert::hflip(mirrors::srm1.tmap);
    }
};

// x carried along a folded path, out receiving the result.
void fold(const FoldedPath& path, Way way, const field& x, field& out, Work& w)
{
    walk(path, way, x, out, w.s1, w.s2);
}

// The recycled field arriving at the splitter from PR3.
void beam_from_pr(const field& erecold, Work& w)
{
    fold(power_recycling, Way::to_splitter, erecold, w.ebs, w);
}

// The signal-recycling field arriving at the splitter from SR3.
void beam_from_sr(const field& esrecold, Work& w)
{
    fold(signal_recycling, Way::to_splitter, esrecold, w.esbs, w);
}

// The dark-port output of the splitter d = edfn - edfw carried to SR1
// (esr1), and the signal-recycling field reflected there (esrec).
void to_sr1(const field& d, Work& w)
{
    fold(signal_recycling, Way::from_splitter, d, w.esr1, w);
    flipmul(mirrors::srm1.rmapc, w.esr1, w.esrec);
}

// out = hflip(x) sample by sample (out is not x).
void flip_into(const field& x, field& out)
{
    const int nx = init::ndimx, ny = init::ndimy;
    for (int j = 1; j <= ny; ++j) {
        out[hilbert::idx(1, j)] = x[hilbert::idx(1, j)];
        for (int i = 2; i <= nx; ++i) out[hilbert::idx(i, j)] = x[hilbert::idx(nx + 2 - i, j)];
    }
}

// The recycled light alone, the beam ebs arriving from PR3, carried to the
// two input mirrors and back to the splitter (enbs, ewbs), and from there to
// its dark-port side: north reflected through the splitter's anti-reflective
// side (dn), west transmitted (dw), without the factors and beams of the
// anti-reflective face.
void recycled_light_at_dark_port(Work& w, field& dn, field& dw)
{
    using mirrors::split;
    mul_into(split.tmapn, w.ebs, w.s3);
    diffract(4, w.s3, w.s1);
    flipmul(mirrors::m11.rmapa, w.s1, w.s2);
    diffract(4, w.s2, w.enbs);
    flipmul(split.rmapa, w.enbs, dn);

    flipmul(split.rmapc, w.ebs, w.s3);
    diffract(5, w.s3, w.s1);
    flipmul(mirrors::m21.rmapa, w.s1, w.s2);
    diffract(5, w.s2, w.ewbs);
    each_sample(dw.size(), [&](std::size_t q) { dw[q] = split.tmapw[q] * w.ewbs[q]; });
}

// Straight first pass from erecold, without anti-reflective-face terms and
// without a signal-recycling input: the signal-recycling field the first loop
// pass starts from (esrecold), the two returns toward the dark port (edfn,
// edfw) and, for a locked run (`to_pr1`), the returned field eret.
void first_pass(Work& w, bool to_pr1)
{
    using mirrors::split;
    const std::size_t n = w.e0tr.size();
    beam_from_pr(w.erecold, w);
    recycled_light_at_dark_port(w, w.edfn, w.edfw);
    each_sample(n, [&](std::size_t q) { w.s3[q] = w.edfn[q] - w.edfw[q]; });
    to_sr1(w.s3, w);
    copy_samples(w.esrec, w.esrecold);
    if (!to_pr1) return;
    flipmul(split.rmapc, w.ewbs, w.erefw);
    each_sample(n, [&](std::size_t q) { w.eref[q] = w.tnflip[q] * w.enbs[q] - w.erefw[q]; });
    fold(power_recycling, Way::from_splitter, w.eref, w.eback, w);
    flipmul(mirrors::prm1.rmapc, w.eback, w.eret);
}

// One loop pass from erecold and esrecold: every field of the pass, recycling
// error left to the caller. Each beam at the splitter is formed once.
void pass(Work& w, const GhostBeams* ghost)
{
    using mirrors::split;
    const std::size_t n = w.e0tr.size();
    const double tsar = mirrors::tsar, tsar2 = tsar * tsar;
    beam_from_pr(w.erecold, w);
    beam_from_sr(w.esrecold, w);
    if (ghost) ghost->first_group(w.ebs, w.esbs, w.egsn, w.egsw, w.egpw, w.egpn);

    // To the north input mirror: transmitted from PR3, reflected through the
    // anti-reflective side from SR3.
    flipmul(split.rmapa, w.esbs, w.s1);
    if (ghost) {
        each_sample(n, [&](std::size_t q) {
            w.s2[q] = tsar * split.tmapn[q] * w.ebs[q] + tsar2 * w.s1[q] + w.egsn[q] - w.egpn[q];
        });
    } else {
        each_sample(n, [&](std::size_t q) { w.s2[q] = tsar * split.tmapn[q] * w.ebs[q] + tsar2 * w.s1[q]; });
    }
    diffract(4, w.s2, w.etr1);

    // To the west input mirror: reflected on the coated face from PR3,
    // transmitted from SR3 through the map tmapw as it stands.
    flipmul(split.rmapc, w.ebs, w.s1);
    if (ghost) {
        flip_into(w.egpw, w.s3);
        each_sample(n, [&](std::size_t q) {
            w.s2[q] = (w.s1[q] + w.s3[q]) + tsar * split.tmapw[q] * w.esbs[q] - w.egsw[q];
        });
    } else {
        each_sample(n, [&](std::size_t q) { w.s2[q] = w.s1[q] + tsar * split.tmapw[q] * w.esbs[q]; });
    }
    diffract(5, w.s2, w.etr2);

    // Back from the input mirrors, reflected through their substrates.
    flipmul(mirrors::m11.rmapa, w.etr1, w.s1);
    diffract(4, w.s1, w.enbs);
    flipmul(mirrors::m21.rmapa, w.etr2, w.s1);
    diffract(5, w.s1, w.ewbs);
    if (ghost) ghost->second_group(w.enbs, w.ewbs, w.egwp, w.egnp, w.egns, w.egws);

    // Split toward the dark port (north reflected through the anti-reflective
    // side, west transmitted) and toward PR3 (north transmitted, west
    // reflected on the coated face). The dark-port difference edfn - edfw is
    // itself the dark-port field unless SR1 transmits everything (then the
    // field behind SR1 is; see below).
    const bool behind_sr1 = mirrors::td1 == 1.0;
    field& dark = behind_sr1 ? w.s3 : w.edf;
    flipmul(split.rmapa, w.enbs, w.s1);
    if (ghost) {
        add_into(w.egwp, w.ewbs, w.s2);
        flipmul(split.rmapc, w.s2, w.erefw);
        flip_into(w.egns, w.s2);
        each_sample(n, [&](std::size_t q) {
            w.edfn[q] = tsar2 * w.s1[q] + w.s2[q];
            w.edfw[q] = tsar * split.tmapw[q] * (w.ewbs[q] - w.egws[q]);
            w.erefn[q] = tsar * w.tnflip[q] * (w.enbs[q] - w.egnp[q]);
            w.eref[q] = w.erefn[q] - w.erefw[q];
            dark[q] = w.edfn[q] - w.edfw[q];
        });
    } else {
        flipmul(split.rmapc, w.ewbs, w.erefw);
        each_sample(n, [&](std::size_t q) {
            w.edfn[q] = tsar2 * w.s1[q];
            w.edfw[q] = tsar * split.tmapw[q] * w.ewbs[q];
            w.erefn[q] = tsar * w.tnflip[q] * w.enbs[q];
            w.eref[q] = w.erefn[q] - w.erefw[q];
            dark[q] = w.edfn[q] - w.edfw[q];
        });
    }

    // The signal-recycling field is formed in every pass; with SR1
    // transmitting everything (no signal recycling) the dark port is taken
    // behind SR1.
    to_sr1(dark, w);
    if (behind_sr1) mul_into(w.sr1flip, w.esr1, w.edf);

    // Back to PR1, reflected there and added to the injection: the new
    // recycled field (the returned field eret alone is formed when needed).
    fold(power_recycling, Way::from_splitter, w.eref, w.eback, w);
    flipmul(mirrors::prm1.rmapc, w.eback, w.erec, &w.e0tr);
}

// Fields transmitted by the input mirrors and reflected toward the laser, from
// the beams of the last pass (formed from erecold and esrecold, which the last
// pass does not replace). The light an input mirror transmits is its
// transmission map times the field arriving at it: the signal-recycling beam
// and the anti-reflective-face terms enter with the signs they have in etr1 and
// etr2, so the transmitted fields are those of the fields the pass sent to the
// input mirrors.
void final_fields(Work& w, const field& ein)
{
    const std::size_t n = w.e0tr.size();
    each_sample(n, [&](std::size_t q) {
        w.eoutY[q] = mirrors::m21.tmap[q] * w.etr2[q];
        w.eoutX[q] = mirrors::m11.tmap[q] * w.etr1[q];
    });

    // Reflection of the input beam on PR1's substrate side plus the field
    // returned through PR3, PR2 and out through PR1 (eback of the last pass,
    // like every field reported: a lock step of that pass turns the kernels
    // only after it).
    const field pflip = hilbert::hflip(mirrors::prm1.tmap);
    flipmul(mirrors::prm1.rmapa, ein, w.eRrec);
    each_sample(n, [&](std::size_t q) { w.eRrec[q] = w.eRrec[q] + pflip[q] * w.eback[q]; });
}

}  // namespace

void citf(const field& ein, const std::string& lock, double& x, field& erecout, field& edfout, int last_pass)
{
    for (int k = 3; k <= 10; ++k) kernel(k);  // every kernel of the paths is built
    const bool locked = textio::is_lock(lock);
    Work w;
    w.alloc();
    x = 0;
    erecout = hilbert::newfield();
    edfout = hilbert::newfield();
    double recerr = 0;

    // The anti-reflective-face beams of the splitter plate run only when that
    // face reflects (a not-a-number reflectivity counts as reflecting).
    const SubstrateGeometry geom = substrate_geometry();
    std::unique_ptr<GhostBeams> ghost;
    if (mirrors::rsar != 0.0) ghost = std::make_unique<GhostBeams>(geom);

    textio::HistoryFile story(init::get_tmp_filename("story"));
    const std::size_t n = w.e0tr.size();
    each_sample(n, [&](std::size_t q) {
        w.e0tr[q] = mirrors::prm1.tmap[q] * ein[q];
        w.erecold[q] = (mirrors::surt * mirrors::prm1.tmap[q]) * ein[q];
    });

    numguard::pass_start("CITF");
    first_pass(w, locked);

    // The locks of mode "lock", read on lock passes: the dark fringe on the
    // west return of the recycled light against the north one at the dark
    // port, the recycling cavity on the returned field eret against the
    // recycled field the pass started from. The dark-fringe signal leaves out
    // the light that comes back from the signal-recycling cavity: that light
    // answers the Michelson difference itself, and reading it with the
    // recycled light would put the lock beside the darkest port (by 5e-6 rad
    // in examples/citf, 6 % more dark-port power). A lock whose two fields
    // do not both carry light on the first pass has no phase to read (a
    // splitter that sends nothing to one arm: no dark fringe) and is left out.
    double argdf = 0, phrec = 0;
    std::vector<Lock> lock_table;
    if (locked && hilbert::power(w.edfn) > 0 && hilbert::power(w.edfw) > 0)
        lock_table.push_back({Lock::differential, 5, &argdf, &w.dfw_rec, &w.dfn_rec, 4, "dark-fringe lock"});
    if (locked && hilbert::power(w.eret) > 0)
        lock_table.push_back({Lock::phase, 6, &phrec, &w.eret, &w.erecold, 0, "recycling cavity lock"});
    LockSchedule locks(recycled_lock_times, std::move(lock_table));
    const bool locking = !locks.empty();
    PassLimit stop;  // the recycling error and the unsettled locks at the pass limit

    const double pin = hilbert::power(ein);
    double prec = hilbert::power(w.erecold);
    bool converged = false;
    int it = 0;
    for (;; ++it) {
        pass(w, ghost.get());
        recerr = relerr(w.erecold, w.erec, prec);
        numguard::pass_error("CITF", "carrier", it, "recycled field", recerr, w.erec);
        const double pnew = hilbert::power(w.erec);
        if (locking && locks.step_due(it)) {
            flipmul(mirrors::prm1.rmapc, w.eback, w.eret);
            recycled_light_at_dark_port(w, w.dfn_rec, w.dfw_rec);
            locks.step(it);
            locks.freeze_when_settled(recerr < init::eps_rec);
        }
        if (it % 100 == 0) {
            story.line((textio::Rec() << it << recerr << pnew / pin << hilbert::power(w.etr1)
                                      << hilbert::power(w.etr2))
                           .str());
            textio::say((textio::Rec() << "Iteration=" << it << ", CAR Recycling Error=" << recerr).str());
        }
        // The run ends with its locks frozen.
        const bool unsettled = locking && !locks.frozen();
        if (recerr < init::eps_rec && !unsettled) {
            converged = true;
            break;
        }
        if (it == last_pass) {
            textio::say((textio::Rec() << "No convergence. Error=" << recerr).str());
            stop.stop(it, {{"recycling error", recerr, init::eps_rec}}, &locks);
            textio::say("");
            break;
        }
        std::swap(w.erecold, w.erec);
        std::swap(w.esrecold, w.esrec);
        prec = pnew;
    }
    story.flush();
    if (converged && it <= last_pass - 1) {
        textio::say((textio::Rec() << "Signal locked" << it << "iterations").str());
        textio::say("");
    }

    final_fields(w, ein);
    flipmul(mirrors::prm1.rmapc, w.eback, w.eret);  // the returned field of the last pass
    erecout = w.erec;
    edfout = w.edf;

    using mirrors::rsc, mirrors::ts;
    const double rmich = ts * ts * mirrors::r11a + rsc * rsc * mirrors::r21a;
    // Round-trip loss beyond the mirrors' reflectivities: the round trip
    // PR1 -> PR2 -> PR3 -> splitter -> Michelson -> PR3 -> PR2 -> PR1 is
    // reflected once by PR1 and the Michelson but twice by PR2 and by PR3, so
    // each of these two enters the divisor twice (R2^2 R3^2 in power).
    const double r1 = mirrors::rprm1, r2 = mirrors::rprm2, r3 = mirrors::rprm3;
    const double rtl = 1 - hilbert::power(w.eret) / (hilbert::power(w.erecold) * (r1 * r1) * (r2 * r2) * (r2 * r2) *
                                                     (r3 * r3) * (r3 * r3) * (rmich * rmich));
    const double pdf = hilbert::power(w.edf), prc = hilbert::power(w.erec);
    const double cdef = (pdf + pdf) / prc;

    {
        // A run that stopped at its pass limit, and each lock that did not
        // settle within it, are said so after the leading record; a
        // converged run writes no such line.
        std::vector<textio::Row> rows{textio::text_row(" ")};
        for (const std::string& l : stop.lines()) rows.push_back(textio::text_row(l));
        rows.insert(rows.end(), {
            textio::value_row("Power of the beam transmitted by North input mirror  P(eoutX)=",
                              hilbert::power(w.eoutX), "W"),
            textio::value_row("Power of the beam transmitted by West input mirror  P(eoutY)=",
                              hilbert::power(w.eoutY), "W"),
            textio::value_row("Power of the beam reflected to the laser  P(eRrec)=", hilbert::power(w.eRrec), "W"),
            textio::value_row("Power of the beam reflected by Mich  P(eref)=", hilbert::power(w.eref), "W"),
            textio::value_row("P.Recycled beam power  P(erec)=", prc, "W"),
            textio::value_row("P.Recycling gain  P(erec)/P(ein)=", prc / pin),
            textio::value_row("S.Recycled beam power  P(esrec)=", hilbert::power(w.esrec), "W"),
            textio::value_row("Dark fringe power P(edf)=", pdf, "W"),
            textio::value_row("Contrast defect  2P(edf)/P(erec)=", cdef),
            // Superscript two in UTF-8 (the two bytes 0xC2 0xB2) in the results file.
            textio::value_row("Michelson reflectivity  ts\xC2\xB2*r11a+rs\xC2\xB2*r21a=", rmich),
            textio::value_row("Losses during a round trip (losses of the mirrors not included)=", rtl),
        });
        init::write_report(rows);
    }

    interpol::savebeamcmplx(w.erec, init::get_tmp_filename("erec"));
    interpol::savebeamcmplx(w.esrec, init::get_tmp_filename("esrec"));
    interpol::savebeamcmplx(w.edf, init::get_tmp_filename("edf"));
    interpol::savebeamcmplx(w.etr1, init::get_tmp_filename("etr1"));
    interpol::savebeamcmplx(w.etr2, init::get_tmp_filename("etr2"));
    interpol::savebeamcmplx(w.eRrec, init::get_tmp_filename("eRrec"));
}

}  // namespace propag
