// Beams reflected by the anti-reflective face of the beam-splitter plate.
//
// Inside the plate, a beam that meets the anti-reflective face is partly
// reflected back (amplitude rsar), bounces on the coated face and leaves the
// plate parallel to the main beam but displaced sideways by the substrate
// walk-off (dxg0, plus a tilt-dependent part dxg1..dxg3), tilted by tetg and
// delayed by the optical path through the substrate (phg0 + phg1). Each term
// is one or two such copies of a beam at the splitter, each times a complex
// factor made of the splitter's amplitudes and that delay.
#include <cmath>

#include "interferometers/citf.hpp"
#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"
#include "beams/tilt.hpp"

namespace propag {

namespace {

// Single-precision value of sqrt(2), entering in double precision.
const double sq2 = static_cast<double>(1.4142135f);
constexpr double twopi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

// Component order of the copy tables.
enum Comp { sn1, sn2, sw, pw, pn, wp, np, ns1, ns2, ws, ncomp };

}  // namespace

SubstrateGeometry substrate_geometry()
{
    using mirrors::epbs, mirrors::nbs, mirrors::phis, mirrors::tetas;
    SubstrateGeometry g{};
    g.sbs = std::sqrt(2 * nbs * nbs - 1);
    g.tetg = 2 * g.sbs * tetas;
    g.dxg0 = sq2 * epbs / g.sbs;
    g.dxg1 = sq2 * epbs * tetas * std::abs(std::cos(phis));
    g.dxg2 = (1 + 2 / (g.sbs * g.sbs)) * sq2 * epbs * tetas * std::abs(std::cos(phis));
    g.dxg3 = (1 + 4 / (g.sbs * g.sbs)) * sq2 * epbs * tetas * std::abs(std::cos(phis));
    g.phg0 = twopi * sq2 * nbs * epbs * g.sbs / init::lambda;
    g.phg1 = twopi * sq2 * nbs * epbs * tetas / init::lambda;
    return g;
}

SubstrateCopy::SubstrateCopy(double d, double a, double tet, double rad)
{
    if (!std::isfinite(d))
        textio::fatal((textio::Rec() << "citf: beam-splitter substrate offset is not a finite number:" << d).str());
    // The tables are the library operations applied to an index field and to
    // a field of ones, so that a copy equals their composition exactly.
    const std::size_t n = hilbert::gridsize();
    field index(n), ones(n, cplx(1.0, 0.0));
    for (std::size_t q = 0; q < n; ++q) index[q] = cplx(static_cast<double>(q), 0.0);
    const field moved = utilities::htrans(index, d);
    src_.resize(n);
    for (std::size_t q = 0; q < n; ++q) src_[q] = static_cast<std::size_t>(moved[q].real());
    tilt_ = utilities::etilt(ones, tet, a, 0, 0);
    const field disc = mirutils::ediaph(ones, rad);
    in_.resize(n);
    for (std::size_t q = 0; q < n; ++q) in_[q] = disc[q] != cplx(0.0, 0.0);
}

void SubstrateCopy::apply(const field& e, cplx f, field& out, bool add) const
{
    const std::size_t n = src_.size();
    for (std::size_t q = 0; q < n; ++q) {
        cplx t(0.0, 0.0);
        if (in_[q]) {
            const cplx v = e[src_[q]];
            const double c = tilt_[q].real(), s = tilt_[q].imag();
            t = cplx(v.real() * c - v.imag() * s, v.imag() * c + v.real() * s);
        }
        const cplx p = f * t;
        out[q] = add ? out[q] + p : p;
    }
}

GhostBeams::GhostBeams(const SubstrateGeometry& g)
{
    using mirrors::phis, mirrors::rsar, mirrors::rsc, mirrors::ts, mirrors::tsar;
    for (double v : {g.sbs, g.tetg, g.dxg0, g.dxg1, g.dxg2, g.dxg3, g.phg0, g.phg1})
        if (!std::isfinite(v))
            textio::fatal((textio::Rec() << "citf: beam-splitter substrate geometry is not finite (nbs, epbs,"
                                         << "tetas, phis =" << mirrors::nbs << mirrors::epbs << mirrors::tetas
                                         << phis << "); the anti-reflective-face beams cannot be placed")
                              .str());
    const double ap = phis + pi;  // azimuth of the copies that leave on the other side
    const double d01 = g.dxg0 + g.dxg1, d02 = g.dxg0 + g.dxg2, d03 = g.dxg0 + g.dxg3;
    const double m01 = -g.dxg0 - g.dxg1, m02 = -g.dxg0 - g.dxg2, m03 = -g.dxg0 - g.dxg3;
    const double rad = mirrors::rms;
    copy_[sn1] = SubstrateCopy(d01, phis, g.tetg, rad);
    copy_[sn2] = SubstrateCopy(m03, ap, g.tetg, rad);
    copy_[sw] = SubstrateCopy(m02, ap, g.tetg, rad);
    copy_[pw] = SubstrateCopy(d02, phis, g.tetg, rad);
    copy_[pn] = SubstrateCopy(d03, phis, g.tetg, rad);
    copy_[wp] = SubstrateCopy(m02, phis, g.tetg, rad);
    copy_[np] = SubstrateCopy(d02, ap, g.tetg, rad);
    copy_[ns1] = SubstrateCopy(m01, phis, g.tetg, rad);
    copy_[ns2] = SubstrateCopy(d03, ap, g.tetg, rad);
    copy_[ws] = SubstrateCopy(m03, phis, g.tetg, rad);

    // Delay through the substrate, forward and backward.
    const double phg = g.phg1 + g.phg0;
    const cplx ep(std::cos(phg), std::sin(phg)), em(std::cos(phg), -std::sin(phg));
    const cplx i(0.0, 1.0);
    f_[sn1] = i * rsar * em;
    f_[sn2] = i * rsar * (rsc * rsc) * (tsar * tsar) * ep;
    f_[sw] = -rsc * rsar * tsar * ts * ep;
    f_[pw] = i * rsar * (ts * ts) * ep;
    f_[pn] = -rsar * tsar * ts * rsc * ep;
    f_[wp] = i * rsar * (ts * ts) * ep;
    f_[np] = -rsar * rsc * ep;
    f_[ns1] = i * rsar * em;
    f_[ns2] = i * rsar * (rsc * rsc) * (tsar * tsar) * ep;
    f_[ws] = -rsc * rsar * ep;
}

void GhostBeams::first_group(const field& ebs, const field& esbs, field& egsn, field& egsw, field& egpw,
                             field& egpn) const
{
    copy_[sn1].apply(esbs, f_[sn1], egsn, false);
    copy_[sn2].apply(esbs, f_[sn2], egsn, true);
    copy_[sw].apply(esbs, f_[sw], egsw, false);
    copy_[pw].apply(ebs, f_[pw], egpw, false);
    copy_[pn].apply(ebs, f_[pn], egpn, false);
}

void GhostBeams::second_group(const field& enbs, const field& ewbs, field& egwp, field& egnp, field& egns,
                              field& egws) const
{
    copy_[wp].apply(ewbs, f_[wp], egwp, false);
    copy_[np].apply(enbs, f_[np], egnp, false);
    copy_[ns1].apply(enbs, f_[ns1], egns, false);
    copy_[ns2].apply(enbs, f_[ns2], egns, true);
    copy_[ws].apply(ewbs, f_[ws], egws, false);
}

}  // namespace propag
