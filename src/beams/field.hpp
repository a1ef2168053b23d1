// The field type, the simulation grid and the field algebra (namespace hilbert).
#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

using cplx = std::complex<double>;

// Storage of the grid arrays starts on a cache line (64 bytes), so that the
// vector loads and stores of the transforms and of the sample-wise sweeps never
// straddle two lines, and a block of columns of a field starts where a line does.
template <class T>
struct line_allocator {
    using value_type = T;
    static constexpr std::size_t line = 64;
    line_allocator() noexcept = default;
    template <class U>
    line_allocator(const line_allocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(line))); }
    void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T), std::align_val_t(line)); }
    template <class U>
    bool operator==(const line_allocator<U>&) const noexcept
    {
        return true;
    }
};

// A field: ndimx x ndimy complex samples, x index fastest. "Allocate" is a fresh
// zero-filled array of grid size, "release" empties it.
using field = std::vector<cplx, line_allocator<cplx>>;
// A real array on the simulation grid, same layout as a field.
using rgrid = std::vector<double, line_allocator<double>>;

namespace hilbert {

// Number of samples of the simulation grid.
std::size_t gridsize();
// A fresh zero field (or real grid array) of grid size.
field newfield();
rgrid newrgrid();
// Empties a field and gives its memory back.
void release(field& e);
void release(rgrid& e);

// Bytes the mirror build alone holds per grid sample: 52 complex maps and
// 5 real work maps.
inline constexpr double mirror_bytes_per_sample = 52.0 * sizeof(cplx) + 5.0 * sizeof(double);
// Ends the run (fatal, status 1) with the out-of-memory message when the
// mirror maps of the present grid alone would exceed the computer's physical
// memory, so that such a run stops before it allocates anything.
void checkmemory();
// " out of memory: a grid of <ndimx> x <ndimy> samples ..." followed by `why`.
std::string outofmemory(const std::string& why);

// Storage offset of 1-based sample (i, j).
std::size_t idx(int i, int j);
// Coordinates of 1-based sample i (x) and j (y): -fen/2 + (i-1)*step, 0 for a count of 1.
double xcoord(int i);
double ycoord(int j);

double power(const field& e);                       // dx dy sum |e|^2
cplx hprod(const field& a, const field& b);         // dx dy sum conj(a) b
double coupl(const field& a, const field& b);       // |hprod|^2 / (P(a) P(b))
double disth(const field& a, const field& b);       // sqrt(power(a - b))
field hflip(const field& e);                        // mirror image in x, index 1 kept
field vflip(const field& e);                        // mirror image in y, index 1 kept
field hvflip(const field& e);                       // both, first row and column kept
field hprodmat(const field& a, const field& b);     // matrix product conj(a) b (square grid)

}  // namespace hilbert
