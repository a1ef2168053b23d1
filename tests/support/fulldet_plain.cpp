#include "support/fulldet_plain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/lopsided.hpp"
#include "support/plainlock.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"

namespace plainfd {

namespace {

using namespace plainf;
using namespace mirrors;

// PR1 -> PR2 -> PR3 -> beam splitter, and the way back to PR1.
field pr_in(const field& x) { return D(3, fl(mul(prm3.rmapc, D(7, fl(mul(prm2.rmapa, D(6, x))))))); }
field pr_back(const field& x) { return D(6, fl(mul(prm2.rmapa, D(7, fl(mul(prm3.rmapc, D(3, x))))))); }

// An arm: to the end mirror and back, the round trip, the leakage through
// the input mirror.
struct Arm {
    int k;
    const mirtype& itm;
    const mirtype& etm;
    field half(const field& x) const { return D(k, fl(mul(etm.rmapa, D(k, x)))); }
    field rt(const field& x) const { return fl(mul(itm.rmapc, half(x))); }
    field leak(const field& x) const { return mul(fl(itm.tmap), half(x)); }
};
const Arm xarm{1, m11, m12};
const Arm yarm{2, m21, m22};

// The fields arriving at both input mirrors.
void head(Component& c)
{
    const field ebs = pr_in(c.erecold);
    if (signal_recycling()) {
        const field esbs = D(10, fl(mul(srm3.rmapc, D(9, fl(mul(srm2.rmapa, D(8, c.esrecold)))))));
        c.etr1 = D(4, add(mul(split.tmapn, ebs), fl(mul(split.rmapa, esbs))));
        c.etr2 = D(5, add(fl(mul(split.rmapc, ebs)), mul(fl(split.tmapw), esbs)));
    } else {
        c.etr1 = D(4, mul(split.tmapn, ebs));
        c.etr2 = D(5, fl(mul(split.rmapc, ebs)));
    }
}

// From the arm returns: the beam splitter, the dark port, the signal-
// recycling cavity, the return to PR1, the recycled field and its error.
void recombine(Component& c)
{
    c.edfn = fl(mul(split.rmapa, D(4, c.enref)));
    c.edfw = mul(split.tmapw, D(5, c.ewref));
    c.erefn = mul(fl(split.tmapn), D(4, c.enref));
    c.erefw = fl(mul(split.rmapc, D(5, c.ewref)));
    if (signal_recycling()) {
        const field esr1 = D(8, fl(mul(srm2.rmapa, D(9, fl(mul(srm3.rmapc, D(10, sub(c.edfn, c.edfw))))))));
        c.edf = mul(fl(srm1.tmap), esr1);
        c.esrec = fl(mul(srm1.rmapc, esr1));
    } else {
        c.edf = sub(c.edfn, c.edfw);
    }
    c.eref = sub(c.erefn, c.erefw);
    c.eret = fl(mul(prm1.rmapc, pr_back(c.eref)));
    c.erec = add(c.e0tr, c.eret);
    c.recerr = relerr(c.erec, c.erecold);
}

// Every field from the present estimates (the plain pass).
void interferometer_pass(Component& c)
{
    c.enc = add(mul(m11.tmap, c.etr1), xarm.rt(c.en));
    c.ewc = add(mul(m21.tmap, c.etr2), yarm.rt(c.ew));
    c.enref = add(xarm.leak(c.en), fl(mul(m11.rmapa, c.etr1)));
    c.ewref = add(yarm.leak(c.ew), fl(mul(m21.rmapa, c.etr2)));
    recombine(c);
}

// Minimal-residual step of one arm from the estimate e and its injection t;
// f receives the plain update T + RT(e).
Mr arm_step(const Arm& a, const field& e, const field& t, field& f, double& err)
{
    const field r = a.rt(e);
    f = add(t, r);
    err = relerr(f, e);
    return mr(sub(e, r), sub(f, a.rt(f)), t);
}

// Injection, recycled start field and the first pass into both arms.
void start(Component& c, const field& ein, bool surt_start, double fn, double fw)
{
    c.e0tr = mul(prm1.tmap, ein);
    c.erecold = surt_start ? mul(scale(surt, prm1.tmap), ein) : c.e0tr;
    c.recerr = 1.0;
    const field b = pr_in(c.erecold);
    c.en = mul(scale(fn, m11.tmap), D(4, mul(split.tmapn, b)));
    c.ew = mul(scale(fw, m21.tmap), D(5, fl(mul(split.rmapc, b))));
    if (c.esrecold.empty()) c.esrecold = hilbert::newfield();
    c.esrec = hilbert::newfield();
}

// Field sent back toward the laser.
void toward_laser(Component& c, const field& ein)
{
    c.errec = add(mul(fl(prm1.tmap), pr_back(c.eref)), fl(mul(prm1.rmapa, ein)));
}

}  // namespace

bool signal_recycling() { return mirrors::td1 != 1.0; }

Component carrier(const field& ein, bool lock)
{
    const double full_scheme = static_cast<double>(5e-8f);
    Component c;
    start(c, ein, false, sic1, sic2);
    // The locks step until, at a lock step, each has taken out no more than
    // its tolerance while the recycling error meets eps_rec; then frozen.
    bool frozen = !lock;
    plainlock::Damped ddf;
    double tdf = 0;  // the dark-fringe total
    for (c.it = 1;; ++c.it) {
        const int it = c.it;
        head(c);
        if (c.recerr > full_scheme || !frozen) {
            if (it % 2 != 0) {
                const Mr mn = arm_step(xarm, c.en, mul(m11.tmap, c.etr1), c.enc, c.errn);
                const Mr mw = arm_step(yarm, c.ew, mul(m21.tmap, c.etr2), c.ewc, c.errw);
                c.en = mn.next(c.en, c.enc);
                c.ew = mw.next(c.ew, c.ewc);
            } else {
                interferometer_pass(c);
                if (!frozen && it % 4 == 0) {
                    // Each arm onto resonance; the dark fringe shared half and
                    // half between kernels 5 (+) and 4 (-); the returned field
                    // in phase with the recycled field it went round from.
                    auto rtn = [](int k, const field& e) { return hilbert::hprod(propag::roundtrip(k, e), e); };
                    const cplx hn = rtn(1, c.en), hw = rtn(2, c.ew);
                    propag::tunecav_wav(1, c.en);
                    propag::tunecav_wav(2, c.ew);
                    const cplx hdf = hilbert::hprod(c.edfw, c.edfn);
                    const double df = 0.5 * hilbert::argument(hdf);
                    const double split = plainlock::reduced_turn(tdf, ddf.turn(df));
                    propag::correct_prop(5, 0.5 * split);
                    propag::correct_prop(4, -0.5 * split);
                    const cplx hrec = hilbert::hprod(c.eret, c.erecold);
                    propag::correct_prop(6, 0.5 * hilbert::argument(hrec));
                    const double open_rec = std::max(0.0, 1 - std::abs(hrec) / hilbert::power(c.erecold));
                    ddf.tol = 2e-3 * std::sqrt(open_rec);
                    const double open_n = std::max(0.0, 1 - std::abs(hn) / hilbert::power(c.en));
                    const double open_w = std::max(0.0, 1 - std::abs(hw) / hilbert::power(c.ew));
                    frozen = std::abs(std::arg(hn)) <= 1e-3 * open_n * open_rec / 2 &&
                             std::abs(std::arg(hw)) <= 1e-3 * open_w * open_rec / 2 &&
                             std::abs(2 * df) <= 2e-3 * std::sqrt(open_rec) &&
                             std::abs(std::arg(hrec)) <= 1e-3 * open_rec && c.recerr < init::eps_rec;
                }
                c.erecold = c.erec;
                c.esrecold = c.esrec;
            }
            if (c.recerr < init::eps_rec && frozen) break;
        } else {
            interferometer_pass(c);
            c.errn = relerr(c.enc, c.en);
            c.errw = relerr(c.ewc, c.ew);
            if (c.recerr < init::eps_rec) break;
            c.erecold = c.erec;
            c.esrecold = c.esrec;
            c.en = c.enc;
            c.ew = c.ewc;
        }
        if (it == 400) {
            ADD_FAILURE() << "the carrier did not settle within its first passes";
            break;
        }
    }
    c.entr = mul(m12.tmap, D(1, c.en));
    c.ewtr = mul(m22.tmap, D(2, c.ew));
    toward_laser(c, ein);
    return c;
}

Component sideband(const field& ein, const field& esrecold, bool pair1, double f, double c_signed,
                   double threshold, const std::array<field, 11>& kept)
{
    // Real length of each path.
    const double* length[] = {nullptr,      &init::brasn,  &init::brasw,  &init::pr3bs,  &init::bsni, &init::bswi,
                              &init::pr1pr2, &init::pr2pr3, &init::sr1sr2, &init::sr2sr3, &init::sr3bs};
    for (int k = 1; k <= 10; ++k) propag::kernel(k) = kept[static_cast<std::size_t>(k)];
    Component c;
    c.esrecold = esrecold;
    for (int k = 1; k <= 10; ++k) propag::correct_prop(k, ((*length[k] * 6.283185307179586) * f) / c_signed);
    if (pair1) start(c, ein, true, 1.0, 1.0);
    else start(c, ein, false, sic1, sic2);
    for (c.it = 1;; ++c.it) {
        head(c);
        if (c.recerr > threshold) {
            // Both arm steps; each arm's return is the leakage of the state
            // the step advances to.
            const Mr mn = arm_step(xarm, c.en, mul(m11.tmap, c.etr1), c.enc, c.errn);
            const Mr mw = arm_step(yarm, c.ew, mul(m21.tmap, c.etr2), c.ewc, c.errw);
            c.enref = add(mn.next(xarm.leak(c.en), xarm.leak(c.enc)), fl(mul(m11.rmapa, c.etr1)));
            c.ewref = add(mw.next(yarm.leak(c.ew), yarm.leak(c.ewc)), fl(mul(m21.rmapa, c.etr2)));
            recombine(c);
            c.erecold = c.erec;
            c.esrecold = c.esrec;
            c.en = mn.next(c.en, c.enc);
            c.ew = mw.next(c.ew, c.ewc);
        } else {
            interferometer_pass(c);
            c.errn = relerr(c.enc, c.en);
            c.errw = relerr(c.ewc, c.ew);
            c.erecold = c.erec;
            c.esrecold = c.esrec;
            c.en = c.enc;
            c.ew = c.ewc;
        }
        if (init::eps_rec > c.recerr) break;
        if (c.it == 400) {
            ADD_FAILURE() << "the sideband did not settle within its first passes";
            break;
        }
    }
    toward_laser(c, ein);
    return c;
}

std::array<std::pair<int, const field*>, 11> fields_of(const Component& r)
{
    namespace loc = propag::resloc;
    return {{{loc::df, &r.edf},
             {loc::ref, &r.eref},
             {loc::tr1, &r.etr1},
             {loc::tr2, &r.etr2},
             {loc::nref, &r.enref},
             {loc::wref, &r.ewref},
             {loc::rec, &r.erec},
             {loc::srec, &r.esrec},
             {loc::rrec, &r.errec},
             {loc::n, &r.enc},
             {loc::w, &r.ewc}}};
}

}  // namespace plainfd
