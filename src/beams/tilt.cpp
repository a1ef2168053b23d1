#include "beams/tilt.hpp"

#include <cmath>

#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "files/textio.hpp"

namespace utilities {

namespace {

// Multiplies e by exp(i*k*(cos(phi)*u + sin(phi)*v)), u, v the coordinates
// relative to the pivot (0 on an axis of one sample), sample by sample, so
// that `in` and `out` may be the same array.
void tiltinto(const field& in, field& out, double tet, double phi, double tx, double ty)
{
    const double k = (6.283185307179586 * tet) / init::lambda;
    const double cp = std::cos(phi), sp = std::sin(phi);
    for (int j = 1; j <= init::ndimy; ++j) {
        const double v = init::ndimy == 1 ? 0.0 : hilbert::ycoord(j) - ty;
        for (int i = 1; i <= init::ndimx; ++i) {
            const double u = init::ndimx == 1 ? 0.0 : hilbert::xcoord(i) - tx;
            const double ph = k * (cp * u + sp * v);
            const double c = std::cos(ph), s = std::sin(ph);
            const std::size_t o = hilbert::idx(i, j);
            const double re = in[o].real(), im = in[o].imag();
            out[o] = cplx(re * c - im * s, im * c + re * s);
        }
    }
}

// Whole-sample count of a shift d on an axis of step h and n samples,
// reduced modulo n (the grid is periodic).
int shiftcount(double d, double h, int n, const char* who)
{
    const double q = std::trunc(d / h);
    if (!std::isfinite(q)) textio::fatal(std::string(" ") + who + ": shift distance is not a finite number of samples");
    return static_cast<int>(std::fmod(q, static_cast<double>(n)));
}

// Source index of target index i for a shift by k samples, k in (-n, n).
inline int wrap(int s, int n)
{
    if (s <= 0) return s + n;
    if (s > n) return s - n;
    return s;
}

void needgrid(const field& e, const char* who)
{
    if (e.size() < hilbert::gridsize())
        textio::fatal(std::string(" ") + who + ": field smaller than the simulation grid");
}

}  // namespace

void tilte0(const field& ein, field& eout)
{
    needgrid(ein, "tilte0");
    if (&ein != &eout) eout.assign(hilbert::gridsize(), cplx(0.0, 0.0));
    tiltinto(ein, eout, init::tete0, init::phie0, init::txe0, init::tye0);
}

field etilt(const field& e, double tet, double phi, double tx, double ty)
{
    needgrid(e, "etilt");
    field r = hilbert::newfield();
    tiltinto(e, r, tet, phi, tx, ty);
    return r;
}

field htrans(const field& e, double d)
{
    needgrid(e, "htrans");
    const int n1 = init::ndimx, n2 = init::ndimy;
    const int k = shiftcount(d, init::dx, n1, "htrans");
    field r = hilbert::newfield();
    for (int j = 1; j <= n2; ++j)
        for (int i = 1; i <= n1; ++i) r[hilbert::idx(i, j)] = e[hilbert::idx(wrap(i - k, n1), j)];
    return r;
}

field vtrans(const field& e, double d)
{
    needgrid(e, "vtrans");
    const int n1 = init::ndimx, n2 = init::ndimy;
    const int k = shiftcount(d, init::dy, n2, "vtrans");
    field r = hilbert::newfield();
    for (int j = 1; j <= n2; ++j) {
        const int s = wrap(j - k, n2);
        for (int i = 1; i <= n1; ++i) r[hilbert::idx(i, j)] = e[hilbert::idx(i, s)];
    }
    return r;
}

rgrid transrot(double a, double b, double theta)
{
    const int n1 = init::ndimx, n2 = init::ndimy;
    const int ka = shiftcount(a, init::dx, n1, "transrot");
    const int kb = shiftcount(b, init::dy, n2, "transrot");
    const double c = std::cos(theta), s = std::sin(theta);
    // Index of the grid sample at or below coordinate q (in steps from the
    // lower window edge), clamped into 1..n.
    auto snap = [](double q, int n) {
        if (!(q >= 0.0)) return 1;
        if (q >= static_cast<double>(n)) return n;
        return static_cast<int>(q) + 1;
    };
    rgrid r = hilbert::newrgrid();
    for (int j = 1; j <= n2; ++j) {
        const double y = hilbert::ycoord(wrap(j - kb, n2));
        for (int i = 1; i <= n1; ++i) {
            const double x = hilbert::xcoord(wrap(i - ka, n1));
            const double xr = c * x + s * y;
            const double yr = c * y - s * x;
            const int ip = snap((xr + init::fenx / 2) / init::dx, n1);
            const int jp = snap((yr + init::feny / 2) / init::dy, n2);
            const double xp = -init::fenx / 2 + (ip - 1) * init::dx;
            const double yp = -init::feny / 2 + (jp - 1) * init::dy;
            r[hilbert::idx(i, j)] = interpol::finter(xp, yp, 2);
        }
    }
    return r;
}

}  // namespace utilities
