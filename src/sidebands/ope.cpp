#include "sidebands/ope.hpp"

#include <array>
#include <cmath>
#include <numbers>

#include "mirrors/mirrors.hpp"
#include "propagation/fft.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/rowblocks.hpp"
#include "propagation/sideband_sweeps.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

namespace operators {

namespace {

// Conversion sign s_N of paths 1..10 (index 0 unused).
const int signs[11] = {0, +1, -1, +1, +1, -1, +1, +1, -1, -1, -1};

}  // namespace

int path_sign(int n)
{
    propag::check_path(n, "path_sign");
    return signs[n];
}

void alloc_askernels()
{
    for (int k = 11; k <= 50; ++k) propag::allocprop(k);
}

namespace {

// Path n has sideband kernels to build: every path but the three of the
// signal-recycling cavity, which a detector without one (td1 exactly 1) never
// uses and may leave unbuilt; their slots then stay zero.
bool wanted(int n) { return n <= 7 || mirrors::td1 != 1.0 || propag::propallocated(n); }

}  // namespace

void build_askernels()
{
    const double nug = init::nug;
    if (nug == 0) return;
    const double pi = std::numbers::pi;
    // Shifted kernels: the sideband's extra propagation phase over the path.
    for (int n = 1; n <= 10; ++n) {
        if (!wanted(n)) continue;
        propag::setprop(10 + n, propag::kernel(n));
        propag::correct_prop(10 + n, 2 * pi * nug * propag::path_length(n) / clight);
    }
    for (int n = 1; n <= 10; ++n) {
        if (!wanted(n)) continue;
        propag::setprop(20 + n, propag::kernel(n));
        propag::correct_prop(20 + n, 2 * pi * propag::path_length(n) * nug / -clight);
    }
    // Conversion kernels: half the sideband phase (the conversion happens, on
    // average, halfway along the path) and the transit-averaged amplitude.
    for (int f = 3; f <= 4; ++f) {
        const double half = f == 3 ? 1.0 : -1.0;
        for (int n = 1; n <= 10; ++n) {
            if (!wanted(n)) continue;
            const int k = 10 * f + n;
            const double len = propag::path_length(n);
            propag::setprop(k, propag::kernel(n));
            propag::correct_prop(k, half * pi * nug * len / clight);
            const double x = 2 * pi * nug * len / clight;
            // sin(x)/x -> 1 for a path of length 0.
            const double sinc = x == 0 ? 1.0 : std::sin(x) / x;
            const cplx factor = cplx(0, signs[n] * pi * len) / init::lambda * sinc;
            field& kern = propag::kernels[static_cast<std::size_t>(k)];
            propag::each_sample(kern.size(), [&](std::size_t q) { kern[q] = kern[q] * factor; });
        }
    }
}

void release_askernels()
{
    for (int k = 11; k <= 50; ++k) propag::releaseprop(k);
}

namespace {

// The constants of arm i, as (ap, bp, am, bm) of propag::mix_arm_spectra: the conversion
// factor of each sideband (half the sideband phase over the arm, the
// transit-averaged amplitude) and the sideband's phase shift over the arm,
// the same numbers build_askernels puts into the sideband kernels of the arm.
// No signal frequency: no sidebands.
std::array<cplx, 4> arm_factors(int i)
{
    const double nug = init::nug;
    if (nug == 0) return {};
    const double pi = std::numbers::pi;
    const double len = propag::path_length(i);
    const double x = 2 * pi * nug * len / clight;
    const double sinc = x == 0 ? 1.0 : std::sin(x) / x;
    const cplx factor = cplx(0, signs[i] * pi * len) / init::lambda * sinc;
    const auto turn = [](double phi) { return cplx(std::cos(phi), std::sin(phi)); };
    return {turn(pi * nug * len / clight) * factor, turn(2 * pi * nug * len / clight),
            turn(-1.0 * pi * nug * len / clight) * factor, turn(2 * pi * len * nug / -clight)};
}

// The forward x pass of the carrier spectrum s (its y pass done), row by row,
// each row mixed into the three output spectra right after its transform,
// while it is still in cache.
void transform_and_mix(field& s, const field& kc, const double* factors, field& r1, field& r2, field& r3)
{
    const int nx = init::ndimx, ny = init::ndimy;
    const auto D = [](const field& f) { return reinterpret_cast<const double*>(f.data()); };
    const auto W = [](field& f) { return reinterpret_cast<double*>(f.data()); };
    const std::size_t row = 2 * static_cast<std::size_t>(nx);
    parallel::for_pieces(0, ny, 3 * s.size(), parallel::pieces_per_thread, [&](int j0, int j1) {
        for (int j = j0; j < j1; ++j) {
            const std::size_t d0 = row * static_cast<std::size_t>(j);
            propag::fft1d_inplace(s.data() + d0 / 2, nx, +1);
            propag::mix_arm_spectra(D(s), D(kc), factors, W(r1), W(r2), W(r3), d0, d0 + row);
        }
    });
}

}  // namespace

void ope(int i, casref e, asref r, OpeWork& w)
{
    const propag::TransformClock clock;
    if (i < 1 || i > 10) {
        textio::Rec m;
        m << "error in ope: path" << i << "outside 1..10";
        textio::fatal(m.str());
    }
    if (overlap(e, r)) textio::fatal(" error in ope: the result shares storage with its argument");
    if (i > 2) {
        propag::diffract(i, e.comp(1), r.comp(1));
        propag::diffract(10 + i, e.comp(2), r.comp(2));
        propag::diffract(20 + i, e.comp(3), r.comp(3));
        return;
    }

    // An arm: one forward transform of each component, the carrier spectrum
    // shared by the carrier and both conversion terms.
    if (!textio::same(init::kindfft, "fft2d")) textio::fatal(" error in the kind of fft");
    const field& kc = propag::kernel(i);
    const int nx = init::ndimx, ny = init::ndimy;
    const std::size_t n = kc.size();
    for (int k = 1; k <= ncomp; ++k)
        if (e.comp(k).size() != n) {
            textio::Rec m;
            m << "error in ope: field of" << static_cast<long long>(e.comp(k).size()) << "samples on a grid of"
              << static_cast<long long>(n);
            textio::fatal(m.str());
        }
    w.spectrum.resize(n);
    field& s1 = w.spectrum;
    field& r1 = r.comp(1);
    field& r2 = r.comp(2);
    field& r3 = r.comp(3);
    r1.resize(n);
    r2.resize(n);
    r3.resize(n);
    // The sideband spectra first: their full transforms leave the tables of
    // the x lines built before the carrier's rows are shared out.
    propag::fft_ypass(e.comp(2).data(), r2.data(), nx, ny, +1);
    propag::fft_xpass(r2.data(), nx, ny, +1);
    propag::fft_ypass(e.comp(3).data(), r3.data(), nx, ny, +1);
    propag::fft_xpass(r3.data(), nx, ny, +1);
    propag::fft_ypass(e.comp(1).data(), s1.data(), nx, ny, +1);
    // Spectrum times kernel with the product of the propagation, (a c - b d) +
    // i (a d + b c), spectrum first: the carrier is bit for bit diffract(i, e1).
    const std::array<cplx, 4> f = arm_factors(i);
    transform_and_mix(s1, kc, reinterpret_cast<const double*>(f.data()), r1, r2, r3);
    for (field* f : {&r1, &r2, &r3}) {
        propag::fft_ypass(f->data(), f->data(), nx, ny, -1);
        propag::fft_xpass(f->data(), nx, ny, -1);
    }
    propag::diffract_calls += 3;
}

asfield ope(int i, casref e)
{
    asfield r;
    OpeWork w;
    ope(i, e, r, w);
    return r;
}

}  // namespace operators
