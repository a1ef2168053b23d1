#include "mirrors/mirutils.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "mirrors/mirrors.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "files/textio.hpp"

namespace mirutils {

namespace {

constexpr double pi = std::numbers::pi;

// Squared width of the Gaussian weight of the fits: the beam on a mirror of
// curvature radius rc facing a flat mirror at lc for a kind starting with
// "curv", the input waist otherwise.
double weight_w2(std::string_view kind, double rc, double lc)
{
    if (kind.substr(0, 4) == "curv") return init::lambda * rc * std::sqrt(lc / (rc - lc)) / pi;
    return init::w0 * init::w0;
}

// Weighted least-squares slope of z ~ c + b*D; the curvature radius is 0.5/b.
struct CurvSums {
    double s0 = 0, s1 = 0, s2 = 0, sz = 0, s1z = 0;
    void add(double d, double w2, double z)
    {
        const double g = std::exp(-2.0 * d / w2);
        s0 += g;
        s1 += g * d;
        s2 += g * d * d;
        sz += g * z;
        s1z += g * d * z;
    }
    double radius() const
    {
        const double b = (s0 * s1z - s1 * sz) / (s0 * s2 - s1 * s1);
        return 0.5 / b;
    }
};

}  // namespace

void alloc_workmaps()
{
    cfinal = hilbert::newrgrid();
    trans = hilbert::newrgrid();
    lens = hilbert::newrgrid();
    cdef = hilbert::newrgrid();
    thermcs = hilbert::newrgrid();
}

void clear_workmaps()
{
    for (rgrid* m : {&lens, &trans, &cdef, &thermcs, &cfinal}) std::fill(m->begin(), m->end(), 0.0);
}

void release_workmaps()
{
    for (rgrid* m : {&lens, &trans, &cdef, &thermcs, &cfinal}) hilbert::release(*m);
}

// ---------------------------------------------------------------------------
// Reflection maps of one mirror face
// ---------------------------------------------------------------------------

namespace {

// Single-precision constants of the beam splitter's 45-degree geometry: the
// map is stretched by sqrt(2) along x and its height projected by 1/sqrt(2).
const double bs_hfac = static_cast<double>(0.70710677f);
const double bs_xfac = static_cast<double>(1.4142135f);
// Semi-axis ratio of the beam splitter's elliptic aperture in x (1/sqrt(2)).
constexpr double bs_ell = 0.7071067811865476;

bool has_map(std::string_view name) { return !textio::same(name, "nomap"); }

// How the surface height of a face is built.
enum class Height {
    plain_thermal,  // r^2/2R + M + cdef - T + thermcs   (NE, WE, NIar, WIar)
    plain,          // r^2/2R + M + cdef - T             (NI, WI, PR, SR)
    rm1,            // a^2 b^2 r^2/2R + M - T            (PRM1, SRM1)
    rm2,            // a^2 (x^2/cos a + y^2 cos a)/2R + M - T (PRM2, SRM2)
    rm3,            // (x^2/cos a + y^2 cos a)/2R + M - T (PRM3, SRM3)
    bs              // projected measured map only        (BS)
};
// Which reflection values the two maps take.
enum class Refl { end, input, rm1, rm2, rm3, bs };

struct Face {
    double radius = 0, ox = 0, oy = 0, tet = 0, psi = 0, rc = 0;
    double r1 = 0, r2 = 0;                         // reflectivities of the first and second map
    double alpha = 0, beta = 0, z0 = 0, z1 = 0, ast = 0;
    Height h = Height::plain;
    Refl rf = Refl::end;
};

Face coating_face(std::string_view code)
{
    using namespace mirrors;
    const std::string c(textio::trim(code));
    Face f;
    auto set = [&f](double radius, double ox, double oy, double tet, double psi, double rc, double r1,
                    double r2, Height h, Refl rf) {
        f.radius = radius; f.ox = ox; f.oy = oy; f.tet = tet; f.psi = psi; f.rc = rc;
        f.r1 = r1; f.r2 = r2; f.h = h; f.rf = rf;
    };
    auto prside = [&f] { f.alpha = mirrors::alphar; f.beta = mirrors::betar; f.z0 = mirrors::z0r; f.z1 = mirrors::z1r; };
    auto srside = [&f] { f.alpha = mirrors::alphas; f.beta = mirrors::betas; f.z0 = mirrors::z0s; f.z1 = mirrors::z1s; };
    if (c == "NE") set(rm12, tx12, ty12, tet12, phi12, rayc1, r12, 0, Height::plain_thermal, Refl::end);
    else if (c == "WE") set(rm22, tx22, ty22, tet22, phi22, rayc2, r22, 0, Height::plain_thermal, Refl::end);
    else if (c == "NI") set(rm11, tx11, ty11, tet11, phi11, rayc11, r11a, r11c, Height::plain, Refl::input);
    else if (c == "NIar") set(rm11, tx11, ty11, tet11, phi11, rayc11ar, r11ar, r11ar, Height::plain_thermal, Refl::input);
    // The west input mirror and the single recycling mirrors take their translations with the opposite sign.
    else if (c == "WI") set(rm21, -tx21, -ty21, tet21, phi21, rayc21, r21a, r21c, Height::plain, Refl::input);
    else if (c == "WIar") set(rm21, -tx21, -ty21, tet21, phi21, rayc21ar, r21ar, r21ar, Height::plain_thermal, Refl::input);
    else if (c == "PRM1") { set(rmprm1, txr1, tyr1, tetr1, phir1, raycprm1, rprm1, rprm1, Height::rm1, Refl::rm1); prside(); }
    else if (c == "PRM2") { set(rmprm2, txr2, tyr2, tetr2, phir2, raycprm2, rprm2, 0, Height::rm2, Refl::rm2); prside(); f.ast = astr2; }
    else if (c == "PRM3") { set(rmprm3, txr3, tyr3, tetr3, phir3, raycprm3, 0, rprm3, Height::rm3, Refl::rm3); prside(); f.ast = astr3; }
    else if (c == "PR") set(rmrec, -txr, -tyr, tetr, phir, raycr, rr, rr, Height::plain, Refl::input);
    else if (c == "SR") set(rmsrec, -txd, -tyd, tetd, phid, raycd, rd, rd, Height::plain, Refl::input);
    else if (c == "SRM1") {
        set(rmsrm1, txd1, tyd1, tetd1, phid1, raycsrm1, rsrm1, rsrm1, Height::rm1, Refl::rm1); srside();
        // SR1's reflection through the substrate (rmapa) meets no beam of the
        // detector: it is the surface on which the output mode cleaner's
        // reference mode is laid, and only its phase and aperture count. An
        // SR1 that reflects nothing keeps that surface with unit modulus, so
        // that the reference stays defined.
        if (rsrm1 == 0.0) f.r1 = 1.0;
    }
    else if (c == "SRM2") { set(rmsrm2, txd2, tyd2, tetd2, phid2, raycsrm2, rsrm2, 0, Height::rm2, Refl::rm2); srside(); f.ast = asts2; }
    else if (c == "SRM3") { set(rmsrm3, txd3, tyd3, tetd3, phid3, raycsrm3, 0, rsrm3, Height::rm3, Refl::rm3); srside(); f.ast = asts3; }
    else if (c == "BS") set(rms, 0, 0, 0, 0, 0, rsc, rsa, Height::bs, Refl::bs);
    else textio::fatal(" unknown mirror code in the reflection maps: " + c);
    return f;
}

// Centre of a mirror in the frame a map routine computes its face in.
struct Offset {
    double x, y;
};

// The coating routine's frame: the mirror sits at the offset of its code.
Offset coating_offset(std::string_view code)
{
    const Face f = coating_face(code);
    return {f.ox, f.oy};
}

// The build stores a transmission map mirrored in x, and the models apply it
// as stored to the beam that enters through the substrate, the beam that the
// reflection through the substrate (stored as the coating routine computes
// it) also meets. Both must lie under the same mirror, so the substrate is
// computed in the frame mirrored in x from the coating's: the mirror's centre
// lies at the coating's x offset with the opposite sign, and at its y offset.
Offset substrate_offset(std::string_view code)
{
    const Offset o = coating_offset(code);
    return {-o.x, o.y};
}

// Parity of the frame of a mirror's coating, the frame of the beam its coated
// face sends off: +1 when that beam is reached from the input beam through an
// even number of reflections (each mirrors x), -1 through an odd number. The
// input beam crosses PR1 (+1); PR2 sends it off mirrored (-1), PR3 back (+1)
// to the splitter. The north arm takes the transmitted beam: ITMx's coated
// face sends off +1, ETMx's -1. The west arm takes the reflected one: ETMy's
// coated face sends off +1, ITMy's -1. The signal-recycling side receives the
// arms' recombined beam in the +1 frame: SR3 sends off -1, SR2 +1, SR1 -1.
// The single recycling mirrors stand where PR1 and SR1 stand.
int frame_parity(std::string_view code)
{
    const std::string c(textio::trim(code));
    if (c == "NI" || c == "WE" || c == "PRM1" || c == "PRM3" || c == "PR" || c == "SRM2") return 1;
    if (c == "NE" || c == "WI" || c == "PRM2" || c == "SRM1" || c == "SRM3" || c == "SR") return -1;
    textio::fatal(" unknown mirror code in the alignment of its map: " + c);
}

// i r e^(-i phi) and i r e^(+i phi).
inline cplx refl_minus(double r, double phi) { return {r * std::sin(phi), r * std::cos(phi)}; }
inline cplx refl_plus(double r, double phi) { return {-r * std::sin(phi), r * std::cos(phi)}; }

}  // namespace

Point beam_on_map(std::string_view code, bool substrate)
{
    // The input beam lies at (txe0, tye0) in the +1 frame, at (-txe0, tye0)
    // in the -1 frame; the map's origin lies under the mirror's centre.
    const int p = frame_parity(code);
    const Offset o = coating_offset(code);
    const Point c{p * init::txe0 - o.x, init::tye0 - o.y};
    // The substrate's frame is the coating's mirrored in x.
    return substrate ? Point{-c.x, c.y} : c;
}

void coating(std::string_view code, std::string_view name, field& first, field& second)
{
    const Face f = coating_face(code);
    const bool map = has_map(name);
    const double lambda = init::lambda;
    const double cpsi = std::cos(f.psi), spsi = std::sin(f.psi);
    const double cast = std::cos(f.ast);

    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = init::ndimy == 1 ? 0.0 : hilbert::ycoord(j) - f.oy;
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = init::ndimx == 1 ? 0.0 : hilbert::xcoord(i) - f.ox;
            const std::size_t k = hilbert::idx(i, j);
            const double r2 = x * x + y * y;

            bool inside;
            if (f.h == Height::bs) {
                const double u = x / (bs_ell * f.radius), v = y / f.radius;
                inside = u * u + v * v <= 1.0;
            } else {
                inside = r2 <= f.radius * f.radius;
            }
            if (!inside) {
                cfinal[k] = 0.0;
                first[k] = 0.0;
                second[k] = 0.0;
                continue;
            }

            double h;
            if (f.h == Height::bs) {
                h = map ? bs_hfac * rugfact * interpol::finter(bs_xfac * x, y, 2) : 0.0;
            } else {
                const double m = map ? rugfact * interpol::finter(x, y, 2) : 0.0;
                const double t = f.tet * (x * cpsi + y * spsi);
                switch (f.h) {
                case Height::plain_thermal: h = r2 / (2.0 * f.rc) + m + cdef[k] - t + thermcs[k]; break;
                case Height::plain: h = r2 / (2.0 * f.rc) + m + cdef[k] - t; break;
                case Height::rm1: h = f.alpha * f.alpha * f.beta * f.beta * r2 / (2.0 * f.rc) + m - t; break;
                case Height::rm2:
                    h = f.alpha * f.alpha * (x * x / cast + y * y * cast) / (2.0 * f.rc) + m - t;
                    break;
                default: h = (x * x / cast + y * y * cast) / (2.0 * f.rc) + m - t; break;
                }
            }
            cfinal[k] = h;
            const double phi = 4.0 * pi * cfinal[k] / lambda;

            switch (f.rf) {
            case Refl::end:
                first[k] = refl_minus(f.r1, phi);
                second[k] = 0.0;
                break;
            case Refl::input:
                first[k] = refl_plus(f.r1, phi);
                second[k] = refl_minus(f.r2, phi);
                break;
            case Refl::rm1: {
                // The beam-size ratio of the folded cavity turns into the
                // quadratic phase of the recycling mirror's equivalent lens.
                const double phi1 = phi - 2.0 * pi * f.beta * r2 / (lambda * f.z1);
                first[k] = refl_plus(f.r1, phi1);
                second[k] = refl_minus(f.r2, phi1);
                break;
            }
            case Refl::rm2: {
                const double phi2 = phi - pi * f.alpha * r2 / (lambda * f.z0) + pi * r2 / (lambda * f.z1);
                first[k] = refl_minus(f.r1, phi2);
                second[k] = 0.0;
                break;
            }
            case Refl::rm3: {
                const double phi3 = phi + pi * r2 / (lambda * f.z0);
                first[k] = 0.0;
                second[k] = refl_minus(f.r2, phi3);
                break;
            }
            case Refl::bs:
                first[k] = refl_minus(f.r1, phi);
                second[k] = refl_plus(f.r2, phi);
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Substrate transmission phase of one mirror
// ---------------------------------------------------------------------------

namespace {

enum class Subst { input, inputar, rm1, single, bs };

struct Substrate {
    double radius = 0, rt = 0, ox = 0, oy = 0, rc = 0, n = 0, alpha = 0, beta = 0, z1 = 0;
    Subst kind = Subst::input;
};

Substrate substrate(std::string_view code)
{
    using namespace mirrors;
    const std::string c(textio::trim(code));
    Substrate s;
    auto set = [&s](double radius, double rt, double rc, double n, Subst kind) {
        s.radius = radius; s.rt = rt; s.rc = rc; s.n = n; s.kind = kind;
    };
    if (c == "NI") set(rm11, rm11t, rayc11, nni, Subst::input);
    else if (c == "NIar") set(rm11, rm11t, rayc11ar, nni, Subst::inputar);
    else if (c == "WI") set(rm21, rm21t, rayc21, nwi, Subst::input);
    else if (c == "WIar") set(rm21, rm21t, rayc21ar, nwi, Subst::inputar);
    else if (c == "PRM1") {
        set(rmprm1, rmprm1t, raycprm1, nprm1, Subst::rm1);
        s.alpha = alphar; s.beta = betar; s.z1 = z1r;
    } else if (c == "SRM1") {
        set(rmsrm1, rmsrm1t, raycsrm1, nsrm1, Subst::rm1);
        s.alpha = alphas; s.beta = betas; s.z1 = z1s;
    } else if (c == "PR") set(rmrec, rmrect, 0, 0, Subst::single);
    else if (c == "SR") set(rmsrec, rmsrect, 0, 0, Subst::single);
    else if (c == "BS") set(rms, rmst, 0, 0, Subst::bs);
    else textio::fatal(" unknown mirror code in the transmission maps: " + c);
    const Offset o = substrate_offset(c);
    s.ox = o.x;
    s.oy = o.y;
    return s;
}

}  // namespace

void transmission(std::string_view code, std::string_view name, field& t)
{
    const Substrate s = substrate(code);
    const bool map = has_map(name);
    const double lambda = init::lambda;

    // Mean of the substrate map over its own disc, centred on the grid. Only
    // the samples where the map is not exactly 0 are counted.
    double mean = 0.0;
    if (map) {
        double sum = 0.0;
        long count = 0;
        for (int j = 1; j <= init::ndimy; ++j) {
            const double y = hilbert::ycoord(j);
            for (int i = 1; i <= init::ndimx; ++i) {
                const double x = hilbert::xcoord(i);
                if (x * x + y * y > s.rt * s.rt) continue;
                const double v = s.kind == Subst::bs ? interpol::finter(bs_xfac * x, y, 2)
                                                     : interpol::finter(x, y, 2);
                sum += v;
                if (v != 0.0) ++count;
            }
        }
        // With no nonzero sample the map is zero over its disc: its mean is 0.
        mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
    }

    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = init::ndimy == 1 ? 0.0 : hilbert::ycoord(j) - s.oy;
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = init::ndimx == 1 ? 0.0 : hilbert::xcoord(i) - s.ox;
            const std::size_t k = hilbert::idx(i, j);

            if (s.kind == Subst::bs) {
                const double u = x / (bs_ell * s.radius), v = y / s.radius;
                if (u * u + v * v > 1.0) {
                    trans[k] = 0.0;
                    t[k] = 0.0;
                    continue;
                }
                double p = 0.0;
                if (map) {
                    const double ut = x / (bs_ell * s.rt), vt = y / s.rt;
                    p = ut * ut + vt * vt <= 1.0 ? interpol::finter(bs_xfac * x, y, 2) : mean;
                }
                trans[k] = p;
                const double ph = 2.0 * pi * trans[k] / lambda;
                t[k] = cplx(std::cos(ph), std::sin(ph));
                continue;
            }

            const double r2 = x * x + y * y;
            if (r2 > s.radius * s.radius) {
                trans[k] = 0.0;
                t[k] = 0.0;
                continue;
            }
            double c = 0.0;
            if (s.kind == Subst::input || s.kind == Subst::inputar)
                c = -(s.n - 1.0) * r2 / (4.0 * s.rc);
            else if (s.kind == Subst::rm1)
                c = -(s.n - 1.0) * s.alpha * s.alpha * s.beta * s.beta * r2 / (4.0 * s.rc);
            double q = 0.0;
            if (map) q = r2 <= s.rt * s.rt ? interpol::finter(x, y, 2) : mean;
            trans[k] = q + c + lens[k] + thermcs[k];
            const double p = trans[k];

            switch (s.kind) {
            case Subst::input: {
                const double ph = 4.0 * pi * p / lambda;
                t[k] = cplx(std::cos(ph), -std::sin(ph));
                break;
            }
            case Subst::rm1: {
                const double ph = 4.0 * pi * p / lambda - pi * s.beta * r2 / (lambda * s.z1);
                t[k] = cplx(std::cos(ph), -std::sin(ph));
                break;
            }
            case Subst::single: {
                // The single recycling mirrors cross their substrate once
                // (factor 2 pi) with the opposite sign.
                const double ph = 2.0 * pi * p / lambda;
                t[k] = cplx(std::cos(ph), std::sin(ph));
                break;
            }
            default: break;  // anti-reflective faces keep t inside the aperture
            }
        }
    }
}

field ediaph(const field& e, double rad)
{
    field r = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i);
            const std::size_t k = hilbert::idx(i, j);
            if (std::sqrt(x * x + y * y) <= rad) r[k] = e[k];
        }
    }
    return r;
}

