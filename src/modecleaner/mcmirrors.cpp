#include "modecleaner/mcmirrors.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "beams/numguard.hpp"
#include "files/textio.hpp"

namespace mirrors {

namespace {

// Single-precision constants of the build, each written once and widened.
constexpr float sqrt2_f = 1.4142135f;        // x factor of the flat-mirror map reading
constexpr float rsqrt2_f = 0.70710677f;      // flat-mirror height factor (first form)
constexpr float mc_sin_f = 0.04325f;         // numerator of the end mirror's sine of incidence (m)
constexpr float maprot_f = 0.2967f;          // turn of the end mirror's coating map (rad)
constexpr float endrad_f = 0.0364f;          // fixed end-mirror outline (second form, m)

// Half-width factor of the flat mirrors' elliptical outline (double precision).
constexpr double rsqrt2 = 0.7071067811865476;
constexpr double four_pi = 12.566370614359172;

bool g_fresh = false;

bool hasmap(const std::string& name) { return !textio::same(name, "nomap"); }

// Loads the coating map `name` and returns the smallest absolute limit of its
// table grid, the radius the map covers.
double loadmap(const std::string& name)
{
    interpol::takemap(std::string(textio::trim(name)));
    return std::min({std::abs(interpol::xinf), std::abs(interpol::xsup), std::abs(interpol::yinf),
                     std::abs(interpol::ysup)});
}

// Which of the two reflection maps of a flat mirror holds e^(-i phi) (and is
// then mirrored in x): the cavity-side face.
enum class Face { c_is_cavity, a_is_cavity };

// One flat mirror (step 3 for the input, step 4 for the output mirror):
// elliptical outline, optional map with height factor hfac, maps i r e^(-+i phi).
void flatmirror(mirtype& m, const std::string& name, double& rm, double r, double t, double hfac, Face face)
{
    std::fill(mirutils::cfinal.begin(), mirutils::cfinal.end(), 0.0);
    m.tmap = hilbert::newfield();
    m.rmapa = hilbert::newfield();
    m.rmapc = hilbert::newfield();
    const bool withmap = hasmap(name);
    if (withmap) rm = loadmap(name);
    const double ax = rm * rsqrt2;
    const double xread = static_cast<double>(sqrt2_f);
    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i);
            const double qx = x / ax, qy = y / rm;
            const double q = qx * qx + qy * qy;
            if (q > 1.0) continue;  // outside; a q that is not a number counts as inside
            const std::size_t k = hilbert::idx(i, j);
            const double h = withmap ? hfac * interpol::finter(xread * x, y, 2) : 0.0;
            mirutils::cfinal[k] = h;
            const double phi = four_pi * h / init::lambda;
            const double s = r * std::sin(phi), c = r * std::cos(phi);
            const cplx minus(s, c);   // i r e^(-i phi)
            const cplx plus(-s, c);   // i r e^(+i phi)
            if (face == Face::c_is_cavity) {
                m.rmapc[k] = minus;
                m.rmapa[k] = plus;
            } else {
                m.rmapa[k] = minus;
                m.rmapc[k] = plus;
            }
            m.tmap[k] = cplx(t, 0.0);
        }
    }
    field& cav = face == Face::c_is_cavity ? m.rmapc : m.rmapa;
    cav = hilbert::hflip(cav);
}

// The end mirror (step 5): curvature term of the astigmatic incidence, map
// turned by the map rotation angle; `fixed` selects the second form's fixed
// outline and radial continuation of the map beyond rmmcend.
void endmirror(bool fixed)
{
    mirtype& m = mcend;
    std::fill(mirutils::cfinal.begin(), mirutils::cfinal.end(), 0.0);
    m.tmap = hilbert::newfield();
    m.rmapa = hilbert::newfield();
    m.rmapc = hilbert::newfield();
    const double a = std::asin(static_cast<double>(mc_sin_f) / init::limc);
    const double ca = std::cos(a);
    const double c2 = ca * ca, c3 = ca * ca * ca;
    const bool withmap = hasmap(ndefichcmcend);
    if (withmap) rmmcend = loadmap(ndefichcmcend);
    const double theta = static_cast<double>(maprot_f);
    const double ct = std::cos(theta), st = std::sin(theta);
    const double rfix = static_cast<double>(endrad_f);
    const double outline2 = fixed ? rfix * rfix : rmmcend * rmmcend;
    const double rm2 = rmmcend * rmmcend;
    const double r = rmcend, t = tmcend;
    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= init::ndimx; ++i) {
            const double x = hilbert::xcoord(i);
            const double rho2 = x * x + y * y;
            if (rho2 > outline2) continue;
            const std::size_t k = hilbert::idx(i, j);
            const double curv = (x * x * c2 + y * y) * 0.5 / (c3 * raycmcend);
            double h = curv;
            if (withmap) {
                double xr = x, yr = y;
                if (fixed && rho2 > rm2) {
                    // Beyond the map's radius: the map value of the point on
                    // the same ray one x step inside that radius.
                    const double s = (rmmcend - init::dx) / std::sqrt(rho2);
                    xr = s * x;
                    yr = s * y;
                }
                const double u = xr * ct + yr * st;
                const double v = yr * ct - xr * st;
                h = mirutils::rugfact * interpol::finter(u, v, 2) + curv;
            }
            mirutils::cfinal[k] = h;
            const double phi = four_pi * h / init::lambda;
            const double s = r * std::sin(phi), c = r * std::cos(phi);
            m.rmapa[k] = cplx(c, -s);  // r e^(-i phi)
            m.rmapc[k] = cplx(c, s);   // r e^(+i phi)
            m.tmap[k] = cplx(t, 0.0);
        }
    }
    m.rmapa = hilbert::hflip(m.rmapa);
}

