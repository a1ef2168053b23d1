/*
 * Holds the sample arrays of the grid whose sizes and steps come from init: zero-filled arrays and
 * their release, and a physical-memory check against the mirror maps' need. It also gives sample
 * offsets and centred coordinates, and the sums over samples, scaled by the cell area dx*dy, for
 * power, inner product, coupling and distance. The flips and the matrix product address samples
 * through idx, so their fields must have the present grid's layout.
 */
#include "beams/field.hpp"

#include <cmath>

#include <unistd.h>

#include "beams/init.hpp"
#include "files/textio.hpp"

namespace hilbert {

std::size_t gridsize() { return static_cast<std::size_t>(init::ndimx) * static_cast<std::size_t>(init::ndimy); }
field newfield() { return field(gridsize(), cplx(0.0, 0.0)); }
rgrid newrgrid() { return rgrid(gridsize(), 0.0); }
// Swapping with an empty vector frees the storage, which clear() would keep.
void release(field& e) { field().swap(e); }
void release(rgrid& e) { rgrid().swap(e); }

std::string outofmemory(const std::string& why)
{
    textio::Rec r;
    r << "out of memory: a grid of" << init::ndimx << "x" << init::ndimy << ("samples " + why);
    return r.str();
}

void checkmemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pagesize <= 0) return;  // unknown: the allocation itself decides
    const double gb = 1024.0 * 1024.0 * 1024.0;
    const double have = static_cast<double>(pages) * static_cast<double>(pagesize);
    // At 872 bytes per sample (52*16 + 5*8), a 4096 x 4096 grid needs about 14.6e9 bytes. That is
    // reported as 14 GB, rounded up, against the physical memory rounded down.
    const double need = static_cast<double>(gridsize()) * mirror_bytes_per_sample;
    if (need > have)
        textio::fatal(outofmemory("needs " + textio::I(static_cast<long long>(std::ceil(need / gb))) +
                                  " GB for its mirror maps alone, more than the " +
                                  textio::I(static_cast<long long>(have / gb)) + " GB of this computer"));
}

std::size_t idx(int i, int j)
{
    // Zero-based with x fastest: idx(2,1) = 1 and idx(1,2) = ndimx. The casts keep the product out
    // of int range.
    return static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(init::ndimx);
}

double xcoord(int i) { return init::ndimx == 1 ? 0.0 : -init::fenx / 2 + (i - 1) * init::dx; }
double ycoord(int j) { return init::ndimy == 1 ? 0.0 : -init::feny / 2 + (j - 1) * init::dy; }

double power(const field& e)
{
    double s = 0;
    for (const cplx& z : e) s += z.real() * z.real() + z.imag() * z.imag();
    return s * init::dx * init::dy;
}

cplx hprod(const field& a, const field& b)
{
    double re = 0, im = 0;
    const std::size_t n = a.size();
    for (std::size_t k = 0; k < n; ++k) {
        // conj(a) b is formed by parts as (ar - i ai)(br + i bi). b must hold at least a.size()
        // samples.
        re += a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
        im += a[k].real() * b[k].imag() - a[k].imag() * b[k].real();
    }
    return {re * init::dx * init::dy, im * init::dx * init::dy};
}

double coupl(const field& a, const field& b)
{
    const cplx h = hprod(a, b);
    // By Cauchy-Schwarz the result lies in [0, 1] and reaches 1 when b is a complex multiple of a.
    // A zero-power field gives 0/0.
    return (h.real() * h.real() + h.imag() * h.imag()) / (power(a) * power(b));
}

double disth(const field& a, const field& b)
{
    // The power of the difference field, summed sample by sample without
    // forming the difference array (same arithmetic, no allocation).
    double s = 0;
    const std::size_t n = a.size();
    for (std::size_t k = 0; k < n; ++k) {
        const cplx d = a[k] - b[k];
        s += d.real() * d.real() + d.imag() * d.imag();
    }
    return std::sqrt(s * init::dx * init::dy);
}

field hflip(const field& e)
{
    const int nx = init::ndimx, ny = init::ndimy;
    field r(e.size());
    for (int j = 1; j <= ny; ++j) {
        r[idx(1, j)] = e[idx(1, j)];
        // i -> nx + 2 - i negates the zero-based index modulo nx. For nx = 4, indices 2 and 4 swap
        // and 3 stays.
        for (int i = 2; i <= nx; ++i) r[idx(i, j)] = e[idx(nx + 2 - i, j)];
    }
    return r;
}

field vflip(const field& e)
{
    const int nx = init::ndimx, ny = init::ndimy;
    field r(e.size());
    for (int i = 1; i <= nx; ++i) r[idx(i, 1)] = e[idx(i, 1)];
    for (int j = 2; j <= ny; ++j)
        for (int i = 1; i <= nx; ++i) r[idx(i, j)] = e[idx(i, ny + 2 - j)];
    return r;
}

field hvflip(const field& e)
{
    const int nx = init::ndimx, ny = init::ndimy;
    field r(e.size());
    for (int i = 1; i <= nx; ++i) r[idx(i, 1)] = e[idx(i, 1)];
    for (int j = 1; j <= ny; ++j) r[idx(1, j)] = e[idx(1, j)];
    // For i, j >= 2 the target indices also lie in 2..n, so this loop never overwrites the kept
    // first row and column.
    for (int j = 2; j <= ny; ++j)
        for (int i = 2; i <= nx; ++i) r[idx(nx + 2 - i, ny + 2 - j)] = e[idx(i, j)];
    return r;
}

field hprodmat(const field& a, const field& b)
{
    // Square grids only; on a rectangular grid the product runs over the
    // common range min(ndimx, ndimy) so that nothing is read out of bounds.
    const int nx = init::ndimx, ny = init::ndimy;
    const int nj = nx < ny ? nx : ny;
    field r(a.size(), cplx(0, 0));
    for (int k = 1; k <= nj; ++k)
        for (int i = 1; i <= nx; ++i) {
            cplx s(0, 0);
            // a is conjugated entry by entry but not transposed, so r = conj(A) B rather than A^H
            // B. Columns of r past nj stay zero.
            for (int j = 1; j <= nj; ++j) s += std::conj(a[idx(i, j)]) * b[idx(j, k)];
            r[idx(i, k)] = s;
        }
    return r;
}

}  // namespace hilbert
