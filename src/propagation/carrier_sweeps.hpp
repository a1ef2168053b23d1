// The sweeps of the carrier passes of the full detector (namespace
// propag::carrier): each mirror crossing of a pass, and the arm step, in one
// sweep over the fields, with every vector load and store on whole cache
// lines (the rows of a field start on a cache line), the rows outside a
// mirror's aperture read as zeros, and the sums of a pass carried along the
// rows that form them. Each result is, sample for sample, the same bits as
// the plain sequence of operations (propag::flipmul, flipmul_sum, mul_into,
// mr_step, relerr, combine) it replaces, for any thread count; a test holds
// every carrier pass to its plain composition. (The crossings of the beam
// splitter by two beams and of an input mirror measured no faster fused than
// as two plain sweeps: the passes take the plain forms there.)
//
// Outputs must not alias the inputs. An aperture, when given, covers every map
// of the sweep (the arguments named m..., a..., t... or map).
#pragma once

#include "propagation/aperture.hpp"
#include "propagation/armstep.hpp"
#include "beams/field.hpp"

namespace propag::carrier {

// out = hflip(map * in).
void flipmul(const field& map, const field& in, field& out, const Aperture* ap = nullptr);

// One beam at a mirror: out = map * in, fout = hflip(fmap * in) and, when
// given, *fout2 = fout.
void mul_flipmul(const field& map, const field& fmap, const field& in, field& out, field& fout,
                 field* fout2 = nullptr, const Aperture* ap = nullptr);

// The two returns arriving at a beam splitter, n and w, split into the terms
// toward its two outputs and recombined there:
//   dn = hflip(mn * n), dw = tw * w, rn = tn * n, rw = hflip(mw * w),
//   d = dn - dw, r = rn - rw.
void split_returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n,
                   const field& w, field& dn, field& dw, field& rn, field& rw, field& d, field& r,
                   const Aperture* ap = nullptr);
// The same storing only the recombined beams d and r.
void split_returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n,
                   const field& w, field& d, field& r, const Aperture* ap = nullptr);

// flipmul_sum(map, in, out, add, sum) whose sum then replaces `before`:
// sd = sum |before - sum|^2 and sp = sum |before|^2 over the samples before
// the replacement, each summed in the sequential order of hilbert::disth and
// hilbert::power (unweighted), so that sqrt(sd dx dy) / sqrt(sp dx dy) is
// relerr(before, sum).
void flipmul_sum_change(const field& map, const field& in, field& out, const field& add, field& sum, field& before,
                        double& sd, double& sp, const Aperture* ap = nullptr);

// propag::mr_step with the relative change of the step, relerr(E, F,
// power(E)), in err: the plain update and D1 come out of the last mirror
// product of the first round trip, D2 out of that of the second (w.R is not
// written). bin covers rin, bend covers rend.
MrStep mr_step_err(int k, const field& rin, const field& rend, const field& E, ArmWork& w, field& F, cplx& x1,
                   cplx& x2, double& err, const Aperture* bin = nullptr, const Aperture* bend = nullptr);

// relerr(old, next, power(old)), both sums formed in one sweep.
double relerr(const field& old, const field& next);

// propag::combine, four samples at a time.
void combine(field& e, cplx x1, cplx x2, const field& f);

}  // namespace propag::carrier
