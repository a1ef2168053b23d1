// What the transcription tests of the recycled models share: a detector whose
// every mirror is tilted (off both axes) and offset, and whose every map is
// made lopsided in x and in y, so that no symmetry of the set-up can hide a
// misplaced mirror flip; the plain field arithmetic of a transcription, each
// operation a new field; the minimal-residual step in its plain form; and a
// thread count for the length of a test.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "propagation/propag.hpp"
#include "support/detector.hpp"
#include "support/plainfield.hpp"
#include "beams/field.hpp"

namespace testenv {

// A 16 x 16 grid over the example's window, every mirror of the mirror file
// tilted with its own azimuth (neither 0 nor a multiple of pi/2) and offset
// in x and y by its own amounts, of either sign.
Detector lopsided(Detector d = Detector());

// Multiplies every map of the mirror records of the recycled detectors (both
// arms, PR1-PR3, SR1-SR3, the beam splitter, the single recycling mirror) by
// a factor of its own whose modulus and phase both vary along x and along y,
// none of them even in x or in y. Call after Detector::load().
void lopside_maps();

// A copy of every built kernel of slots 1..10 (an empty field where a slot
// is not built), to compare with what a model leaves or to put back.
std::array<field, 11> kernels();

// Thread count of the propagation for the scope, every job shared out
// whatever its size; the previous settings come back at the end.
class Threads {
public:
    explicit Threads(int n);
    ~Threads();
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

private:
    int threads_;
    std::size_t min_work_;
};

}  // namespace testenv

namespace plainf {

// Relative change of a field against the field it replaces.
inline double relerr(const field& next, const field& old)
{
    return hilbert::disth(next, old) / std::sqrt(hilbert::power(old));
}

// Minimal-residual step from D1, D2 and the injection T: the least-squares
// coefficients of |x1 D1 + x2 D2 - T| solved in the basis D1, D2 - D1; one
// direction only when that basis is degenerate; the plain step E := F when
// D1 carries nothing.
struct Mr {
    cplx x1{0, 0}, x2{1, 0};
    bool plain = true;
    // The estimate advanced: x1 E + x2 F, or F for the plain step.
    field next(const field& e, const field& f) const { return plain ? f : add(scale(x1, e), scale(x2, f)); }
};
inline Mr mr(const field& d1, const field& d2, const field& t)
{
    const field dl = sub(d2, d1);
    const double a11 = hilbert::hprod(d1, d1).real();
    const double a22 = hilbert::hprod(dl, dl).real();
    const cplx a12 = hilbert::hprod(d1, dl);
    const cplx b1 = hilbert::hprod(d1, t), b2 = hilbert::hprod(dl, t);
    Mr m;
    if (!(a11 > 0) || !std::isfinite(a11)) return m;
    m.plain = false;
    const double det = a11 * a22 - (a12.real() * a12.real() + a12.imag() * a12.imag());
    if (det > 1e-12 * a11 * a22) {
        const cplx y1 = (a22 * b1 - a12 * b2) / det;
        const cplx y2 = (a11 * b2 - std::conj(a12) * b1) / det;
        m.x1 = y1 - y2;
        m.x2 = y2;
    } else {
        m.x1 = b1 / a11;
        m.x2 = 0;
    }
    return m;
}

}  // namespace plainf
