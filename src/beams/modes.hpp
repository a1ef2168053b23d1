// Transverse beam modes on the simulation grid (namespace hilbert):
// Hermite-Gauss, Laguerre-Gauss and flat-top beams, their point values, the
// polynomials and normalisation factors behind them, and small helpers on
// complex values and fields.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "beams/field.hpp"

namespace hilbert {

// A new unit-power field (dx dy sum |e|^2 = 1 on the grid, whatever the window
// clips) holding the mode of the basis init::base ("HG", "LG" or "FM"):
// indices m, n (LG: radial p = m, azimuthal l = n), waist w0, distance z past
// the waist, centred at (x0, y0). For "FM" the flat-top profile psi is sampled
// (m, n, w0 unused; its Gaussians take the run parameter init::w0).
// Unknown base: fatal " error in the TEM basis" before any sample.
field deftem(int m, int n, double w0, double z, double x0, double y0);

// While an object of this type lives, deftem on the same thread does not stop
// on a mode of zero or undefined power on the grid (the "sin" form with l = 0,
// a flat-top of radius 0): it divides by that power as the plain
// normalisation does, so every sample of such a mode is undefined (NaN). For
// a caller that builds a whole set of reference modes and reads only some.
class VanishingModesAllowed {
public:
    VanishingModesAllowed();
    ~VanishingModesAllowed();
    VanishingModesAllowed(const VanishingModesAllowed&) = delete;
    VanishingModesAllowed& operator=(const VanishingModesAllowed&) = delete;
};

// The beam that deftem builds while the object lives, named in the line of a
// beam without power on the grid ("input beam", "output mode-cleaner
// reference", ...; "beam" when none is named).
class BeamName {
public:
    explicit BeamName(std::string_view name);
    ~BeamName();
    BeamName(const BeamName&) = delete;
    BeamName& operator=(const BeamName&) = delete;

private:
    std::string before_;
};

// A seam for the tests: a call made as a named beam begins to be built, with
// its name (an empty function: none); a test raises a stop there, to be found
// at the build's first look for one.
namespace seam {
void on_beam(std::function<void(std::string_view)> hook);
}  // namespace seam

// Why a mode of these values has no finite power on the grid: the beam and
// the value out of scale (waist, position, offset, window, flat-top radius),
// or the mode that vanishes on every sample.
std::string tem_cause(int m, int n, double w0, double z, double x0, double y0);

// Normalised Hermite-Gauss or Laguerre-Gauss mode (by init::base and, for LG,
// init::lgtype) at the point (x, y), distance z past the waist.
// Fatal " error in the TEM basis" / " error in the type of the LG mode".
cplx tem(int m, int n, double w0, double x, double y, double z);

// Normalised Gaussian TEM00 at (x, y), independent of init::base.
cplx tem00(double w0, double x, double y, double z);

// Hermite polynomial H_n(x), physicists' form.
double hermite(int n, double x);
// Generalised Laguerre polynomial L_p^l(x).
double laguerre(int p, int l, double x);
// 2^n n! (1 for n = 0; 2 for a negative n, whose product has only its first factor).
double fact(int n);
// p! / ((p + l)! pi).
double factlg(int p, int l);

// Azimuthal factor A of a Laguerre-Gauss mode of azimuthal index l at (x, y),
// for the form lgtype: Re (x+iy)^l ("cos"), Im (x+iy)^l ("sin"), (x+iy)^l
// ("R&I"). The power is taken by repeated multiplication (finite at x = y = 0).
// Fatal " error in the type of the LG mode" for any other lgtype.
cplx lgazimuth(int l, double x, double y, const std::string& lgtype);
// Amplitude prefactor c of a Laguerre-Gauss mode: 2 for l != 0 with "cos" or
// "sin", sqrt(2) at single precision otherwise.
double lgfactor(int l, const std::string& lgtype);

// |z|^2 as Re^2 + Im^2.
double sqmod(cplx z);
// A new real array of the field's shape holding |e(i,j)|^2.
rgrid sqma(const field& e);
// Phase of z: +-pi/2 when Re z is exactly 0 (+ for Im z >= 0, so 0 gives +pi/2),
// else atan2(Im z, Re z).
double argument(cplx z);

// Flat-top beam: Gaussians of waist init::w0 with axes spread evenly over a
// disc of radius init::rflat. psi(r, z) is the profile at radius r, distance z,
// by Simpson's rule over 200 intervals of the ring radius (201 temfm calls).
cplx psi(double r, double z);
// Integrand of psi for the ring of Gaussian axes at radius rho.
cplx temfm(double r, double rho, double z);
// exp(-z) I_nu(z), modified Bessel function of the first kind, order nu >= 0:
// power series for |z| < 1, asymptotic series for |z| > 50, otherwise a
// single-precision backward recurrence normalised by exp(z) = I0 + 2 sum Ik.
cplx besseli(int nu, cplx z);

}  // namespace hilbert

// The beam-mode builder belongs to the run-state module in the interfaces of
// the models and the driver (init::deftem); it is the same procedure.
namespace init {
using hilbert::deftem;
}  // namespace init
