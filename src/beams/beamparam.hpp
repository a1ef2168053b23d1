// Complex beam parameter of Gaussian beams and two measures of sampled fields
// (namespace hilbert).
//
// Convention: 1/q = 1/R + i*lambda/(pi*w^2), R the wavefront radius of
// curvature, w the beam radius, lambda = init::lambda; Im q < 0, and a beam
// at distance z past its waist with Rayleigh range zR has q = z - i*zR.
// Below b = pi*w^2/lambda.
#pragma once

#include "beams/field.hpp"

namespace hilbert {

// q from R and w. A flat wavefront (R infinite) gives q = -i*b.
cplx qdef(double R, double w);
// Radius of curvature 1/Re(1/q) (infinite at a waist).
double qroc(cplx q);
// Beam radius sqrt(lambda/(pi*Im(1/q))).
double qwid(cplx q);
// q after reflection on a mirror of curvature radius R: 1/(1/q - 2/R).
cplx qref(cplx q, double R);
// Distance from the waist, R*b^2/(R^2 + b^2) (0 at the waist).
double qz(cplx q);
// Position of the waist from the plane of q, -qz(q).
double qabs(cplx q);
// Gouy phase atan(b/R) (0 at the waist).
double qgou(cplx q);
// Waist radius sqrt((lambda/pi)*b*R^2/(R^2 + b^2)) (w at the waist).
double qwai(cplx q);

// Second-moment beam radius sqrt(2 * sum(I r^2) / sum(I)) of a field (m);
// w for a Gaussian amplitude exp(-r^2/w^2) that the grid resolves and holds.
double width(const field& e);
// Wavefront radius of curvature fitted to the phase of e inside the disc of
// radius 0.36*width(e), weighted by the intensity (m).
double rayc(const field& e);

}  // namespace hilbert