void mircurv(std::string_view kind, const rgrid& z, double xc, double yc, double rad, double rc,
             double lc)
{
    const double w2 = weight_w2(kind, rc, lc);
    CurvSums s;
    for (int j = 1; j <= init::ndimy; ++j) {
        // A direction of one sample sits at the beam position.
        const double yy = init::ndimy == 1 ? yc : hilbert::ycoord(j);
        for (int i = 1; i <= init::ndimx; ++i) {
            const double xx = init::ndimx == 1 ? xc : hilbert::xcoord(i);
            if (xx * xx + yy * yy > rad * rad) continue;
            const double x = xx - xc, y = yy - yc;
            s.add(x * x + y * y, w2, z[hilbert::idx(i, j)]);
        }
    }
    rcfit = s.radius();
}

void alignment(std::string_view kind, double xc, double yc, double rad, double rc, double lc)
{
    using interpol::map;
    const int nx = interpol::nx, ny = interpol::ny;
    const bool curv = kind.substr(0, 4) == "curv";
    auto xt = [](int i) { return interpol::xinf + (i - 1) * interpol::dxal; };
    auto yt = [](int j) { return interpol::yinf + (j - 1) * interpol::dyal; };

    // With a curvature weight the mirror's own curvature is put back on the
    // map during the fits, so that the tilt seen by the off-centre beam is
    // removed together with the map's tilt.
    if (curv)
        for (int j = 1; j <= ny; ++j)
            for (int i = 1; i <= nx; ++i) {
                const double x = xt(i), y = yt(j);
                map(i, j) += (x * x + y * y) / (2.0 * rc);
            }
    const double w2 = weight_w2(kind, rc, lc);
    auto in_region = [rad](double x, double y) { return x * x + y * y <= rad * rad; };

    // Weighted least-squares plane about the beam position.
    double sw = 0, sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
    for (int j = 1; j <= ny; ++j) {
        const double yy = yt(j);
        for (int i = 1; i <= nx; ++i) {
            const double xx = xt(i);
            if (!in_region(xx, yy)) continue;
            const double x = xx - xc, y = yy - yc, z = map(i, j);
            const double g = std::exp(-2.0 * (x * x + y * y) / w2);
            sw += g;
            sx += g * x;
            sy += g * y;
            sz += g * z;
            sxx += g * x * x;
            syy += g * y * y;
            sxy += g * x * y;
            sxz += g * x * z;
            syz += g * y * z;
        }
    }
    const double mx = sx / sw, my = sy / sw, mz = sz / sw;
    const double cxx = sxx / sw - mx * mx, cyy = syy / sw - my * my, cxy = sxy / sw - mx * my;
    const double cxz = sxz / sw - mx * mz, cyz = syz / sw - my * mz;
    const double det = cxx * cyy - cxy * cxy;
    const double a = (cyy * cxz - cxy * cyz) / det;
    const double b = (cxx * cyz - cxy * cxz) / det;
    const double c = mz - a * mx - b * my;

    // Removal of the plane inside the region, then the curvature of what is left.
    CurvSums s;
    for (int j = 1; j <= ny; ++j) {
        const double yy = yt(j);
        for (int i = 1; i <= nx; ++i) {
            const double xx = xt(i);
            if (!in_region(xx, yy)) continue;
            map(i, j) = map(i, j) - a * (xx - xc) - b * (yy - yc) - c;
        }
    }
    for (int j = 1; j <= ny; ++j) {
        const double yy = yt(j);
        for (int i = 1; i <= nx; ++i) {
            const double xx = xt(i);
            if (!in_region(xx, yy)) continue;
            const double x = xx - xc, y = yy - yc;
            s.add(x * x + y * y, w2, map(i, j));
        }
    }
    rcfit = s.radius();

    if (curv)
        for (int j = 1; j <= ny; ++j)
            for (int i = 1; i <= nx; ++i) {
                const double x = xt(i), y = yt(j);
                map(i, j) -= (x * x + y * y) / (2.0 * rc);
            }
}

