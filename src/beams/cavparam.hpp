// Plane-wave two-mirror cavity: reflectivity and power gain from the mirror
// transmission and losses, and the inverse search for the effective mirror
// values of a cavity of given reflectivity and gain (namespace utilities).
#pragma once

#include "beams/field.hpp"

namespace utilities {

// Complex quotient a / b by Smith's method: the larger of the real and the
// imaginary part of b is divided into the smaller, so the quotient keeps its
// range whatever the magnitude of b.
cplx smithdiv(cplx a, cplx b);

// Ideal cavity (no diffraction) with input-mirror power transmission t and
// loss l1, end-mirror power loss l2 (everything it does not reflect) and
// round-trip phase phi (rad). Gives the power reflectivity r = |rho|^2 with
// rho = (r1 - (1 - l1) r2 e^{i phi}) / (1 - r1 r2 e^{i phi}) and the power
// gain g = t / |1 - r1 r2 e^{i phi}|^2, r1 = sqrt(1 - t - l1), r2 = sqrt(1 - l2).
void cavparam(double t, double l1, double l2, double phi, double& r, double& g);

// Newton search (forward differences, step 1e-7, tolerance 1e-8, both single
// precision) for the input-mirror transmission t and the end-mirror loss l2
// of the ideal cavity whose gain is g0 and reflectivity r0, for the round-trip
// phase phi and input-mirror loss l1, starting from (t0, l20). flag = 0 when
// both corrections fell within the tolerance, 1 when the search ran out of its
// 29 steps (also when a step met the tolerance only at the last check, and
// when the corrections are not numbers). A value beyond 1 in magnitude is
// set to 1.
void effmirror(double g0, double r0, double phi, double t0, double l20, double l1,
               double& t, double& l2, int& flag);

}  // namespace utilities
