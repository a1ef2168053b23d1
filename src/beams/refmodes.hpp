// Reference modes and beam analysis (namespace utilities): eleven ideal modes
// of one waist, distance and centre; the coupling of a beam to them and its
// mean position written to the results file; intensity moments; Gaussian
// width fits along a row, a column or the radius; row and column slices.
#pragma once

#include <vector>

#include "beams/field.hpp"

namespace utilities {

// Reference modes, filled by defmode: the fundamental mode, the Hermite-Gauss
// modes (m, n) and the Laguerre-Gauss modes (p, l) of orders 1 and 2.
inline field e00;
inline field e01hg, e10hg, e02hg, e20hg, e11hg;
inline field e01lg, e10lg, e02lg, e20lg, e11lg;

// Intensity moments of the last field given to gdaxe (m, rad).
inline double xmoy = 0, ymoy = 0, rmoy = 0, ateta = 0;

// Width fits ln I = a u + b (u = x^2, y^2 or x^2 + y^2): slope (1/m^2),
// intercept, Gaussian radius sqrt(-2/a) (0 when a >= 0) and normalised
// residual, along a row (x), a column (y) and the radius (r).
inline double acx = 0, bcx = 0, wx = 0, ecartcx = 0;
inline double acy = 0, bcy = 0, wy = 0, ecartcy = 0;
inline double acr = 0, bcr = 0, wr = 0, ecartcr = 0;

// What the moments and the width fits make of a field, a row or a column
// without light: stop the run (refuse), or let their values come out of the
// formulas as they are (undefined: 0/0 gives not-a-number moments, slopes and
// residuals, and the width 0, as its slope is not negative).
enum class Dark { refuse, undefined };

// Builds the eleven reference modes of waist w at distance z from the waist,
// centred at (x0, y0), and appends "Perfect modes = TEM(m,n,z=...m) of width
// ...m in z=0" to the results file. Leaves init::base set to "LG".
void defmode(double w, double z, double x0, double y0);

// Appends the couplings of e with e00 and the Hermite-Gauss reference modes
// and its mean position (gdaxe) to the results file.
void analyzbeam(const field& e, Dark dark = Dark::refuse);

// Intensity moments of e: xmoy, ymoy, rmoy and the orientation angle ateta.
void gdaxe(const field& e, Dark dark = Dark::refuse);

// Gaussian fits of the intensity along the row at height y (hwidth), the
// column at abscissa x (vwidth) and against the radius over the whole grid
// (rwidth). A row or column outside the window is a fatal error.
void hwidth(const field& e, double y, Dark dark = Dark::refuse);
void vwidth(const field& e, double x, Dark dark = Dark::refuse);
void rwidth(const field& e);

// Row index of the height y and column index of the abscissa x:
// int(ndimy/2 + y/dy + 1) and int(ndimx/2 + x/dx + 1).
int rowindex(double y);
int colindex(double x);

// Intensity of e along the row at height y (ndimx values) or the column at
// abscissa x (ndimy values); the same cuts of a real grid array.
std::vector<double> chslice(const field& e, double y);
std::vector<double> cvslice(const field& e, double x);
std::vector<double> hslice(const rgrid& a, double y);
std::vector<double> vslice(const rgrid& a, double x);

}  // namespace utilities
