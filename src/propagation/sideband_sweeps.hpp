// Sweeps over the components of a multi-component field (namespace propag):
// the audio-sideband field of carrier, sideband at +nug and sideband at -nug,
// each component a field of the grid held in its own array. Each gives, to the
// last bit, what the plain sample-wise form it names gives: every sum runs
// over the samples in their order, one addition per sample, as hilbert::hprod,
// hilbert::power and hilbert::disth do (unweighted here; the caller multiplies
// by dx dy).
#pragma once

#include <cstddef>

#include "propagation/aperture.hpp"
#include "beams/field.hpp"

namespace propag {

// Sweeps over the nc components of a multi-component field. Each output is
// the same to the last bit as the plain sample-wise form given; outputs must
// not alias any input. Rows are shared out over the threads. The sweeps, made
// between two propagations, go component by component, last component first: a
// propagation leaves its last component in the cache and reads its first
// one first, so the sweep starts on what the propagation before it has just
// written and ends on what the propagation after it reads first.

// x = hflip(map * x) for each component, in place (x not aliasing map): the
// field a propagation has just left in the cache is reflected where it is,
// and no second field is fetched to hold the result.
void flipmul_in_place(int nc, const field* const* map, field* const* x, const Aperture* ap = nullptr);
// Two beams crossing a mirror, each reflected (mirror image included) and
// each transmitted into the other's output:
//   o1 = hflip(m1 * x) + a1 * y
//   o2 = hflip(m2 * y) + a2 * x
void flipmul_cross(int nc, const field* const* m1, const field* const* x, const field* const* a1, const field* const* y,
                   field* const* o1, const field* const* m2, const field* const* a2, field* const* o2,
                   const Aperture* ap = nullptr);

// flipmul_cross with a2 = hflip(a1) (one transmission map acting on both
// beams, on one of them mirrored), whose o1 then replaces `before` in the same
// sweep, with the sums of change_sums(nc, o1, before, sd, sp) (o1 against
// `before` as it was). o1, kept as a result but not read again by the pass
// that makes it, goes past the caches (streaming stores). kept2, when given,
// receives a copy of o2 past the caches (o2 being the field in the cache that
// the next propagation reads, kept2 the one kept). `before` and kept2 must not
// alias any other argument.
void flipmul_cross_change(int nc, const field* const* m1, const field* const* x, const field* const* a1,
                          const field* const* y, field* const* o1, const field* const* m2, field* const* o2,
                          field* const* before, double* sd, double* sp, field* const* kept2 = nullptr,
                          const Aperture* ap = nullptr);

// The two returns arriving at a beam splitter, n and w, split into the terms
// toward its two outputs and recombined there:
//   dn = hflip(mn * n), dw = tw * w, rn = tn * n, rw = hflip(mw * w),
//   d = dn - dw, r = rn - rw.
// The four terms, kept as results but not read again by the pass that makes
// them, go past the caches (streaming stores); d and r stay in them.
void split_returns(int nc, const field* const* mn, const field* const* tw, const field* const* tn,
                   const field* const* mw, const field* const* n, const field* const* w, field* const* dn,
                   field* const* dw, field* const* rn, field* const* rw, field* const* d, field* const* r,
                   const Aperture* ap = nullptr);

// One beam at a mirror, its transmission and its reflection in one sweep:
// o1 = t * x, o2 = hflip(m * x) and, when o3 is given, o3 = o2 as well. A
// reflection kept twice (o3 given) is the start of a later pass, not read
// again by this one: o2 and o3 then go past the caches (streaming stores).
void mul_flipmul(int nc, const field* const* t, const field* const* m, const field* const* x, field* const* o1,
                 field* const* o2, field* const* o3, const Aperture* ap = nullptr);

// flipmul_sum(nc, map, in, out, add, sum) whose sum then replaces `before`
// in the same sweep, with the sums of change_sums(nc, sum, before, sd, sp).
// out and sum, kept as results but not read again by the pass that makes
// them, go past the caches (streaming stores). `before` must not alias any
// other argument.
void flipmul_sum_change(int nc, const field* const* map, const field* const* in, field* const* out,
                        const field* const* add, field* const* sum, field* const* before, double* sd, double* sp,
                        const Aperture* ap = nullptr);

// Changes of np fields that replace earlier ones, in one
// sweep: sd[p] = sum |now[p] - before[p]|^2 and sp[p] = sum |before[p]|^2,
// each summed sample by sample in order with the operations of
// hilbert::disth and hilbert::power (unweighted), and before[p] = now[p].
// The sums of different fields run side by side in the lanes of a vector.
void change_sums(int np, const field* const* now, field* const* before, double* sd, double* sp);


// The spectra of an arm from the carrier spectrum s and the sideband spectra
// r2, r3 (overwritten), over the doubles [d0, d1) of the three arrays: every
// kernel of an arm is the carrier kernel kc times a constant, so
//   r1 = s kc,  r2 = (s ap + r2 bp) kc,  r3 = (s am + r3 bm) kc,
// with f = {ap, bp, am, bm} as (re, im) pairs: the conversion factors and the
// phase shifts of the sidebands over the arm.
void mix_arm_spectra(const double* s, const double* kc, const double* f, double* r1, double* r2, double* r3,
                     std::size_t d0, std::size_t d1);

// Over n samples of the dark port e1, e2, e3 and a reference mode r1, r2, r3:
// the sums of conj(e1) e2, conj(e3) e1 and conj(ek) rk (re, im each) and of
// |ek|^2, into out[0..12] in that order.
void dark_port_sums(std::size_t n, const cplx* const* e, const cplx* const* r, double* out);

// ok = ak rk for the three components, ak a complex coefficient and the
// product that of the build's complex multiply (o written past the caches,
// and made visible to every thread before the sweep returns), with the sums
// of conj(o1) o2, conj(o3) o1 (re, im each) and |o1|^2 into out[0..4].
void projection_sums(std::size_t n, const cplx* a, const cplx* const* r, cplx* const* o, double* out);

}  // namespace propag
