/*
 * Builds the output mode cleaner's reference mode and measures fields against it and against
 * mirror records. omc_mode makes the mode and tilts it, seen through SR1 when mirrors::td1 is not
 * exactly 1; omc_reference and omc pass that mode to omc_power, which scales the coupling by the
 * field's power. defcoup picks a mirror record by name, checks with built that it lies on the
 * grid, then forms an intensity-weighted variance of phase mismatch about the grid centre.
 */
#include "mirrors/omc.hpp"

#include <cmath>

#include "mirrors/mirrors.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"
#include "beams/tilt.hpp"

namespace utilities {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double halfpi = 1.5707963267948966;

// A map that must be on the current grid before it is read.
const field& built(const field& map, const std::string& what)
{
    // The map must hold one sample per grid point, so that later indexing with hilbert::idx stays
    // in range.
    if (map.size() != hilbert::gridsize() || map.empty())
        textio::fatal(" " + what + " is not built on the simulation grid");
    return map;
}

}  // namespace

field omc_mode(int m, int n, double dist, double w, double tet, double phi, double tx, double ty)
{
    field ref;
    const hilbert::BeamName name("output mode-cleaner reference mode");
    // An exact comparison: any td1 other than 1.0, however close, takes the signal-recycling
    // branch.
    if (mirrors::td1 == 1.0) {
        ref = hilbert::deftem(m, n, w, dist, tx, ty);
    } else {
        // The mode cleaner sees the beam through SR1 and the folded signal-
        // recycling telescope: scale the mode, apply SR1's reflection, mirror.
        const double as = mirrors::alphas, bs = mirrors::betas;
        const field& map = built(mirrors::srm1.rmapa, "the SR1 mirror record (srm1)");
        // With alphas = 2 and betas = 1, the waist becomes w/2 and the distance dist/4.
        field ref0 = hilbert::deftem(m, n, w / (as * bs), dist / (as * as * (bs * bs)), tx, ty);
        // A sample-by-sample product with SR1's rmapa; built has already checked that the map
        // matches the grid size.
        for (std::size_t k = 0; k < ref0.size(); ++k) ref0[k] = ref0[k] * map[k];
        ref = hilbert::hflip(ref0);
    }
    return etilt(ref, tet, phi, tx, ty);
}

field omc_reference()
{
    return omc_mode(init::m, init::n, init::distomc, init::womc, init::tetomc, init::phiomc, init::txomc,
                    init::tyomc);
}

double omc_power(const field& e, const field& ref)
{
    const double p = hilbert::power(e);
    // coupl is not called for a dark field, so the result is 0 rather than whatever coupl gives at
    // zero power.
    if (p == 0.0) return 0.0;
    return p * hilbert::coupl(e, ref);
}

double omc(const field& e, double dist, double w, double tet, double phi, double tx, double ty)
{
    return omc_power(e, omc_mode(init::m, init::n, dist, w, tet, phi, tx, ty));
}

double defcoup(const field& e, const std::string& name)
{
    const field* map = nullptr;
    double rad = 0;
    std::string what;
    if (textio::same(name, "NI")) {
        map = &mirrors::m11.rmapc, rad = mirrors::rm11, what = "the north input mirror record (m11)";
    } else if (textio::same(name, "NE")) {
        map = &mirrors::m12.rmapa, rad = mirrors::rm12, what = "the north end mirror record (m12)";
    } else if (textio::same(name, "WI")) {
        map = &mirrors::m21.rmapc, rad = mirrors::rm21, what = "the west input mirror record (m21)";
    } else if (textio::same(name, "WE")) {
        map = &mirrors::m22.rmapa, rad = mirrors::rm22, what = "the west end mirror record (m22)";
    } else if (textio::same(name, "MCin")) {
        map = &mirrors::mcin.rmapc, rad = mirrors::rmmcin, what = "the mode-cleaner input mirror record (mcin)";
    } else if (textio::same(name, "MCout")) {
        map = &mirrors::mcout.rmapa, rad = mirrors::rmmcout, what = "the mode-cleaner output mirror record (mcout)";
    } else if (textio::same(name, "MCend")) {
        map = &mirrors::mcend.rmapa, rad = mirrors::rmmcend, what = "the mode-cleaner end mirror record (mcend)";
    } else {
        textio::fatal(" defcoup: unknown mirror name \"" + std::string(textio::trim(name)) + "\"");
    }
    const field& m = built(*map, "defcoup: " + what);

    const int nx = init::ndimx, ny = init::ndimy;
    // The 1-based centre sample; for nx = 256 this is column 129. Both phases are taken relative
    // to it.
    const std::size_t c = hilbert::idx(nx / 2 + 1, ny / 2 + 1);
    const double argec = hilbert::argument(e[c]);
    const double argmc = hilbert::argument(m[c]);
    double sw = 0, s1 = 0, s2 = 0;
    for (int i = 1; i <= nx; ++i) {
        const double x = hilbert::xcoord(i);
        for (int j = 1; j <= ny; ++j) {
            const double y = hilbert::ycoord(j);
            // The negated test also skips a sample when rad is NaN.
            if (!(std::sqrt(x * x + y * y) <= rad)) continue;
            const std::size_t k = hilbert::idx(i, j);
            const double d = hilbert::argument(e[k]) - argec + 0.5 * hilbert::argument(m[k]) - 0.5 * argmc - halfpi;
            // d is reduced into [0, pi), then shifted to [-pi/2, pi/2). For d = 3pi/2 + 0.1,
            // subtracting pi gives pi/2 + 0.1, so delta = 0.1.
            const double delta = (d - pi * std::floor(d / pi)) - halfpi;
            const double q = e[k].real() * e[k].real() + e[k].imag() * e[k].imag();
            sw += q;
            s1 += q * delta;
            s2 += q * (delta * delta);
        }
    }
    // With no light on the disc, 0 is returned instead of dividing by zero.
    if (sw == 0.0) return 0.0;
    return 4.0 * (s2 / sw - (s1 / sw) * (s1 / sw));
}

}  // namespace utilities
