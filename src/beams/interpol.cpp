#include "beams/interpol.hpp"

#include <cmath>
#include <string>

#include "beams/init.hpp"
#include "files/textio.hpp"
#include "files/validate.hpp"

namespace interpol {

namespace {

// Cell and fraction of coordinate x on an axis of n samples starting at x0
// with step h: the value lies between samples i and i+1 at fraction t.
// i == n (then t == 0) means "sample n alone": the query lies on the last
// sample, or beyond the data where the nearest edge sample is held.
void cellof(double x, double x0, double h, int n, int& i, double& t)
{
    if (n <= 1) {  // a single sample: constant along this axis
        i = 1;
        t = 0.0;
        return;
    }
    const double q = (x - x0) / h;
    if (std::isnan(q)) {  // an undefined query gives an undefined value
        i = 1;
        t = q;
        return;
    }
    if (q <= -1.0) {  // more than one step before the first sample: hold it
        i = 1;
        t = 0.0;
        return;
    }
    if (q >= static_cast<double>(n) + 1.0) {  // beyond the far edge: hold the last sample
        i = n;
        t = 0.0;
        return;
    }
    i = static_cast<int>(q) + 1;  // truncation toward zero; q in (-1, n+1)
    t = (x - (x0 + (i - 1) * h)) / h;
    if (i == n + 1) {  // far edge: the value of the last sample
        i = n - 1;
        t = 1.0;
    } else if (i == n) {  // on the last sample, or in the open cell after it
        t = 0.0;
    }
}

// One-dimensional scheme on samples p(1)..p(n), value between p(i) and
// p(i+1) at fraction t: parabola through the three first samples in cell 1,
// through the three last in cell n-1, Catmull-Rom elsewhere. Each sample is
// fetched once.
template <class T, class Get>
T scheme1d(const Get& p, int n, int i, double t)
{
    if (i >= n) return p(n);
    if (n == 2) {
        const T a = p(1), b = p(2);
        return a + t * (b - a);
    }
    if (i == 1) {
        const T p1 = p(1), p2 = p(2), p3 = p(3);
        return p1 + t * (-3.0 * p1 + 4.0 * p2 - p3) / 2.0 + t * t * (p1 - 2.0 * p2 + p3) / 2.0;
    }
    if (i == n - 1) {
        const T pa = p(n - 2), pb = p(n - 1), pc = p(n);
        return pb + t * (pc - pa) / 2.0 + t * t * (pa - 2.0 * pb + pc) / 2.0;
    }
    const T pm = p(i - 1), p0 = p(i), p1 = p(i + 1), p2 = p(i + 2);
    return p0 + t * (p1 - pm) / 2.0 + t * t * (2.0 * pm - 5.0 * p0 + 4.0 * p1 - p2) / 2.0
           + t * t * t * (3.0 * p0 - 3.0 * p1 + p2 - pm) / 2.0;
}

// A grid of samples for the three kinds: the table grid over a table, or the
// simulation grid over a field.
template <class T, class Tab>
struct grid2 {
    const Tab& tab;
    int n1, n2;
    double x0, y0, hx, hy;
    T at(int i, int j) const { return tab(i, j); }
};

template <class T, class G>
T row3x(const G& g, int i, int j, double t)
{
    return scheme1d<T>([&](int k) { return g.at(k, j); }, g.n1, i, t);
}

template <class T, class G>
T cubic(const G& g, double x, double y)
{
    int ix, iy;
    double tx, ty;
    cellof(x, g.x0, g.hx, g.n1, ix, tx);
    cellof(y, g.y0, g.hy, g.n2, iy, ty);
    return scheme1d<T>([&](int j) { return row3x<T>(g, ix, j, tx); }, g.n2, iy, ty);
}

// Corners a = T(ix, iy), b = T(ix+1, iy), c = T(ix, iy+1), d = T(ix+1, iy+1);
// on a last sample the neighbour is the sample itself (its weight is zero).
template <class T, class G>
void corners(const G& g, double x, double y, T& a, T& b, T& c, T& d, double& tx, double& ty)
{
    int ix, iy;
    cellof(x, g.x0, g.hx, g.n1, ix, tx);
    cellof(y, g.y0, g.hy, g.n2, iy, ty);
    const int ix1 = ix < g.n1 ? ix + 1 : ix;
    const int iy1 = iy < g.n2 ? iy + 1 : iy;
    a = g.at(ix, iy);
    b = g.at(ix1, iy);
    c = g.at(ix, iy1);
    d = g.at(ix1, iy1);
}

template <class T, class G>
T bilinear(const G& g, double x, double y)
{
    T a, b, c, d;
    double tx, ty;
    corners(g, x, y, a, b, c, d, tx, ty);
    return a + tx * (b - a) + ty * (c - a) + tx * ty * (a - b - c + d);
}

template <class T, class G>
T triangles(const G& g, double x, double y)
{
    T a, b, c, d;
    double tx, ty;
    corners(g, x, y, a, b, c, d, tx, ty);
    if (tx + ty < 1.0) {
        if (ty < tx) return a + tx * (b - a) + ty * (c + d - a - b) / 2.0;  // lower
        return a + ty * (c - a) + tx * (b + d - a - c) / 2.0;               // left
    }
    if (tx <= ty) return (a + b + c - d) / 2.0 + tx * (d - c) + ty * (c + d - a - b) / 2.0;  // upper
    return (a + b + c - d) / 2.0 + ty * (d - b) + tx * (b + d - a - c) / 2.0;               // right
}

template <class T, class G>
T bykind(const G& g, double x, double y, int kind)
{
    switch (kind) {
    case 0: return triangles<T>(g, x, y);
    case 1: return bilinear<T>(g, x, y);
    case 2: return cubic<T>(g, x, y);
    default: textio::fatal(" impossible interpolation");
    }
}

using rgrid2 = grid2<double, rtable>;
using cgrid2 = grid2<cplx, ctable>;

rgrid2 mapgrid()
{
    if (!map.holds(nx, ny))
        textio::fatal(" interpolation of the map table: no map file read that holds the table grid (" +
                      std::to_string(nx) + " x " + std::to_string(ny) + " samples)");
    return rgrid2{map, nx, ny, xinf, yinf, dxi, dyi};
}

cgrid2 tablegrid(const ctable& t)
{
    if (!t.holds(nx, ny))
        textio::fatal(" interpolation of a complex table smaller than the table grid (" + std::to_string(nx) +
                      " x " + std::to_string(ny) + " samples)");
    return cgrid2{t, nx, ny, xinf, yinf, dxi, dyi};
}

// The simulation grid over a field's own samples.
struct fieldtab {
    const field& e;
    cplx operator()(int i, int j) const { return e[hilbert::idx(i, j)]; }
};
using fgrid2 = grid2<cplx, fieldtab>;

fgrid2 fieldgrid(const fieldtab& ft)
{
    if (ft.e.size() < hilbert::gridsize() || init::ndimx < 1 || init::ndimy < 1)
        textio::fatal(" rotation of a field that does not have the size of the simulation grid");
    return fgrid2{ft, init::ndimx, init::ndimy, -init::fenx / 2, -init::feny / 2, init::dx, init::dy};
}

}  // namespace

// ---------------------------------------------------------------------------
// Real table
// ---------------------------------------------------------------------------

double finter(double x, double y, int kind)
{
    if (kind < 0 || kind > 2) textio::fatal(" impossible interpolation");
    return bykind<double>(mapgrid(), x, y, kind);
}
double flin(double x, double y) { return triangles<double>(mapgrid(), x, y); }
double fbil(double x, double y) { return bilinear<double>(mapgrid(), x, y); }
double fcub(double x, double y) { return cubic<double>(mapgrid(), x, y); }

double f3x(int i, int j, double t)
{
    const rgrid2 g = mapgrid();
    if (i < 1 || i > nx || j < 1 || j > ny) textio::fatal(" f3x: cell or row outside the map table");
    return row3x<double>(g, i, j, t);
}

// ---------------------------------------------------------------------------
// Complex table
// ---------------------------------------------------------------------------

cplx cfinter(double x, double y, const ctable& t, int kind)
{
    if (kind < 0 || kind > 2) textio::fatal(" impossible interpolation");
    return bykind<cplx>(tablegrid(t), x, y, kind);
}
cplx cflin(double x, double y, const ctable& t) { return triangles<cplx>(tablegrid(t), x, y); }
cplx cfbil(double x, double y, const ctable& t) { return bilinear<cplx>(tablegrid(t), x, y); }
cplx cfcub(double x, double y, const ctable& t) { return cubic<cplx>(tablegrid(t), x, y); }

cplx cf3x(int i, int j, double t, const ctable& tab)
{
    const cgrid2 g = tablegrid(tab);
    if (i < 1 || i > nx || j < 1 || j > ny) textio::fatal(" cf3x: cell or row outside the complex table");
    return row3x<cplx>(g, i, j, t);
}

// ---------------------------------------------------------------------------
// Radial profile
// ---------------------------------------------------------------------------

cplx cfinter_r(double x, double y, const rprofile& p)
{
    if (nr < 1 || p.size() < static_cast<std::size_t>(nr))
        textio::fatal(" radial interpolation: the profile table does not hold " + std::to_string(nr) + " samples");
    auto P = [&](int k) { return p[static_cast<std::size_t>(k - 1)]; };
    const double r = std::sqrt(x * x + y * y);
    const double q = r / dr;
    if (!(q < static_cast<double>(nr))) return cplx(0.0, 0.0);  // at nr*dr or beyond (or no step)
    const int k = static_cast<int>(q);
    if (k <= 1) {
        // Near the axis: the parabola through P(1), P(2), P(3) at dr, 2 dr,
        // 3 dr, continued to the axis (fewer samples: line or constant).
        const double s = r - dr;
        if (nr == 1) return P(1);
        if (nr == 2) return P(1) + s * (P(2) - P(1)) / dr;
        return P(1) + s * (4.0 * P(2) - P(3) - 3.0 * P(1)) / (2.0 * dr)
               + s * s * (P(1) - 2.0 * P(2) + P(3)) / (2.0 * dr * dr);
    }
    const double s = r - k * dr;
    if (k == nr - 1)
        return P(nr - 1) + s * (P(nr) - P(nr - 2)) / (2.0 * dr)
               + s * s * (P(nr - 2) - 2.0 * P(nr - 1) + P(nr)) / (2.0 * dr * dr);
    return P(k) + s * (P(k + 1) - P(k - 1)) / (2.0 * dr)
           + s * s * (2.0 * P(k - 1) - 5.0 * P(k) + 4.0 * P(k + 1) - P(k + 2)) / (2.0 * dr * dr)
           + s * s * s * (3.0 * P(k) - 3.0 * P(k + 1) + P(k + 2) - P(k - 1)) / (2.0 * dr * dr * dr);
}

// ---------------------------------------------------------------------------
// Rotation of a field
// ---------------------------------------------------------------------------

cplx rotinter(double x, double y, const field& e)
{
    const fieldtab ft{e};
    return cubic<cplx>(fieldgrid(ft), x, y);
}

cplx rot3x(int i, int j, double t, const field& e)
{
    const fieldtab ft{e};
    const fgrid2 g = fieldgrid(ft);
    if (i < 1 || i > init::ndimx || j < 1 || j > init::ndimy) textio::fatal(" rot3x: cell or row outside the field");
    return row3x<cplx>(g, i, j, t);
}

field rotate(const field& e, double theta)
{
    const int nx1 = init::ndimx, ny1 = init::ndimy;
    const fieldtab ft{e};
    const fgrid2 g = fieldgrid(ft);
    const double c = std::cos(theta), s = std::sin(theta);
    field r = hilbert::newfield();
    for (int j = 1; j <= ny1; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= nx1; ++i) {
            const double x = hilbert::xcoord(i);
            double xr = c * x + s * y;
            double yr = -s * x + c * y;
            // A turned point more than one step below the window takes the
            // first sample's coordinate, one at or past the upper edge the
            // last sample's.
            const double qx = (init::fenx / 2 + xr) / init::dx;
            if (qx <= -1.0) xr = -init::fenx / 2;
            else if (qx >= static_cast<double>(nx1)) xr = -init::fenx / 2 + (nx1 - 1) * init::dx;
            const double qy = (init::feny / 2 + yr) / init::dy;
            if (qy <= -1.0) yr = -init::feny / 2;
            else if (qy >= static_cast<double>(ny1)) yr = -init::feny / 2 + (ny1 - 1) * init::dy;
            r[hilbert::idx(i, j)] = cubic<cplx>(g, xr, yr);
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

namespace {

struct header {
    int n1 = 0, n2 = 0;
    double a = 0, b = 0, c = 0, d = 0;
};

// A sample count read from the current record. A count below 1 is not a
// count, and one above the table's capacity does not fit the table: both are
// bad records of the file (input error, status 2).
int readcount(textio::RecordReader& rd, const char* name, const char* what, int cap)
{
    int v = 0;
    rd.read(v, name);
    const std::string count = std::string("number of samples ") + what + " = " + std::to_string(v);
    if (v < 1) rd.refuse(count + " is below 1");
    if (v > cap) rd.refuse(count + " exceeds the table capacity of " + std::to_string(cap));
    return v;
}

// A limit of a table, finite; with `differ`, other than `lo`, the limit read
// just before it, so that the step taken from the two is not zero (a check of
// both records).
void readlimit(textio::RecordReader& rd, double& v, const char* name, bool differ = false, double lo = 0.0)
{
    const textio::NamedRecord other = rd.last();
    validate::read(rd, v, name, validate::finite());
    if (differ && v == lo)
        validate::refuse(rd, {other, rd.last()}, name, textio::free_real(v),
                         "a finite real other than " + other.name + "= " + textio::free_real(lo));
}

// Header of a map or beam file: the counts, then the limits in x and in y.
// The step of a beam file is its extent over its count; that of a map file
// its extent over one less than its count (none for a single sample).
header readheader(textio::RecordReader& rd, bool beam)
{
    header h;
    h.n1 = readcount(rd, "nx", "in x", capacity);
    h.n2 = readcount(rd, "ny", "in y", capacity);
    readlimit(rd, h.a, "xinf");
    readlimit(rd, h.b, "xsup", beam || h.n1 > 1, h.a);
    readlimit(rd, h.c, "yinf");
    readlimit(rd, h.d, "ysup", beam || h.n2 > 1, h.c);
    return h;
}

// A complex sample with finite parts, from the record named `name`.
void readsample(textio::RecordReader& rd, cplx& v, const std::string& name)
{
    rd.read(v, name);
    if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
        validate::refuse(rd, name, textio::free_complex(v), "a complex value with finite parts");
}

std::string sample_name(int i, int j) { return "sample (" + std::to_string(i) + "," + std::to_string(j) + ")"; }

// The samples of a file against the count its header announces: a file that
// ends before sample `read` + 1 (named at its last record), or holds records
// of numbers after the last one (named at the first of them), is refused with
// both counts (status 2). Text after the samples is no sample.
std::string announced(long n) { return "the header announces " + std::to_string(n) + " samples"; }
void sample_due(textio::RecordReader& rd, long read, long total)
{
    if (rd.at_end())
        textio::input_error(rd.name(), rd.record(),
                            "the file ends at this record: " + announced(total) + ", the file holds only " +
                                std::to_string(read));
}
void no_sample_after(textio::RecordReader& rd, long total)
{
    long first = 0;
    const long extra = rd.count_numbers_left(&first);
    if (extra > 0)
        textio::input_error(rd.name(), first,
                            announced(total) + ", the file holds " + std::to_string(total + extra) +
                                " (records of numbers after the last sample)");
}

// Step of a closed grid; a single sample has no step (0).
double closedstep(double lo, double hi, int n) { return n > 1 ? (hi - lo) / (n - 1) : 0.0; }

void readmap(const std::string& name, bool turned)
{
    textio::RecordReader rd(name);
    const header h = readheader(rd, false);
    if (map.ld != capacity || map.cols != capacity) map.allocate(capacity, capacity);
    for (int i = 1; i <= h.n1; ++i)
        for (int j = 1; j <= h.n2; ++j) {
            sample_due(rd, (i - 1L) * h.n2 + (j - 1), static_cast<long>(h.n1) * h.n2);
            double v;
            validate::read(rd, v, sample_name(i, j), validate::finite());
            if (turned) map(h.n1 - i + 1, h.n2 - j + 1) = v;
            else map(i, j) = v;
        }
    no_sample_after(rd, static_cast<long>(h.n1) * h.n2);
    nx = h.n1;
    ny = h.n2;
    if (turned) {
        xsup = -h.a;
        xinf = -h.b;
        ysup = -h.c;
        yinf = -h.d;
    } else {
        xinf = h.a;
        xsup = h.b;
        yinf = h.c;
        ysup = h.d;
    }
    dxi = closedstep(xinf, xsup, nx);
    dyi = closedstep(yinf, ysup, ny);
    dxal = dxi;
    dyal = dyi;
}

}  // namespace

void takemap(const std::string& name) { readmap(name, false); }
void takemaprot(const std::string& name) { readmap(name, true); }

field takebeam(const std::string& name)
{
    ctable tab;
    {
        textio::RecordReader rd(name);
        const header h = readheader(rd, true);
        tab.allocate(h.n1, h.n2);
        for (int i = 1; i <= h.n1; ++i)
            for (int j = 1; j <= h.n2; ++j) {
                sample_due(rd, (i - 1L) * h.n2 + (j - 1), static_cast<long>(h.n1) * h.n2);
                readsample(rd, tab(i, j), sample_name(i, j));
            }
        no_sample_after(rd, static_cast<long>(h.n1) * h.n2);
        nx = h.n1;
        ny = h.n2;
        xinf = h.a;
        xsup = h.b;
        yinf = h.c;
        ysup = h.d;
        dxi = (xsup - xinf) / nx;
        dyi = (ysup - yinf) / ny;
    }
    const cgrid2 g = tablegrid(tab);
    field r = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= init::ndimx; ++i) r[hilbert::idx(i, j)] = cubic<cplx>(g, hilbert::xcoord(i), y);
    }
    return r;
}

field takebeam_r(const std::string& name)
{
    rprofile prof;
    {
        textio::RecordReader rd(name);
        const int n = readcount(rd, "n", "of the radial profile", rcapacity);
        // The profile runs outwards from rmin to rmax.
        double lo, hi;
        validate::read(rd, lo, "rmin", validate::finite());
        const textio::NamedRecord lo_record = rd.last();
        rd.read(hi, "rmax");
        if (!std::isfinite(hi) || !(hi > lo))
            validate::refuse(rd, {lo_record, rd.last()}, "rmax", textio::free_real(hi),
                             "a finite real > rmin= " + textio::free_real(lo));
        prof.assign(static_cast<std::size_t>(n), cplx(0.0, 0.0));
        for (int k = 0; k < n; ++k) {
            sample_due(rd, k, n);
            readsample(rd, prof[static_cast<std::size_t>(k)], "sample " + std::to_string(k + 1));
        }
        no_sample_after(rd, n);
        nr = n;
        rmin = lo;
        rmax = hi;
        dr = (rmax - rmin) / nr;
    }
    field r = hilbert::newfield();
    for (int j = 1; j <= init::ndimy; ++j) {
        const double y = hilbert::ycoord(j);
        for (int i = 1; i <= init::ndimx; ++i) r[hilbert::idx(i, j)] = cfinter_r(hilbert::xcoord(i), y, prof);
    }
    return r;
}

}  // namespace interpol
