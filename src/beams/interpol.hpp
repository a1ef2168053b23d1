// Table grid of the last map or beam file read, interpolation on it, rotation
// of a field, and the readers of map, beam and radial profile files
// (namespace interpol).
//
// The table grid describes the file's own sampling: sample (i, j),
// i = 1..nx, j = 1..ny, lies at x = xinf + (i-1)*dxi, y = yinf + (j-1)*dyi.
// Map files are closed grids (both limits sampled, step (sup-inf)/(n-1)),
// beam files open grids (upper limit not sampled, step (sup-inf)/n).
//
// Interpolation kinds: 0 piecewise linear on the four triangles of a cell,
// 1 bilinear, 2 bicubic (Catmull-Rom inside, the parabola through the three
// end samples in the first and last cell). Edge rules of every kind:
//   - a query less than one step before the first sample is extrapolated with
//     the formulas of the first cell;
//   - a query exactly on the last sample uses that sample's column (row) alone;
//   - a query from the step after the last sample up to one step further
//     (cell n+1) takes the value of the last sample;
//   - queries further out, or between the last sample and the next step,
//     hold the value of the nearest edge sample;
//   - a direction with a single sample is constant along it, one with two
//     samples is linear for the bicubic kind.
// Nothing is ever read outside the table.
#pragma once

#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "beams/field.hpp"

namespace interpol {

// Samples per direction of the map table and of the beam reader's table.
inline constexpr int capacity = 2000;
// Samples of the radial profile table.
inline constexpr int rcapacity = 20000;

// A two-dimensional table on the heap, first index x (fastest in storage),
// 1-based access t(i, j). `ld` is the leading dimension (samples per column
// of storage), `cols` the number of stored rows in y.
template <class T>
struct table {
    std::vector<T> v;
    int ld = 0;
    int cols = 0;

    // Fresh zero-filled storage of n1 x n2 samples.
    void allocate(int n1, int n2)
    {
        ld = n1;
        cols = n2;
        v.assign(static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2), T{});
    }
    void release()
    {
        std::vector<T>().swap(v);
        ld = cols = 0;
    }
    // True when samples 1..n1 x 1..n2 lie inside the storage.
    bool holds(int n1, int n2) const { return n1 >= 1 && n2 >= 1 && n1 <= ld && n2 <= cols; }
    T& operator()(int i, int j)
    {
        return v[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(ld)];
    }
    const T& operator()(int i, int j) const
    {
        return v[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(ld)];
    }
};

using rtable = table<double>;
using ctable = table<cplx>;
// Radial profile: samples P(1)..P(nr) stored at offsets 0..nr-1.
using rprofile = std::vector<cplx>;

// --- table grid (global state for the whole run) ---------------------------
// Values of the last map file read. Allocated to capacity x capacity at the
// first map read and kept; a later read overwrites samples 1..nx x 1..ny.
inline rtable map;
inline int nx = 0, ny = 0;                         // sample counts of the last map or beam file
inline double xinf = 0, xsup = 0, yinf = 0, ysup = 0;  // its limits (m)
inline double dxi = 0, dyi = 0;                   // steps of the table grid (m)
inline double dxal = 0, dyal = 0;                  // steps of the last map file (m)
inline int nr = 0;                                 // samples of the last radial profile
inline double rmin = 0, rmax = 0, dr = 0;          // its radius limits and step (m)

// --- interpolation on the real table `map` ---------------------------------
// kind 0, 1 or 2; any other kind is fatal (" impossible interpolation").
// Interpolating before any map read (or with a table grid larger than the
// stored map) is fatal.
double finter(double x, double y, int kind);
double flin(double x, double y);
double fbil(double x, double y);
double fcub(double x, double y);
// One-dimensional cubic scheme along x in row j of `map` (cell i, fraction t).
double f3x(int i, int j, double t);

// --- interpolation on a complex table laid on the table grid ---------------
// The table must hold nx x ny samples (fatal otherwise).
cplx cfinter(double x, double y, const ctable& t, int kind);
cplx cflin(double x, double y, const ctable& t);
cplx cfbil(double x, double y, const ctable& t);
cplx cfcub(double x, double y, const ctable& t);
cplx cf3x(int i, int j, double t, const ctable& tab);

// --- radial profile --------------------------------------------------------
// The profile at radius r = sqrt(x^2 + y^2) from the window centre, sample
// P(k) (1-based) standing at radius k*dr: Catmull-Rom between samples, the
// parabola through the end samples in the last cell and, below 2*dr, the
// parabola through P(1), P(2), P(3) (continued toward the axis); 0 at nr*dr
// and beyond. The table must hold nr samples (fatal otherwise).
cplx cfinter_r(double x, double y, const rprofile& p);

// --- rotation of a field about the window centre ---------------------------
// New field: the pattern of e turned by theta (rad) from +x toward +y,
// interpolated bicubically on e's own samples.
field rotate(const field& e, double theta);
// e interpolated bicubically at (x, y) of the simulation window.
cplx rotinter(double x, double y, const field& e);
// One-dimensional cubic scheme along x in row j of e (n = ndimx).
cplx rot3x(int i, int j, double t, const field& e);

// --- readers (file names used without trailing blanks) ---------------------
// Map file into `map` and the table grid (nx, ny, limits, dxi, dyi, dxal,
// dyal). A count below 1 or above `capacity` (`rcapacity` for a radial
// profile), a missing file, an unreadable record or a file ending early ends
// the run (textio::input_error, status 2), naming the file and the record.
void takemap(const std::string& name);
// The same, the map stored turned by 180 degrees about the origin.
void takemaprot(const std::string& name);
// Beam file resampled (bicubic) on the simulation grid, not normalised; sets
// nx, ny, the limits, dxi, dyi (open grid); leaves map, dxal, dyal.
field takebeam(const std::string& name);
// Radial profile file laid on the simulation grid; sets nr, rmin, rmax, dr.
field takebeam_r(const std::string& name);

}  // namespace interpol
