// The full detector with audio sidebands: the joint passes of carrier and
// sidebands, their errors, history and stop test, the shot-noise strain and
// the final pass.
#include <array>
#include <cmath>

#include "mirrors/mirrors.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "propagation/sideband_sweeps.hpp"
#include "sidebands/pemlop_as.hpp"
#include "beams/init.hpp"
#include "beams/numguard.hpp"

namespace operators::asdetector {

// The model is written in the propagation's own vocabulary: its result fields,
// kernels and full-detector stages.
using namespace propag;

using operators::asfield;
using operators::casref;

namespace {

// The map of a face of a folded path among the maps of the joint passes.
Mp joint_map(propag::Face f)
{
    switch (f) {
    case propag::Face::pr2: return prm2_rmapa;
    case propag::Face::pr3: return prm3_rmapc;
    case propag::Face::sr2: return srm2_rmapa;
    case propag::Face::sr3: return srm3_rmapc;
    }
    return prm2_rmapa;
}

// Sample-wise products and sums and mirror images into new
// fields (the final pass, once per run).
asfield P(casref a, casref b)
{
    asfield r = operators::newasfield();
    operators::mul(a, b, r);
    return r;
}
asfield S(casref a, casref b)
{
    asfield r = operators::newasfield();
    operators::add(a, b, r);
    return r;
}
asfield F(casref a) { return operators::hflip_as(a); }

// dx dy sum conj(a) b and dx dy sum |a|^2 from their sums taken sample by
// sample, in the order of hilbert::hprod and hilbert::power.
struct Hsum {
    double re = 0, im = 0;
    cplx value() const { return {re * init::dx * init::dy, im * init::dx * init::dy}; }
};
struct Psum {
    double s = 0;
    double value() const { return s * init::dx * init::dy; }
};

// Shot-noise strain from the signal N of the sidebands against the carrier
// and the carrier power P1.
double strain_of(cplx num, double p1)
{
    const double a = std::sqrt(two_hc / (init::p0 * init::lambda));
    const double b = std::sqrt(p1 / init::p0);
    const double c = std::abs(num) / init::p0;
    return a * (b / c);
}

// Complex amplitude of the reference mode in the output of the mode cleaner.
// The cleaner is a linear filter: of a field e it passes the projection onto
// its mode, (<ref, e> / P(ref)) ref, carrier and sidebands each with its own
// complex amplitude, so their relative phases in the mode are kept. From
// h = <e, ref> = dx dy sum conj(e) ref the coefficient is conj(h) / P(ref);
// the power passed, |h|^2 / P(ref), is the coupling of e to the mode times
// P(e). The reference need not have unit power (behind SR1 it carries SR1's
// reflection map).
cplx omc_coefficient(cplx h, double pref) { return {h.real() / pref, -h.imag() / pref}; }

}  // namespace

cplx strain_numerator(casref e) { return operators::hprod_as(e, 1, e, 2) + operators::hprod_as(e, 3, e, 1); }

double snr(casref e)
{
    return (std::abs(strain_numerator(e)) / init::p0) / std::sqrt(operators::power_as(1, e) / init::p0);
}

double strain(casref e) { return strain_of(strain_numerator(e), operators::power_as(1, e)); }

void omc_output(casref edf, casref ref, operators::asref out)
{
    for (int k = 1; k <= operators::ncomp; ++k) {
        const cplx a = omc_coefficient(operators::hprod_as(edf, k, ref, k), operators::power_as(k, ref));
        const field& r = ref.comp(k);
        field& o = out.comp(k);
        each_sample(o.size(), [&](std::size_t q) { o[q] = a * r[q]; });
    }
}

Model::JointWork::JointWork()
{
    // Made with the model, before its constructor's body: a stop is looked
    // for between these fields as between the others of its start.
    for (operators::asfield* f : {&a, &b, &bsn, &bsw}) {
        numguard::pass_start("Main&ASB");
        *f = operators::newasfield();
    }
    numguard::pass_start("Main&ASB");
    ow.spectrum = hilbert::newfield();
}

void Model::cover_map_copies()
{
    fulldet::Maps& ap = fdmaps_;
    const auto M = [this](Mp m) -> const field& { return maps_[static_cast<std::size_t>(m)]; };
    const auto FM = [this](Fm m) -> const field& { return flips_[static_cast<std::size_t>(m)]; };
    ap.pr1.cover(M(prm1_rmapc));
    ap.pr2.cover(M(prm2_rmapa));
    ap.pr3.cover(M(prm3_rmapc));
    ap.sr1.cover(FM(f_srm1_tmap));
    ap.sr1.cover(M(srm1_rmapc));
    ap.sr2.cover(M(srm2_rmapa));
    ap.sr3.cover(M(srm3_rmapc));
    for (const Mp m : {split_rmapa, split_rmapc, split_tmapn, split_tmapw}) ap.bs.cover(M(m));
    for (const Fm m : {f_split_tmapn, f_split_tmapw}) ap.bs.cover(FM(m));
    for (const Mp m : {m11_rmapc, m11_rmapa, m11_tmap}) ap.itmn.cover(M(m));
    for (const Mp m : {m21_rmapc, m21_rmapa, m21_tmap}) ap.itmw.cover(M(m));
    ap.etmn.cover(M(m12_rmapa));
    ap.etmw.cover(M(m22_rmapa));
}

// x carried along a folded path into out: the propagations into s1, s2
// and out in turn (out may be s1), each reflection made in place in the
// field the propagation before it has just written, over the face's
// aperture.
void Model::fold(const propag::FoldedPath& path, propag::Way way, casref x, operators::asref out,
                 operators::asref s1, operators::asref s2)
{
    const propag::FaceApertures faces = fdmaps_.faces();
    const std::size_t n = path.size();
    operators::asref to = s1;
    casref from = x;
    for (std::size_t i = 0; i < n; ++i) {
        const propag::Leg& leg = path[way == propag::Way::to_splitter ? i : n - 1 - i];
        if (leg.kind == propag::Leg::face) {
            operators::flipmul(map(joint_map(leg.f)), to, faces.of(leg.f));
            continue;
        }
        to = i + 1 == n ? out : (i % 4 == 0 ? s1 : s2);
        operators::ope(leg.p, from, to, jw_.ow);
        from = to;
    }
}

void Model::joint_pass()
{
    using operators::flipmul;
    const auto M = [this](Mp m) { return map(m); };
    const auto FM = [this](Fm m) { return flipped(m); };
    // Propagation along path i into an existing field (result and argument
    // distinct): no field is allocated in a pass.
    const auto O = [this](int i, casref e, operators::asref r) { operators::ope(i, e, r, jw_.ow); };
    operators::asfield &a = jw_.a, &b = jw_.b;
    const bool sr = !(mirrors::td1 == 1.0);
    // The rows outside each mirror's aperture (found from the same maps at
    // the set-up), which the sweeps read as zeros.
    const fulldet::Maps& ap = fdmaps_;

    // Each reflection on a coated face is the product with the face's map
    // followed by the mirror image x -> -x, both in one sweep (flipmul); a
    // transmission applied mirrored uses the map flipped at the set-up, or
    // the mirror image of the map where the sweep also applies it as it is. A
    // reflection between two propagations is made in place, in the field the
    // first propagation has just left in the cache, which the second reads.

    // Forward: PR1 to the beam splitter, the signal-recycling side, the input
    // mirrors.
    fold(propag::power_recycling, propag::Way::to_splitter, as(rec), as(bs_pr), a, b);
    if (!sr) {
        operators::mul_flipmul(M(split_tmapn), M(split_rmapc), as(bs_pr), a, b, nullptr, &ap.bs);
        O(4, a, as(tr1));
        O(5, b, as(tr2));
    } else {
        fold(propag::signal_recycling, propag::Way::to_splitter, as(srec), as(bs_sr), a, b);
        // Toward the north arm: straight through from PR3 plus the mirrored
        // reflection from SR3; toward the west arm: through from SR3
        // (mirrored transmission map) plus the mirrored reflection from PR3.
        operators::flipmul_cross(M(split_rmapa), as(bs_sr), M(split_tmapn), as(bs_pr), a, M(split_rmapc),
                                 FM(f_split_tmapw), b, &ap.bs);
        O(4, a, as(tr1));
        O(5, b, as(tr2));
    }
    // Each arm in turn: one plain round trip of its stored field (both legs
    // convert carrier into the sidebands), then its input mirror crossed
    // both ways in one sweep: the new arm field (transmission of the
    // arriving field plus the mirrored reflection of the round trip) and the
    // field the arm reflects (the round trip through the mirrored
    // transmission map plus the mirrored reflection of the arriving field),
    // carried back to the beam splitter. The new arm field replaces the
    // stored one in the same sweep, which measures its change; the reflected
    // field is formed in a work field, which the propagation to the beam
    // splitter reads from the cache, and kept in its working field past the
    // caches. Each arm's steps follow one another, so that each reads the
    // field the one before has just left in the cache.
    O(1, as(north), a);
    flipmul(M(m12_rmapa), a, &ap.etmn);
    O(1, a, b);
    const operators::asref nref_kept = as(nref), wref_kept = as(wref);
    const auto en = operators::flipmul_cross_change(M(m11_rmapc), b, M(m11_tmap), as(tr1), as(n_new),
                                                    M(m11_rmapa), a, as(north), &nref_kept, &ap.itmn);
    O(4, a, jw_.bsn);
    O(2, as(west), a);
    flipmul(M(m22_rmapa), a, &ap.etmw);
    O(2, a, b);
    const auto ew = operators::flipmul_cross_change(M(m21_rmapc), b, M(m21_tmap), as(tr2), as(w_new),
                                                    M(m21_rmapa), a, as(west), &wref_kept, &ap.itmw);
    O(5, a, jw_.bsw);
    // Back at the beam splitter: the terms toward the dark port and toward
    // PR3, each pair recombined in the same sweep (the dark-port difference
    // straight into the dark port without signal recycling).
    operators::split_returns(M(split_rmapa), M(split_tmapw), FM(f_split_tmapn), M(split_rmapc), jw_.bsn, jw_.bsw,
                             as(dfn), as(dfw), as(retn), as(retw), sr ? operators::asref(a) : as(df),
                             as(toward_pr3), &ap.bs);

    // Return: the dark port (through the signal-recycling cavity when there
    // is one) and the recycled field.
    if (sr) {
        fold(propag::signal_recycling, propag::Way::from_splitter, a, as(Wf::sr1), b, a);
        // SR1 transmits the dark port and reflects the new signal-recycling
        // field, which the next pass starts from.
        const operators::asref srec_next = as(srec);
        operators::mul_flipmul(FM(f_srm1_tmap), M(srm1_rmapc), as(Wf::sr1), as(df), as(srec_new), &srec_next,
                               &ap.sr1);
    } else {
        operators::assign(as(srec_new), as(srec));
    }
    fold(propag::power_recycling, propag::Way::from_splitter, as(toward_pr3), a, a, b);
    const auto erec =
        operators::flipmul_sum_change(M(prm1_rmapc), a, as(returned), as(e0tr), as(rec_new), as(rec), &ap.pr1);

    joint_update(erec, en, ew);
    if (!(init::nug == 0)) joint_strains();
    if (it % 100 == 0) joint_history();

    if (joint_stop()) {
        end_ = End::converged;
        return;
    }
    if (!(init::nug == 0) && it == last_pass) {
        // The two errors of the stop test (joint_stop) against their
        // thresholds, each in its own block; a block whose error met its
        // threshold says nothing (the other's did not).
        const propag::StopError carrier{"carrier recycling error", car.recerr, carrier_fraction * init::eps_rec};
        const propag::StopError sidebands{"X-arm sideband error", sberr[0], sideband_threshold};
        if (carrier.missed()) carrier_stop.stop(it, {carrier});
        if (sidebands.missed()) sideband_stop.stop(it, {sidebands});
        textio::say((textio::Rec() << "No convergence for the ASBs. CAR Recycling Error=" << car.recerr
                                   << "ASB X Arm Error=" << sberr[0] << "ASB Y Arm Error=" << sberr[1])
                        .str());
        textio::say("");
        end_ = End::joint_limit;
    } else if (init::nug == 0 && it == carrier_pass_limit) {
        carrier_stop.stop(it, {{"carrier recycling error", car.recerr, init::eps_rec}});
        textio::say((textio::Rec() << "No convergence for the CAR. Recycling Error=" << car.recerr
                                   << "X Arm Error=" << car.errn << "Y Arm Error=" << car.errw)
                        .str());
        textio::say("");
        end_ = End::joint_limit;
    }
}

void Model::joint_update(const Change& erec, const Change& en, const Change& ew)
{
    // The errors compare the new fields with those the pass started from,
    // which the sweeps forming them have replaced.
    car.starts_replaced();
    car.recerr = erec[0];
    car.errn = en[0];
    car.errw = ew[0];
    if (init::nug == 0) return;
    sberr = {en[1], ew[1], en[2], ew[2]};
}

void Model::joint_strains()
{
    // One sweep over the dark port for its signal N = <e1,e2> + <e3,e1>, the
    // component powers and the projections onto the reference mode; one
    // over the output of the mode cleaner as it is formed, for its signal
    // and carrier power.
    constexpr int nc = operators::ncomp;
    const casref e = as(df);
    const cplx* ec[nc];
    const cplx* r[nc];
    for (int k = 0; k < nc; ++k) {
        ec[k] = e.comp(k + 1).data();
        r[k] = omcref_.c[omcref_shared_ ? 0 : static_cast<std::size_t>(k)].data();
    }
    const std::size_t n = e.comp(1).size();
    double d[13];
    dark_port_sums(n, ec, r, d);
    const Hsum h12{d[0], d[1]}, h31{d[2], d[3]};
    const Hsum hr[nc] = {{d[4], d[5]}, {d[6], d[7]}, {d[8], d[9]}};
    const Psum pe[nc] = {{d[10]}, {d[11]}, {d[12]}};
    strain1 = strain_of(h12.value() + h31.value(), pe[0].value());

    // The output mode cleaner keeps of each component its projection onto
    // the reference mode: the mode's shape with the component's complex
    // amplitude in it.
    cplx a[nc];
    cplx* o[nc];
    for (int k = 0; k < nc; ++k) {
        a[k] = omc_coefficient(hr[k].value(), omcref_power_[static_cast<std::size_t>(k)]);
        o[k] = omcout_.c[static_cast<std::size_t>(k)].data();
    }
    double b[5];
    projection_sums(n, a, r, o, b);
    const Hsum g12{b[0], b[1]}, g31{b[2], b[3]};
    const Psum g1{b[4]};
    strain2 = strain_of(g12.value() + g31.value(), g1.value());
}

void Model::joint_history()
{
    using operators::power_as;
    const double prec = power_as(1, as(Wf::rec_new)) / pein_;
    const double pn = power_as(1, as(Wf::n_new)) / power_as(1, as(Wf::tr1));
    const double pw = power_as(1, as(Wf::w_new)) / power_as(1, as(Wf::tr2));
    hpow_->line((textio::Rec() << it << prec << pn << pw << power_as(1, as(Wf::df)) << strain1 << strain2).str());
    harg_->line((textio::Rec() << it << argrec << phn << phw << argdf).str());
    herr_->line((textio::Rec() << it << car.recerr << car.errn << car.errw << sberr[0] << sberr[2] << sberr[1]
                               << sberr[3])
                    .str());
    textio::Rec r;
    r << "Iteration=" << it << ", CAR Recycling Error=" << car.recerr;
    if (!(init::nug == 0)) r << ", ASB Arm Error=" << sberr[0];
    textio::say(r.str());
}

bool Model::joint_stop()
{
    if (init::nug == 0) return init::eps_rec > car.recerr;
    return carrier_fraction * init::eps_rec > car.recerr && sideband_threshold > sberr[0];
}

void Model::final_pass()
{
    using namespace mirrors;
    const auto M = [this](Mp m) -> casref { return map(m); };
    // Carrier only: the sideband components of these three fields are never read.
    field& ntr = car.res(resloc::ntr);
    field& wtr = car.res(resloc::wtr);
    field& rrec = car.res(resloc::rrec);
    ntr = propag::diffract(1, car.en);
    each_sample(ntr.size(), [&](std::size_t q) { ntr[q] *= m12.tmap[q]; });
    wtr = propag::diffract(2, car.ew);
    each_sample(wtr.size(), [&](std::size_t q) { wtr[q] *= m22.tmap[q]; });
    // Back through PR3 and PR2 to PR1, in the joint pass's scratch field.
    fold(propag::power_recycling, propag::Way::from_splitter, as(toward_pr3), jw_.a, jw_.a, jw_.b);
    const asfield out = S(P(F(M(prm1_tmap)), jw_.a), F(P(M(prm1_rmapa), input_)));
    rrec = out.comp(1);
    // The other ten result fields are the carrier components of the working
    // fields themselves (edfc, erefc, etr1c, etr2c, enc, enrefc, ewc, ewrefc,
    // erecc, esrecc), as the last pass left them.
}

}  // namespace operators::asdetector