// ---------------------------------------------------------------------------
// Thermal-lens, coating-deformation and thermal-compensation loaders
// ---------------------------------------------------------------------------

namespace {

// Reads the map file, aligns it about (xc, yc) and samples it onto the grid
// inside the disc of radius rad about the mirror's centre o: the map moves
// with the mirror, in the frame of the map routine that adds it to a face.
void load_thermal(const std::string& file, rgrid& out, double xc, double yc, double rad, double rc,
                  double lc, Offset o)
{
    interpol::takemap(std::string(textio::trim(file)));
    alignment("curv", xc, yc, rad, rc, lc);
    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = init::ndimy == 1 ? 0.0 : hilbert::ycoord(j) - o.y;
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = init::ndimx == 1 ? 0.0 : hilbert::xcoord(i) - o.x;
            out[hilbert::idx(i, j)] = x * x + y * y <= rad * rad ? interpol::finter(x, y, 2) : 0.0;
        }
    }
}

}  // namespace

// The thermal lens lies in the substrate; a coating deformation on the coated
// face; a thermal-compensation map on the coated face of an end mirror and in
// the substrate of an input mirror.
void thermalens(std::string_view code, double xc, double yc, double rad, double rc, double lc)
{
    const std::string_view c = textio::trim(code);
    const std::string* file = nullptr;
    if (c == "NI") file = &ndefichtl11;
    else if (c == "WI") file = &ndefichtl21;
    else textio::fatal(" error in the name of the mirror for the thermal lensing");
    load_thermal(*file, lens, xc, yc, rad, rc, lc, substrate_offset(c));
}

