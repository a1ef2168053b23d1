// Tilt and whole-sample shift of fields, and the shifted, rotated sampling of
// the table map onto the simulation grid (namespace utilities).
#pragma once

#include "beams/field.hpp"

namespace utilities {

// eout = ein tilted by the input-beam tilt of the run parameters (tete0,
// azimuth phie0, pivot txe0, tye0). Works sample by sample, so ein and eout
// may be the same field (tilt in place); otherwise ein is left unchanged and
// eout is given grid size.
void tilte0(const field& ein, field& eout);

// New field e*exp(i*phi_s), phi_s = (2*pi*tet/lambda)*(cos(phi)*(x-tx) +
// sin(phi)*(y-ty)); an axis with a single sample contributes nothing.
field etilt(const field& e, double tet, double phi, double tx, double ty);

// New field shifted by k = int(d/dx) whole samples toward +x (int(d/dy)
// toward +y), periodic on the grid; k is taken modulo the sample count, so a
// shift by the whole window is an exact copy.
field htrans(const field& e, double d);
field vtrans(const field& e, double d);

// New real grid array: the table `map` (of the last map file read) rotated by
// theta about the grid centre and shifted by (int(a/dx), int(b/dy)) whole
// samples, sampled bicubically at simulation grid points only. Fatal before
// any map file has been read.
rgrid transrot(double a, double b, double theta);

}  // namespace utilities
