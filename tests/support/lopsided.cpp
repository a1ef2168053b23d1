#include "support/lopsided.hpp"

#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"

namespace testenv {

Detector lopsided(Detector d)
{
    d.param("ndimx", "16").param("ndimy", "16");
    // Mirror suffix, tilt (rad), azimuth (rad), offsets in x and y (m). The
    // offsets of the short-radius folding mirrors are small, so that the
    // tilts they make stay of the order of the others.
    struct Tilt {
        const char *tet, *phi, *tx, *ty;
        const char *vtet, *vphi, *vtx, *vty;
    };
    const Tilt tilts[] = {
        {"tet12", "phi12", "tx12", "ty12", "1.3e-6", "0.4", "3e-3", "-2e-3"},
        {"tet22", "phi22", "tx22", "ty22", "0.9e-6", "2.2", "-2.5e-3", "1.5e-3"},
        {"tet11", "phi11", "tx11", "ty11", "1.1e-6", "-1.1", "2e-3", "3e-3"},
        {"tet21", "phi21", "tx21", "ty21", "1.7e-6", "4.0", "1e-3", "-3e-3"},
        {"tetr1", "phir1", "txr1", "tyr1", "2e-6", "0.9", "-1e-5", "2e-5"},
        {"tetr2", "phir2", "txr2", "tyr2", "1.5e-6", "-2.5", "1.2e-5", "7e-6"},
        {"tetr3", "phir3", "txr3", "tyr3", "1.2e-6", "1.7", "4e-5", "-6e-5"},
        {"tetd1", "phid1", "txd1", "tyd1", "1.8e-6", "-0.3", "-2e-5", "-1e-5"},
        {"tetd2", "phid2", "txd2", "tyd2", "1.4e-6", "2.9", "9e-6", "-1.4e-5"},
        {"tetd3", "phid3", "txd3", "tyd3", "0.8e-6", "-2.0", "-5e-5", "3e-5"},
    };
    for (const Tilt& t : tilts) d.mirror(t.tet, t.vtet).mirror(t.phi, t.vphi).mirror(t.tx, t.vtx).mirror(t.ty, t.vty);
    return d;
}

void lopside_maps()
{
    using namespace mirrors;
    std::vector<field*> maps;
    for (mirtype* m : {&m11, &m12, &m21, &m22, &prm1, &prm2, &prm3, &srm1, &srm2, &srm3, &recyc})
        for (field* f : {&m->tmap, &m->rmapa, &m->rmapc}) maps.push_back(f);
    for (field* f : {&split.tmapn, &split.tmapw, &split.rmapc, &split.rmapa}) maps.push_back(f);

    const int nx = init::ndimx, ny = init::ndimy;
    int k = 0;
    for (field* f : maps) {
        ++k;
        if (f->size() != hilbert::gridsize()) continue;
        // Coefficients of this map, varying with its number: a modulus
        // between 0.97 and 1 (no map amplifies) and a few tenths of a radian
        // of phase.
        const double a = 0.003 * (1 + k % 3), b = -0.0028 * (1 + k % 4), c = 0.002 * (k % 5 - 2);
        const double p = 0.09 * (1 + k % 4), r = -0.07 * (1 + k % 3), s = 0.05 * (k % 7 - 3);
        for (int j = 1; j <= ny; ++j)
            for (int i = 1; i <= nx; ++i) {
                const double u = (i - 0.37 * nx) / nx, v = (j - 0.61 * ny) / ny;
                const double mod = 0.985 + a * u + b * v + c * u * v * v;
                const double ph = p * u + r * v + s * u * u * v;
                (*f)[hilbert::idx(i, j)] *= std::polar(mod, ph);
            }
    }
}

Threads::Threads(int n) : threads_(parallel::threads()), min_work_(parallel::min_work())
{
    parallel::set_threads(n);
    parallel::set_min_work(0);
}

Threads::~Threads()
{
    parallel::set_threads(threads_);
    parallel::set_min_work(min_work_);
}

std::array<field, 11> kernels()
{
    std::array<field, 11> k;
    for (int s = 1; s <= 10; ++s)
        if (propag::propallocated(s)) k[static_cast<std::size_t>(s)] = propag::kernel(s);
    return k;
}

}  // namespace testenv
