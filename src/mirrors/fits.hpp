// Phase and tilt fitting on the simulation grid (namespace utilities): plane
// fits of a mirror map and of a field's phase, a paraboloid map dump, two
// phase unwrappers and the fit of a wavefront curvature radius.
#pragma once

#include "beams/field.hpp"

namespace utilities {

// Results of the last fits (initially 0).
inline double tteta = 0;    // tilt magnitude: rad (tilt) or map units per m (mirtilt)
inline double tpsy = 0;     // azimuth of that tilt (rad, atan2)
inline double raycurv = 0;  // wavefront curvature radius of the last fitphase (m)

// Plane fit of the real map a, weighted by the fundamental beam on the north
// end mirror, exp(-2 r^2/s^2) with s^2 = lambda rayc1 sqrt(brasn/(rayc1 -
// brasn))/pi; sets tteta (gradient magnitude) and tpsy.
void mirtilt(const rgrid& a);

// Plane fit of the (wrapped) phase of e weighted by its intensity; sets tteta
// = gradient * lambda/(2 pi) (rad) and tpsy.
void tilt(const field& e);

// Writes "parab.map" (results directory): the paraboloid r^2/(2 r_curv) inside
// the radius rad (0 outside) as a closed-grid map file spanning the window.
void paraboloid(double rcurv, double rad);

// Unwrapped phase of e relative to its centre sample (ndimx/2+1, ndimy/2+1):
// three-point prediction outward from a 5 x 5 seed around the centre
// (smoothphase2) or jump detection outward from the centre (smoothphase).
rgrid smoothphase2(const field& e);
rgrid smoothphase(const field& e);

// Fits raycurv to the smoothphase2 phase of e inside the radius rad (weights
// |e|^2, strictly inside) and writes that phase to "tmp" (results directory)
// as a closed-grid dump.
void fitphase(const field& e, double rad);

}  // namespace utilities
