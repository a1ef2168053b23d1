// Sample-wise sweeps over the three components of an audio-sideband field
// (carrier, sideband at +nug, sideband at -nug), each component a field of the
// grid held in its own array. Each gives, to the last bit, what the plain loop
// of std::complex<double> it names gives: every sum runs over the samples in
// their order, one addition per sample, as hilbert::hprod and hilbert::power
// do (unweighted here; the caller multiplies by dx dy).
#pragma once

#include <cstddef>

#include "toolkit/field.hpp"

namespace propag {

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

// ok = gk rk for the three components (o written past the caches, and made
// visible to every thread before the sweep returns), with
// the sums of conj(o1) o2, conj(o3) o1 (re, im each) and |o1|^2 into
// out[0..4].
void projection_sums(std::size_t n, const double* g, const cplx* const* r, cplx* const* o, double* out);

}  // namespace propag