void cthdef(std::string_view code, double xc, double yc, double rad, double rc, double lc)
{
    const std::string_view c = textio::trim(code);
    const std::string* file = nullptr;
    if (c == "NI") file = &ndefichcdef11;
    else if (c == "WI") file = &ndefichcdef21;
    else if (c == "NE") file = &ndefichcdef12;
    else if (c == "WE") file = &ndefichcdef22;
    else textio::fatal(" error in the name of the mirror for the coating deformation");
    load_thermal(*file, cdef, xc, yc, rad, rc, lc, coating_offset(c));
}

void tcomps(std::string_view code, double xc, double yc, double rad, double rc, double lc)
{
    const std::string_view c = textio::trim(code);
    const std::string* file = nullptr;
    bool substrate = false;
    if (c == "NI" || c == "WI") {
        file = c == "NI" ? &ndefichtcs11 : &ndefichtcs21;
        substrate = true;
    } else if (c == "NE") file = &ndefichtcs12;
    else if (c == "WE") file = &ndefichtcs22;
    // The compensation loader shares the deformation loader's message.
    else textio::fatal(" error in the name of the mirror for the coating deformation");
    load_thermal(*file, thermcs, xc, yc, rad, rc, lc, substrate ? substrate_offset(c) : coating_offset(c));
}

}  // namespace mirutils
