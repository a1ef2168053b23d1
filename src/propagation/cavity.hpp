// Arm resonance tuning and the Fabry-Perot arm cavity (namespace propag).
//
// An arm k (1 north/X, 2 west/Y) is the pair input mirror / end mirror with
// propagation kernel k. Its round-trip operator, for any field x, is
//   RT(x) = hflip(input.rmapc * diffract(k, hflip(end.rmapa * diffract(k, x))))
// (out to the end mirror, reflect on its coated face, mirror in x, back to the
// input mirror, reflect on its coated face, mirror in x). The intracavity field
// E at the input mirror solves the fixed point E = T + RT(E), T being the input
// beam transmitted through the input mirror.
#pragma once

#include <string>

#include "beams/field.hpp"

namespace propag {

// One half-phase lock of arm n (1 or 2) for the field e: the arm's mirrors are
// copied into the work records mirrors::mi / mirrors::mf, the round trip rt of
// e is formed, and kernel n is turned in place by phi = 0.5*atan2(h) with
// h = hprod(rt, e), so that e comes back from a round trip in phase with
// itself. phi is stored in argn (n = 1) or argw (n = 2).
// Any other arm index is fatal.
void tunecav_wav(int n, const field& e);

// The loop gain |h| / power(e) that the last tunecav_wav of arm n read (its
// round trip's amplitude factor for e; 0 before any, or for a field without
// power). A lock's tolerance scales with the arm's linewidth, 1 - gain.
double tunecav_gain(int n);

// The same half-phase lock for the centred beam mode
// deftem(m1, m2, w0, z, 0, 0); no tuning phase is stored.
void tunecav_tem(int n, int m1, int m2, double w0, double z);

// Steady state of arm cavity n fed by e_in (the beam arriving at its input
// mirror from outside). kind "lock" (trailing blanks ignored) tunes the arm
// while iterating; anything else is a free run on the kernel as it stands.
//   n = 1 (north): result fields etr1c, enc, enrefc, entrc; history file
//                  "FPconvCAR" (one record per pass); report "X arm cavity".
//   n = 2 (west):  result fields etr2c, ewc, ewrefc, ewtrc; history file
//                  "conv2" (one record every 10 passes); report "West cavity".
// The report is appended to the results file. Any other n is fatal
// (" error: the cavity does not exist") before anything is touched.
void cav(int n, const std::string& kind, const field& e_in);

// Round-trip operator RT of arm n (1: m11/m12, kernel 1; 2: m21/m22, kernel 2)
// with the mirror records as they stand. Any other n is fatal.
field roundtrip(int n, const field& x);

// Round-trip loss of an arm beyond the reflectivities of its two mirrors:
// 1 - prt / ((pe * rin^2) * rend^2), where pe is the power of a field at the
// input mirror, prt the power of its round trip, and rin, rend the amplitude
// reflectivities of the input mirror's and the end mirror's coated faces.
// roundtrip_divisor is the power the round trip would keep with mirrors
// reflecting exactly their reflectivities, formed in exactly that order.
// Nothing is guarded (a zero divisor gives an infinity or NaN).
double roundtrip_divisor(double pe, double rin, double rend);
double roundtrip_loss(double prt, double pe, double rin, double rend);

}  // namespace propag
