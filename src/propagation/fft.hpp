// Radix-2 fast Fourier transforms of lines and of whole fields (namespace propag).
//
// Conventions (they fix the sign of every propagation phase):
//   direction +1: X(k) = sum_m x(m) exp(+2 pi i k m / n), unscaled;
//   direction -1: X(k) = (1/n) sum_m x(m) exp(-2 pi i k m / n).
// The two-dimensional transform runs along y for every x index, then along x for
// every y index; the inverse divides by ndimy in the first pass and by ndimx in
// the second.
//
// Arithmetic: iterative decimation in time, bit-reversal first, then stages of
// butterflies u +- w v with w = cos(a) + i sin(a), a = (k * theta) * isign and
// theta = pi, pi/2, pi/4, ... (exact halving). The twiddles come from a table
// filled with exactly those angles and the butterflies are scheduled over
// contiguous memory, so the results are bit-identical to evaluating cos and sin
// at every butterfly of the plain algorithm.
//
// Threads: the lines of each pass of a field transform (blocks of columns in
// the y pass, rows in the x pass) are shared out over the thread pool of
// parallel.hpp. Every line is transformed by the same instructions whichever
// thread takes it, so the results do not depend on the number of threads.
#pragma once

#include <span>
#include <vector>

#include "beams/field.hpp"

namespace propag {

// True when n is 1, 2, 4, 8, ...
bool ispow2(int n);
// Stops the run (textio::fatal) with a clear message when n is not a power of
// two; `what` names the count in the message (e.g. "ndimx").
void checkpow2(int n, const char* what);

// Transform of one line of n samples (n a power of two, isign +1 or -1; anything
// else stops the run). Returns a new line; x is unchanged.
std::vector<cplx> fft1d(std::span<const cplx> x, int isign, int n);

// Two-dimensional transform of a field on the simulation grid (init::ndimx by
// init::ndimy, both powers of two). Returns a new field; a is unchanged.
field fft2d(const field& a, int isign);

// Index reordering: each half of each dimension with its samples in reverse
// order (index k <= n/2 goes to n/2 + 1 - k, k > n/2 goes to n + n/2 + 1 - k).
field fft2db(const field& a);

// --- explicit-shape, allocation-free forms (used by the propagation) -------

// In-place line transform of x[0..n-1].
void fft1d_inplace(cplx* x, int n, int isign);

// In-place two-dimensional transform of an nx by ny array (x index fastest).
void fft2d_inplace(cplx* a, int nx, int ny, int isign);

// First pass of fft2d: out(i, .) = fft1d(in(i, .), isign, ny) for every x index
// i. `in` may be the same array as `out`.
void fft_ypass(const cplx* in, cplx* out, int nx, int ny, int isign);

// Second pass of fft2d, in place: a(., j) = fft1d(a(., j), isign, nx) for every
// y index j. When `mult` is given (an nx by ny array), every transformed sample
// is then multiplied by the matching sample of `mult` (complex product
// (ar*mr - ai*mi) + i(ar*mi + ai*mr)), which is how the propagation applies its
// kernel without an extra sweep over memory.
void fft_xpass(cplx* a, int nx, int ny, int isign, const cplx* mult = nullptr);

}  // namespace propag
