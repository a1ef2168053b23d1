#include "beams/beamparam.hpp"

#include <cmath>
#include <numbers>

#include "beams/init.hpp"

namespace hilbert {

namespace {

constexpr double pi = std::numbers::pi;

// b = pi*w^2/lambda: the Rayleigh range of a beam of radius w at its waist.
double bpar(double w) { return pi * (w * w) / init::lambda; }

}  // namespace

cplx qdef(double R, double w)
{
    const double b = bpar(w);
    // Flat wavefront: 1/q = i/b, the limit of the general form.
    if (std::isinf(R)) return cplx(0.0, -b);
    const double c = R * b / (R * R + b * b);
    return c * cplx(b, -R);
}

double qroc(cplx q)
{
    const cplx iq = 1.0 / q;
    return 1.0 / iq.real();
}

double qwid(cplx q)
{
    const cplx iq = 1.0 / q;
    return std::sqrt(init::lambda / (pi * iq.imag()));
}

cplx qref(cplx q, double R)
{
    cplx iq = 1.0 / q;
    iq.real(iq.real() - 2.0 / R);
    return 1.0 / iq;
}

// At a waist R is infinite; the measures below then take their limits
// (distance 0, Gouy phase 0, waist radius w).

double qz(cplx q)
{
    const double R = qroc(q), b = bpar(qwid(q));
    if (std::isinf(R)) return 0.0;
    return R * (b * b) / (R * R + b * b);
}

double qabs(cplx q)
{
    const double R = qroc(q), b = bpar(qwid(q));
    if (std::isinf(R)) return 0.0;
    return -R * (b * b) / (R * R + b * b);
}

double qgou(cplx q)
{
    const double R = qroc(q), b = bpar(qwid(q));
    if (std::isinf(R)) return 0.0;
    const double A = R * (b * b) / (R * R + b * b);
    const double B = (R * R) * b / (R * R + b * b);
    return std::atan(A / B);
}

double qwai(cplx q)
{
    const double R = qroc(q), b = bpar(qwid(q));
    if (std::isinf(R)) return std::sqrt((init::lambda / pi) * b);
    return std::sqrt((init::lambda / pi) * b * (R * R) / (R * R + b * b));
}

double width(const field& e)
{
    const int n1 = init::ndimx, n2 = init::ndimy;
    // Intensity weights dx |e|^2 dy, normalised, times r^2.
    rgrid w(gridsize());
    double sum = 0;
    for (int j = 1; j <= n2; ++j)
        for (int i = 1; i <= n1; ++i) {
            const cplx z = e[idx(i, j)];
            const double v = init::dx * (z.real() * z.real() + z.imag() * z.imag()) * init::dy;
            w[idx(i, j)] = v;
            sum += v;
        }
    double m2 = 0;
    for (int j = 1; j <= n2; ++j) {
        const double y = ycoord(j);
        for (int i = 1; i <= n1; ++i) {
            const double x = xcoord(i);
            m2 += (w[idx(i, j)] / sum) * (x * x + y * y);
        }
    }
    return std::sqrt(2.0 * m2);
}

double rayc(const field& e)
{
    const int n1 = init::ndimx, n2 = init::ndimy;
    const double w = width(e);
    const double rlim = (w * static_cast<double>(0.72f)) * 0.5;
    // Intensity weights inside the fitting disc.
    rgrid p(gridsize(), 0.0);
    double sum = 0;
    for (int j = 1; j <= n2; ++j) {
        const double y = ycoord(j);
        for (int i = 1; i <= n1; ++i) {
            const double x = xcoord(i);
            if (std::sqrt(x * x + y * y) <= rlim) {
                const cplx z = e[idx(i, j)];
                const double v = z.real() * z.real() + z.imag() * z.imag();
                p[idx(i, j)] = v;
                sum += v;
            }
        }
    }
    // Weighted least squares of the scaled phase s = arg(e)*lambda/pi against r^2.
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (int j = 1; j <= n2; ++j) {
        const double y = ycoord(j);
        for (int i = 1; i <= n1; ++i) {
            const double x = xcoord(i);
            const double r2 = x * x + y * y;
            const double pw = p[idx(i, j)] / sum;
            const cplx z = e[idx(i, j)];
            const double s = std::atan2(z.imag(), z.real()) * init::lambda / pi;
            s1 += pw * r2;
            s2 += pw * (r2 * r2);
            s3 += pw * s;
            s4 += pw * r2 * s;
        }
    }
    const double slope = (s4 - s1 * s3) / (s2 - s1 * s1);
    return 1.0 / slope;
}

}  // namespace hilbert
