// The full detector with audio sidebands: the joint passes of carrier and
// sidebands, their errors, history and stop test, the shot-noise strain and
// the final pass.
#include <cmath>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "sidebands/pemlop_as.hpp"
#include "toolkit/init.hpp"

namespace propag::asb {

using operators::asfield;
using operators::casref;

namespace {

// Sample-wise products and sums, mirror images and propagations into new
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
asfield O(int k, casref a) { return operators::ope(k, a); }

// Relative change of component k over a pass.
double relchange(int k, casref now, casref before)
{
    return operators::disth_as(k, now, before) / std::sqrt(operators::power_as(k, before));
}

}  // namespace

cplx strain_numerator(casref e) { return operators::hprod_as(e, 1, e, 2) + operators::hprod_as(e, 3, e, 1); }

double snr(casref e)
{
    return (std::abs(strain_numerator(e)) / init::p0) / std::sqrt(operators::power_as(1, e) / init::p0);
}

double strain(casref e)
{
    const double a = std::sqrt(two_hc / (init::p0 * init::lambda));
    const double b = std::sqrt(operators::power_as(1, e) / init::p0);
    const double c = std::abs(strain_numerator(e)) / init::p0;
    return a * (b / c);
}

void omc_output(casref edf, casref ref, operators::asref out)
{
    for (int k = 1; k <= operators::ncomp; ++k) {
        const double g = operators::coupl_as(edf, k, ref, k) * std::sqrt(operators::power_as(k, edf));
        const field& r = ref.comp(k);
        field& o = out.comp(k);
        for (std::size_t q = 0; q < o.size(); ++q) o[q] = g * r[q];
    }
}

Model::JointWork::JointWork()
    : a(operators::newasfield()), b(operators::newasfield()),
      halfn(operators::newasfield()), halfw(operators::newasfield()), bsn(operators::newasfield()),
      bsw(operators::newasfield())
{
    ow.spectrum = hilbert::newfield();
}

void Model::joint_pass()
{
    using operators::flipmul;
    using operators::flipmul_madd;
    using operators::mul;
    using operators::sub;
    const auto M = [this](Mp m) -> casref { return map(m); };
    const auto FM = [this](Fm m) -> casref { return flipped(m); };
    // Propagation along path i into an existing field (result and argument
    // distinct): no field is allocated in a pass.
    const auto O = [this](int i, casref e, operators::asref r) { operators::ope(i, e, r, jw_.ow); };
    operators::asfield &a = jw_.a, &b = jw_.b;
    const bool sr = !(mirrors::td1 == 1.0);

    // Each reflection on a coated face is the product with the face's map
    // followed by the mirror image x -> -x, both in one sweep (flipmul); a
    // transmission applied mirrored uses the map flipped at the set-up.

    // Forward: PR1 to the beam splitter, the signal-recycling side, the input
    // mirrors.
    O(6, as(rec), a);
    flipmul(M(prm2_rmapa), a, b);
    O(7, b, a);
    flipmul(M(prm3_rmapc), a, b);
    O(3, b, as(bs_pr));
    if (!sr) {
        mul(M(split_tmapn), as(bs_pr), a);
        O(4, a, as(tr1));
        flipmul(M(split_rmapc), as(bs_pr), b);
        O(5, b, as(tr2));
    } else {
        O(8, as(srec), a);
        flipmul(M(srm2_rmapa), a, b);
        O(9, b, a);
        flipmul(M(srm3_rmapc), a, b);
        O(10, b, as(bs_sr));
        // tr1: straight through from PR3 plus the mirrored reflection from SR3.
        flipmul_madd(M(split_rmapa), as(bs_sr), M(split_tmapn), as(bs_pr), a);
        O(4, a, as(tr1));
        // tr2: through from SR3 (mirrored transmission map) plus the mirrored
        // reflection from PR3.
        flipmul_madd(M(split_rmapc), as(bs_pr), FM(f_split_tmapw), as(bs_sr), a);
        O(5, a, as(tr2));
    }
    // One plain round trip of each stored arm field; both legs of an arm
    // convert carrier into the sidebands.
    O(1, as(north), a);
    flipmul(M(m12_rmapa), a, b);
    O(1, b, jw_.halfn);
    O(2, as(west), a);
    flipmul(M(m22_rmapa), a, b);
    O(2, b, jw_.halfw);
    // New arm fields: transmission of the input mirror plus the mirrored
    // reflection of the round trip.
    flipmul_madd(M(m11_rmapc), jw_.halfn, M(m11_tmap), as(tr1), as(n_new));
    flipmul_madd(M(m21_rmapc), jw_.halfw, M(m21_tmap), as(tr2), as(w_new));
    // Fields reflected by the arms: the round trip through the mirrored
    // transmission map plus the mirrored reflection of the arriving field.
    flipmul_madd(M(m11_rmapa), as(tr1), FM(f_m11_tmap), jw_.halfn, as(nref));
    flipmul_madd(M(m21_rmapa), as(tr2), FM(f_m21_tmap), jw_.halfw, as(wref));
    // Back at the beam splitter: the terms toward the dark port and toward PR3.
    O(4, as(nref), jw_.bsn);
    O(5, as(wref), jw_.bsw);
    flipmul(M(split_rmapa), jw_.bsn, as(dfn));
    mul(M(split_tmapw), jw_.bsw, as(dfw));
    mul(FM(f_split_tmapn), jw_.bsn, as(retn));
    flipmul(M(split_rmapc), jw_.bsw, as(retw));

    // Return: the dark port (through the signal-recycling cavity when there
    // is one) and the recycled field.
    if (sr) {
        sub(as(dfn), as(dfw), a);
        O(10, a, b);
        flipmul(M(srm3_rmapc), b, a);
        O(9, a, b);
        flipmul(M(srm2_rmapa), b, a);
        O(8, a, as(Wf::sr1));
        mul(FM(f_srm1_tmap), as(Wf::sr1), as(df));
        flipmul(M(srm1_rmapc), as(Wf::sr1), as(srec_new));
    } else {
        sub(as(dfn), as(dfw), as(df));
    }
    sub(as(retn), as(retw), as(toward_pr3));
    O(3, as(toward_pr3), a);
    flipmul(M(prm3_rmapc), a, b);
    O(7, b, a);
    flipmul(M(prm2_rmapa), a, b);
    O(6, b, a);
    operators::flipmul_sum(M(prm1_rmapc), a, as(returned), as(e0tr), as(rec_new));

    joint_errors();
    if (!(init::nug == 0)) joint_strains();
    if (it % 100 == 0) joint_history();

    // The new fields become the fields the next pass starts from.
    using operators::assign;
    assign(as(rec_new), as(rec));
    assign(as(srec_new), as(srec));
    assign(as(n_new), as(north));
    assign(as(w_new), as(west));
    car.head_stale = true;

    if (joint_stop()) {
        end_ = End::converged;
        return;
    }
    if (!(init::nug == 0) && it == pass_budget) {
        textio::say((textio::Rec() << "No convergence for the ASBs. CAR Recycling Error=" << car.recerr
                                   << "ASB X Arm Error=" << sberr[0] << "ASB Y Arm Error=" << sberr[1])
                        .str());
        textio::say("");
        end_ = End::joint_limit;
    } else if (init::nug == 0 && it == carrier_last_pass) {
        textio::say((textio::Rec() << "No convergence for the CAR. Recycling Error=" << car.recerr
                                   << "X Arm Error=" << car.errn << "Y Arm Error=" << car.errw)
                        .str());
        textio::say("");
        end_ = End::joint_limit;
    }
}

void Model::joint_errors()
{
    car.recerr = relchange(1, as(rec_new), as(rec));
    car.errn = relchange(1, as(n_new), as(north));
    car.errw = relchange(1, as(w_new), as(west));
    if (init::nug == 0) return;
    sberr[0] = relchange(2, as(n_new), as(north));
    sberr[1] = relchange(2, as(w_new), as(west));
    sberr[2] = relchange(3, as(n_new), as(north));
    sberr[3] = relchange(3, as(w_new), as(west));
}

void Model::joint_strains()
{
    const casref edf = as(df);
    strain1 = strain(edf);
    // The output mode cleaner keeps of each component its projection onto
    // the reference mode, with the mode's own shape and phase.
    omc_output(edf, omcref_, omcout_);
    strain2 = strain(omcout_);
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
    for (std::size_t q = 0; q < ntr.size(); ++q) ntr[q] *= m12.tmap[q];
    wtr = propag::diffract(2, car.ew);
    for (std::size_t q = 0; q < wtr.size(); ++q) wtr[q] *= m22.tmap[q];
    const asfield back = O(6, F(P(M(prm2_rmapa), O(7, F(P(M(prm3_rmapc), O(3, as(toward_pr3))))))));
    const asfield out = S(P(F(M(prm1_tmap)), back), F(P(M(prm1_rmapa), input_)));
    rrec = out.comp(1);
    // The other ten result fields are the carrier components of the working
    // fields themselves (edfc, erefc, etr1c, etr2c, enc, enrefc, ewc, ewrefc,
    // erecc, esrecc), as the last pass left them.
}

}  // namespace propag::asb
