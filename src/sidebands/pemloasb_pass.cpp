// The audio-sideband pass: the carrier and both audio sidebands carried once
// through the detector, each on its own kernels, the sidebands fed by the
// carrier in the arms; then the dark port, the returns into both recycling
// cavities, the errors and the shot-noise strains.
#include <cmath>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/rowblocks.hpp"
#include "sidebands/pemloasb.hpp"
#include "beams/init.hpp"

namespace operators::asb {

namespace {

using mirrors::m11;
using mirrors::m12;
using mirrors::m21;
using mirrors::m22;
using mirrors::split;
using propag::copy_samples;
using propag::diffract;
using propag::each_sample;
using propag::flipmul;
using propag::mul_into;

// out = diffract(k, x) [+ diffract(q, xc)]: a component's own propagation over
// an arm leg plus, for a sideband, the carrier converted on the same leg.
void leg(int k, const field& x, int q, const field* xc, field& out, field& tmp)
{
    diffract(k, x, out);
    if (q == 0) return;
    diffract(q, *xc, tmp);
    propag::add_into(tmp, out, out);
}

// One arm of one component: out to the end mirror and back, the new arm field
// en = tmap * etr + hflip(rmapc * F) and the reflected field
// eref = hflip(rmapa * etr) + hflip(tmap) * F, F being the field arriving at
// the input mirror from inside. The carrier's old arm field and its return
// from the end mirror (cold, cback) feed a sideband's conversion.
void arm(int k, int q, const mirrors::mirtype& itm, const mirrors::mirtype& etm, const field& tflip,
         const field& eold, const field* cold, const field* cback, const field& etr, field& eback, field& en,
         field& eref, field& f, field& tmp)
{
    leg(k, eold, q, cold, f, tmp);
    flipmul(etm.rmapa, f, eback);
    leg(k, eback, q, cback, f, tmp);
    propag::flipmul_madd(itm.rmapc, f, itm.tmap, etr, en);
    flipmul(itm.rmapa, etr, eref);
    each_sample(f.size(), [&](std::size_t i) { eref[i] = eref[i] + tflip[i] * f[i]; });
}

// The component c through the detector; `car` is the carrier, already
// carried through its arms (nullptr for the carrier itself).
void component(Run& r, Comp& c, const Comp* car)
{
    const propag::fulldet::Maps& m = r.maps;
    field& a = r.a;
    field& b = r.b;
    field& t = r.c;
    const std::size_t n = a.size();

    // Recycling cavity (and signal-recycling cavity) to the beam splitter,
    // then to both input mirrors.
    propag::walk(propag::power_recycling, propag::Way::to_splitter, *c.erecold, *c.epr3bs, a, b, &c.k);
    if (m.sr) {
        propag::walk(propag::signal_recycling, propag::Way::to_splitter, *c.esrecold, *c.esr3bs, a, b, &c.k);
        mul_into(split.tmapn, *c.epr3bs, t);
        flipmul(split.rmapa, *c.esr3bs, a, &t);
        diffract(c.k[4], a, *c.etr1);
        flipmul(split.rmapc, *c.epr3bs, a);
        each_sample(n, [&](std::size_t i) { a[i] = a[i] + m.twflip[i] * (*c.esr3bs)[i]; });
        diffract(c.k[5], a, *c.etr2);
    } else {
        mul_into(split.tmapn, *c.epr3bs, a);
        diffract(c.k[4], a, *c.etr1);
        flipmul(split.rmapc, *c.epr3bs, a);
        diffract(c.k[5], a, *c.etr2);
    }

    // The arms, converting carrier into a sideband on both legs.
    const field* cn_old = car ? car->enold : nullptr;
    const field* cn_back = car ? car->enback : nullptr;
    const field* cw_old = car ? car->ewold : nullptr;
    const field* cw_back = car ? car->ewback : nullptr;
    arm(c.k[1], c.qn, m11, m12, m.t11flip, *c.enold, cn_old, cn_back, *c.etr1, *c.enback, *c.en, *c.enref, a, b);
    arm(c.k[2], c.qw, m21, m22, m.t21flip, *c.ewold, cw_old, cw_back, *c.etr2, *c.ewback, *c.ew, *c.ewref, a, b);

    // Arm returns at the beam splitter: north reflected through the substrate
    // toward the signal-recycling side and transmitted toward PR3, west
    // transmitted toward the signal-recycling side and reflected toward PR3;
    // the dark-port combination at the input mirrors, without propagation.
    diffract(c.k[4], *c.enref, a);
    flipmul(split.rmapa, a, *c.edfn);
    mul_into(m.tnflip, a, *c.erefn);
    diffract(c.k[5], *c.ewref, a);
    mul_into(split.tmapw, a, *c.edfw);
    flipmul(split.rmapc, a, *c.erefw);
    flipmul(split.rmapa, *c.enref, *c.edfarm);
    each_sample(n, [&](std::size_t i) { (*c.edfarm)[i] = (*c.edfarm)[i] - split.tmapw[i] * (*c.ewref)[i]; });

    // Dark port, through SR1 when the signal-recycling cavity is there (the
    // rest reflected back into it), else the beam splitter's output itself.
    if (m.sr) {
        each_sample(n, [&](std::size_t i) { t[i] = (*c.edfn)[i] - (*c.edfw)[i]; });
        propag::walk(propag::signal_recycling, propag::Way::from_splitter, t, *c.esr1, a, b, &c.k);
        mul_into(m.tsr1flip, *c.esr1, *c.edf);
        flipmul(mirrors::srm1.rmapc, *c.esr1, *c.esrec);
    } else {
        each_sample(n, [&](std::size_t i) { (*c.edf)[i] = (*c.edfn)[i] - (*c.edfw)[i]; });
    }

    // Back through PR3, PR2, PR1 into the recycling cavity; only the carrier
    // receives the injection.
    each_sample(n, [&](std::size_t i) { (*c.eref)[i] = (*c.erefn)[i] - (*c.erefw)[i]; });
    propag::walk(propag::power_recycling, propag::Way::from_splitter, *c.eref, t, a, b, &c.k);
    flipmul(mirrors::prm1.rmapc, t, *c.erecret);
    if (c.inject) propag::add_into(*c.erecret, *c.inject, *c.erec);
    else copy_samples(*c.erecret, *c.erec);
}

// Relative change of a field against its carried copy; a copy of power 0
// gives an infinite or undefined value, never a small one.
double change(const field& next, const field& old)
{
    return hilbert::disth(next, old) / std::sqrt(hilbert::power(old));
}

}  // namespace

double strain(const field& D, const field& U, const field& L)
{
    const double p0 = init::p0;
    return std::sqrt(two_hc / (p0 * init::lambda)) * std::sqrt(hilbert::power(D) / p0) /
           (std::abs(hilbert::hprod(D, U) + hilbert::hprod(L, D)) / p0);
}

double snr(const field& D, const field& U, const field& L)
{
    const double p0 = init::p0;
    return (std::abs(hilbert::hprod(D, U) + hilbert::hprod(L, D)) / p0) / std::sqrt(hilbert::power(D) / p0);
}

void sideband_pass(Run& r)
{
    component(r, r.car, nullptr);
    component(r, r.upper, &r.car);
    component(r, r.lower, &r.car);

    r.s.recerr = change(*r.car.erec, *r.car.erecold);
    r.s.errn = change(*r.car.en, *r.car.enold);
    r.s.errw = change(*r.car.ew, *r.car.ewold);
    r.errnp = change(*r.upper.en, *r.upper.enold);
    r.errwp = change(*r.upper.ew, *r.upper.ewold);
    r.errnm = change(*r.lower.en, *r.lower.enold);
    r.errwm = change(*r.lower.ew, *r.lower.ewold);

    r.hs1 = strain(*r.car.edf, *r.upper.edf, *r.lower.edf);
    r.hs2 = strain(*r.car.edfarm, *r.upper.edfarm, *r.lower.edfarm);
}

void carry_over(Run& r)
{
    for (Comp* c : {&r.car, &r.upper, &r.lower}) copy_samples(*c->erec, *c->erecold);
    for (Comp* c : {&r.car, &r.upper, &r.lower}) copy_samples(*c->esrec, *c->esrecold);
    for (Comp* c : {&r.car, &r.upper, &r.lower}) {
        copy_samples(*c->en, *c->enold);
        copy_samples(*c->ew, *c->ewold);
    }
    r.s.starts_replaced();
}

}  // namespace operators::asb
