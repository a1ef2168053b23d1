#include "support/asb_planewave.hpp"
#include "support/linsolve.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "beams/init.hpp"

namespace planewave {

namespace {

constexpr double c_light = 299792458.0;
constexpr double two_hc = 3.972891456115552e-25;
const cplx I(0.0, 1.0);

using V4 = std::array<cplx, 4>;  // erec, esrec, en, ew

// Path factors of one frequency: K[k] the propagation of path k, Q[1], Q[2]
// the conversion of the carrier into this sideband over one crossing of an
// arm (0 for the carrier).
struct Paths {
    std::array<cplx, 11> K{};
    std::array<cplx, 3> Q{};
};

// The carrier path factors of the operating point: P[k], unit modulus.
using Phases = std::array<cplx, 11>;

Paths paths(const Layout& d, const Phases& P, int sign)
{
    Paths p;
    const double pi = std::numbers::pi;
    for (int k = 1; k <= 10; ++k)
        p.K[k] = P[k] * std::polar(1.0, sign * 2 * pi * d.nug * d.length[k] / c_light);
    if (sign != 0) {
        for (int k = 1; k <= 2; ++k) {
            const double L = d.length[k], x = 2 * pi * d.nug * L / c_light;
            const double s = k == 1 ? 1.0 : -1.0;
            p.Q[k] = P[k] * std::polar(1.0, sign * pi * d.nug * L / c_light) * (I * (s * pi * L / d.lambda)) *
                     (std::sin(x) / x);
        }
    }
    return p;
}

// Outputs of one pass besides the new fields.
struct Taps {
    cplx dark = 0;      // field leaving SR1 (the dark port)
    cplx dfn = 0, dfw = 0;  // arm returns sent toward the dark port
    cplx returned = 0;  // field back just inside PR1
};

// One pass of the detector at one frequency: the fields u a pass starts
// from, the carrier fields c0 that feed the sideband's arms (ignored for the
// carrier), the injection ein. Returns the new fields.
V4 pass(const Layout& d, const Paths& p, const V4& u, const V4& c0, const Paths& carrier, cplx ein, Taps* t = nullptr)
{
    const cplx rprm2 = I * d.rprm2, rprm3 = I * d.rprm3, rsrm2 = I * d.rsrm2, rsrm3 = I * d.rsrm3;
    const auto& K = p.K;
    const cplx to_bs = K[3] * rprm3 * K[7] * rprm2 * K[6];
    const cplx sr_to_bs = K[10] * rsrm3 * K[9] * rsrm2 * K[8];
    const cplx ebs = to_bs * u[0], esbs = sr_to_bs * u[1];
    const cplx etr1 = K[4] * (d.ts * ebs + I * d.rsa * esbs);
    const cplx etr2 = K[5] * (I * d.rsc * ebs + d.ts * esbs);
    // Half round trips (input mirror to end mirror and back); a sideband also
    // gets what each crossing converts from the carrier crossing with it.
    auto half = [&](int k, double rend, cplx e, cplx e0) {
        const cplx r = I * rend;
        const cplx ck = carrier.K[k];
        return r * (p.Q[k] * ck * e0 + K[k] * p.Q[k] * e0 + K[k] * K[k] * e);
    };
    const cplx hn = half(1, d.r12, u[2], c0[2]), hw = half(2, d.r22, u[3], c0[3]);
    const cplx en = d.t11 * etr1 + I * d.r11c * hn;
    const cplx ew = d.t21 * etr2 + I * d.r21c * hw;
    const cplx nref = d.t11 * hn + I * d.r11a * etr1;
    const cplx wref = d.t21 * hw + I * d.r21a * etr2;
    const cplx dfn = I * d.rsa * K[4] * nref, dfw = d.ts * K[5] * wref;
    const cplx back = d.ts * K[4] * nref - I * d.rsc * K[5] * wref;
    const cplx esr1 = K[8] * rsrm2 * K[9] * rsrm3 * K[10] * (dfn - dfw);
    const cplx returned = I * d.rprm1 * K[6] * rprm2 * K[7] * rprm3 * K[3] * back;
    // Without signal recycling (SR1 transmitting everything, as the program
    // takes td1 = 1) the dark port is the splitter's output itself.
    if (t) *t = {d.td1 == 1.0 ? dfn - dfw : d.td1 * esr1, dfn, dfw, returned};
    return {d.tr1 * ein + returned, I * d.rsrm1 * esr1, en, ew};
}

// The fixed point u = pass(u): (1 - M) u = pass(0), by Gaussian elimination
// with partial pivoting.
V4 fixed_point(const Layout& d, const Paths& p, const V4& c0, const Paths& carrier, cplx ein)
{
    std::array<V4, 4> a{};
    const V4 b0 = pass(d, p, {}, c0, carrier, ein);
    for (int j = 0; j < 4; ++j) {
        V4 e{};
        e[static_cast<std::size_t>(j)] = 1;
        // The map alone: no injection, no carrier source.
        const V4 col = pass(d, p, e, {}, carrier, 0);
        for (int i = 0; i < 4; ++i) a[i][j] = (i == j ? 1.0 : 0.0) - col[static_cast<std::size_t>(i)];
    }
    return linsolve::solve(a, b0);
}

}  // namespace

Layout Layout::from_program()
{
    namespace m = mirrors;
    Layout d;
    d.r11c = m::r11c, d.r11a = m::r11a, d.t11 = m::t11, d.r12 = m::r12;
    d.r21c = m::r21c, d.r21a = m::r21a, d.t21 = m::t21, d.r22 = m::r22;
    d.rsc = m::rsc, d.rsa = m::rsa, d.ts = m::ts;
    d.tr1 = m::tr1, d.rprm1 = m::rprm1, d.rprm2 = m::rprm2, d.rprm3 = m::rprm3;
    d.td1 = m::td1, d.rsrm1 = m::rsrm1, d.rsrm2 = m::rsrm2, d.rsrm3 = m::rsrm3;
    d.length = {0,           init::brasn,  init::brasw,  init::pr3bs,  init::bsni,  init::bswi,
                init::pr1pr2, init::pr2pr3, init::sr1sr2, init::sr2sr3, init::sr3bs};
    d.lambda = init::lambda;
    d.p0 = init::p0;
    d.nug = init::nug;
    return d;
}

Solution solve(const Layout& d)
{
    const cplx ein = std::sqrt(d.p0);
    // Operating point. Arms: (i r_in)(i r_end) K^2 real and positive, K = i.
    // The signal-recycling cavity: K4^2 and K5^2 carry its measured tuning
    // (K8 = K9 = K10 = 1), turned apart by the dark-fringe lock.
    Phases P;
    P.fill(1.0);
    P[1] = P[2] = I;
    double prc = 0, turn = 0;
    auto set_split = [&] {
        P[4] = std::polar(1.0, (d.srx - turn) / 2);
        P[5] = std::polar(1.0, (d.sry + turn) / 2);
        P[6] = std::polar(1.0, prc);
    };
    Solution s;
    Taps t;
    V4 c{};
    // The carrier at a differential turn of the dark fringe, with the
    // recycling cavity on resonance: the field it returns in phase with the
    // field just inside PR1 (the round trip is K6^2 times what the rest of the
    // detector makes, so one correction sets it). Returns the phase of
    // <west return, north return> at the dark port, zero on the dark fringe
    // (the turn moves the two returns by -turn and +turn).
    auto dark_phase = [&](double at) {
        turn = at;
        for (int n = 0; n < 2; ++n) {
            set_split();
            const Paths car = paths(d, P, 0);
            c = fixed_point(d, car, {}, car, ein);
            pass(d, car, c, {}, car, ein, &t);
            s.prc_phase = std::arg(t.returned / c[0]);
            if (n == 0) prc -= s.prc_phase / 2;
        }
        return s.dark_phase = std::arg(std::conj(t.dfw) * t.dfn);
    };
    // The dark fringe nearest the length-defined one, by secant steps from
    // turn 0 (the phase falls as -2 turn where the signal-recycling cavity
    // does not pull it).
    double x0 = 0, f0 = dark_phase(0), x1 = f0 / 2, f1 = dark_phase(x1);
    for (int n = 0; n < 60 && std::abs(f1) > 1e-15 && f1 != f0; ++n) {
        const double x2 = x1 - f1 * (x1 - x0) / (f1 - f0);
        x0 = x1, f0 = f1;
        x1 = x2, f1 = dark_phase(x1);
    }
    s.dark_turn = turn;
    // The DC offset, then carrier and sidebands at the frozen operating point.
    P[1] *= std::polar(1.0, d.dc);
    P[2] *= std::polar(1.0, -d.dc);
    const Paths car = paths(d, P, 0);
    c = fixed_point(d, car, {}, car, ein);
    pass(d, car, c, {}, car, ein, &t);
    s.dark[0] = t.dark;
    s.erec = c[0];
    s.north = c[2];
    s.west = c[3];
    s.recycling_gain = std::norm(c[0]) / d.p0;
    for (int k : {1, 2}) {
        const Paths sb = paths(d, P, k == 1 ? 1 : -1);
        const V4 u = fixed_point(d, sb, c, car, 0);
        Taps ts;
        pass(d, sb, u, c, car, 0, &ts);
        s.dark[static_cast<std::size_t>(k)] = ts.dark;
    }
    const cplx N = std::conj(s.dark[0]) * s.dark[1] + std::conj(s.dark[2]) * s.dark[0];
    s.strain = std::sqrt(two_hc / (d.p0 * d.lambda)) * std::sqrt(std::norm(s.dark[0]) / d.p0) / (std::abs(N) / d.p0);
    return s;
}

SrTuning sr_tuning(const field& u, const field& w, const field& k4, const field& k5)
{
    using namespace mirrors;
    using hilbert::hflip;
    using propag::diffract;
    auto mul = [](const field& a, const field& b) {
        field r(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] * b[i];
        return r;
    };
    // The signal-recycling cavity from the beam splitter to SR1, its
    // reflection there and the way back (paths 10, 9, 8 with SR3 and SR2).
    auto sr_round = [&](const field& a) {
        field b = diffract(8, hflip(mul(srm2.rmapa, diffract(9, hflip(mul(srm3.rmapc, diffract(10, a)))))));
        field c = hflip(mul(srm1.rmapc, b));
        return diffract(10, hflip(mul(srm3.rmapc, diffract(9, hflip(mul(srm2.rmapa, diffract(8, c)))))));
    };
    // Half round trip of arm k and the arm's round-trip factor on its mode.
    auto half = [&](int k, const field& e) {
        const mirtype& end = k == 1 ? m12 : m22;
        return diffract(k, hflip(mul(end.rmapa, diffract(k, e))));
    };
    const field keep4 = propag::kernel(4), keep5 = propag::kernel(5);
    propag::setprop(4, k4);
    propag::setprop(5, k5);
    SrTuning r;
    for (int k : {1, 2}) {
        const field& e = k == 1 ? u : w;
        const mirtype& in = k == 1 ? m11 : m21;
        const field h = half(k, e);
        const cplx g = hilbert::hprod(e, hflip(mul(in.rmapc, h)));  // <e, RT(e)>
        const field v = mul(hflip(in.tmap), h);                      // leakage out of the arm
        field f;
        if (k == 1) {
            const field a = hflip(mul(split.rmapa, diffract(4, v)));  // toward the dark port
            f = diffract(4, hflip(mul(split.rmapa, sr_round(a))));    // back at the input mirror
        } else {
            const field a = mul(split.tmapw, diffract(5, v));
            f = diffract(5, mul(hflip(split.tmapw), sr_round(a)));
        }
        // What the arm mode receives, with the arm's own round-trip phase
        // taken out (the plane-wave leakage assumes an exact resonance).
        const cplx m = hilbert::hprod(e, mul(in.tmap, f)) * std::conj(g) / std::abs(g);
        // Plane-wave value of the same projection per unit K-phase factor:
        // t^2 (-i r_end) (i rsrm1)(i rsrm2)^2 (i rsrm3)^2 times (i rsa)^2 for
        // the north path (reflected twice by the splitter), ts^2 for the west.
        const double t = k == 1 ? t11 : t21, rend = k == 1 ? r12 : r22;
        const cplx bs = k == 1 ? (I * rsa) * (I * rsa) : cplx(ts * ts);
        const cplx pw = t * t * (-I * rend) * (I * rsrm1) * (I * rsrm2) * (I * rsrm2) * (I * rsrm3) * (I * rsrm3) * bs;
        const cplx ratio = m / (pw * hilbert::power(e));
        (k == 1 ? r.srx : r.sry) = std::arg(ratio);
        (k == 1 ? r.couplex : r.coupley) = std::abs(ratio);
    }
    propag::setprop(4, keep4);
    propag::setprop(5, keep5);
    return r;
}

}  // namespace planewave