bool anyallocated()
{
    for (const mirtype* m : {&mcin, &mcout, &mcend})
        if (!m->tmap.empty() || !m->rmapa.empty() || !m->rmapc.empty()) return true;
    return !mirutils::cfinal.empty();
}

// The 19-record summary, input, end, output mirror.
void summary()
{
    struct Line {
        const char* label;
        const std::string* name;  // a name line when set, else a value line
        double v;
    };
    const std::vector<Line> lines = {
        {"Filename of the Input mirror HR coating map=", &ndefichcmcin, 0},
        {"Input mirror HR coating reflectivity  RMCin=", nullptr, rmcin * rmcin},
        {"Input mirror HR coating transmission  TMCin=", nullptr, tmcin * tmcin},
        {"Input mirror HR coating losses pMCin=", nullptr, pmcin},
        {"Input mirror radius rmMCin=", nullptr, rmmcin},
        {"Filename of the End mirror HR coating map=", &ndefichcmcend, 0},
        {"End mirror HR coating reflectivity  RMCend=", nullptr, rmcend * rmcend},
        {"End mirror HR coating transmission  TMCend=", nullptr, tmcend * tmcend},
        {"End mirror HR coating losses pMCend=", nullptr, pmcend},
        {"End mirror radius rmMCend=", nullptr, rmmcend},
        {"End mirror curvature radius raycMCend=", nullptr, raycmcend},
        {"Filename of the Output mirror HR coating map=", &ndefichcmcout, 0},
        {"Output mirror HR coating reflectivity  RMCout=", nullptr, rmcout * rmcout},
        {"Output mirror HR coating transmission  TMCout=", nullptr, tmcout * tmcout},
        {"Output mirror HR coating losses pMCout=", nullptr, pmcout},
        {"Output mirror radius rmMCout=", nullptr, rmmcout},
    };
    init::Results f;
    textio::write_rows(f, {textio::text_row(" "), textio::text_row(" "),
                           textio::text_row("*************** Mirror parameters ***************")});
    for (const Line& l : lines)
        f.line(std::string(l.label) + (l.name ? textio::fixed(*l.name, 80) : textio::ES(l.v, 13, 6)));
    f.flush();
}

void build(bool second)
{
    if (!g_fresh)
        textio::fatal(" The mode-cleaner mirrors cannot be built twice from one setting of their parameters:"
                      " the transmissions were already turned into amplitudes; set them again (setimc)"
                      " before the next build");
    if (anyallocated())
        textio::fatal(" allocation error: the mode-cleaner mirror maps or the height map cfinal are still"
                      " allocated; release them before building the mode-cleaner mirrors");
    g_fresh = false;

    mirutils::cfinal = hilbert::newrgrid();

    // Amplitudes: input, end, output mirror.
    tmcin = std::sqrt(tmcin);
    rmcin = numguard::amplitude(1.0 - tmcin * tmcin - pmcin);
    tmcend = std::sqrt(tmcend);
    rmcend = numguard::amplitude(1.0 - tmcend * tmcend - pmcend);
    tmcout = std::sqrt(tmcout);
    rmcout = numguard::amplitude(1.0 - tmcout * tmcout - pmcout);

    // Map height factor of the flat mirrors: 1/sqrt(2) projects the 45-degree
    // surface, the second form takes sqrt(2) (twice the first).
    const double hfac = second ? static_cast<double>(sqrt2_f) * mirutils::rugfact
                               : mirutils::rugfact * static_cast<double>(rsqrt2_f);
    flatmirror(mcin, ndefichcmcin, rmmcin, rmcin, tmcin, hfac, Face::c_is_cavity);
    flatmirror(mcout, ndefichcmcout, rmmcout, rmcout, tmcout, hfac, Face::a_is_cavity);
    endmirror(second);
    summary();
}

}  // namespace

void setimc(const McMirror& in, const McMirror& out, const McMirror& end, double rayc)
{
    tmcin = in.t, pmcin = in.p, rmmcin = in.rm, ndefichcmcin = textio::fixed(in.map, 80);
    tmcout = out.t, pmcout = out.p, rmmcout = out.rm, ndefichcmcout = textio::fixed(out.map, 80);
    tmcend = end.t, pmcend = end.p, rmmcend = end.rm, ndefichcmcend = textio::fixed(end.map, 80);
    raycmcend = rayc;
    g_fresh = true;
}

bool imc_fresh() { return g_fresh; }

void defmirimc() { build(false); }
void defmirimc2() { build(true); }

void release_imc()
{
    for (mirtype* m : {&mcin, &mcout, &mcend}) {
        hilbert::release(m->tmap);
        hilbert::release(m->rmapa);
        hilbert::release(m->rmapc);
    }
}

}  // namespace mirrors
