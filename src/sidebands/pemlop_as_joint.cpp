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

// Sample-wise products, sums and differences into new fields.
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
asfield D(casref a, casref b)
{
    asfield r = operators::newasfield();
    operators::sub(a, b, r);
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

void Model::joint_pass()
{
    using operators::assign;
    const auto M = [this](Mp m) -> casref { return map(m); };
    const bool sr = !(mirrors::td1 == 1.0);

    // Forward: PR1 to the beam splitter, the signal-recycling side, the input
    // mirrors.
    assign(O(3, F(P(M(prm3_rmapc), O(7, F(P(M(prm2_rmapa), O(6, as(rec)))))))), as(bs_pr));
    if (!sr) {
        assign(O(4, P(M(split_tmapn), as(bs_pr))), as(tr1));
        assign(O(5, F(P(M(split_rmapc), as(bs_pr)))), as(tr2));
    } else {
        assign(O(10, F(P(M(srm3_rmapc), O(9, F(P(M(srm2_rmapa), O(8, as(srec)))))))), as(bs_sr));
        assign(O(4, S(P(M(split_tmapn), as(bs_pr)), F(P(M(split_rmapa), as(bs_sr))))), as(tr1));
        assign(O(5, S(P(as(bs_sr), F(M(split_tmapw))), F(P(M(split_rmapc), as(bs_pr))))), as(tr2));
    }
    // One plain round trip of each stored arm field; both legs of an arm
    // convert carrier into the sidebands.
    const asfield halfn = O(1, F(P(M(m12_rmapa), O(1, as(north)))));
    const asfield halfw = O(2, F(P(M(m22_rmapa), O(2, as(west)))));
    assign(S(P(M(m11_tmap), as(tr1)), F(P(M(m11_rmapc), halfn))), as(n_new));
    assign(S(P(M(m21_tmap), as(tr2)), F(P(M(m21_rmapc), halfw))), as(w_new));
    assign(S(P(F(M(m11_tmap)), halfn), F(P(M(m11_rmapa), as(tr1)))), as(nref));
    assign(S(P(F(M(m21_tmap)), halfw), F(P(M(m21_rmapa), as(tr2)))), as(wref));
    // Back at the beam splitter: the terms toward the dark port and toward PR3.
    const asfield bsn = O(4, as(nref)), bsw = O(5, as(wref));
    assign(F(P(M(split_rmapa), bsn)), as(dfn));
    assign(P(M(split_tmapw), bsw), as(dfw));
    assign(P(F(M(split_tmapn)), bsn), as(retn));
    assign(F(P(M(split_rmapc), bsw)), as(retw));

    // Return: the dark port (through the signal-recycling cavity when there
    // is one) and the recycled field.
    if (sr) {
        const asfield at_sr3 = O(10, D(as(dfn), as(dfw)));
        const asfield at_sr2 = O(9, F(P(M(srm3_rmapc), at_sr3)));
        assign(O(8, F(P(M(srm2_rmapa), at_sr2))), as(Wf::sr1));
        assign(P(F(M(srm1_tmap)), as(Wf::sr1)), as(df));
        assign(F(P(M(srm1_rmapc), as(Wf::sr1))), as(srec_new));
    } else {
        operators::sub(as(dfn), as(dfw), as(df));
    }
    operators::sub(as(retn), as(retw), as(toward_pr3));
    assign(F(P(M(prm1_rmapc), O(6, F(P(M(prm2_rmapa), O(7, F(P(M(prm3_rmapc), O(3, as(toward_pr3)))))))))),
           as(returned));
    operators::add(as(returned), as(e0tr), as(rec_new));

    joint_errors();
    if (!(init::nug == 0)) joint_strains();
    if (it % 100 == 0) joint_history();

    // The new fields become the fields the next pass starts from.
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
