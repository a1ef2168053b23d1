// The arm step shared by every model that iterates an arm cavity: the round
// trip of an arm and the minimal-residual step (namespace propag), in their
// plain forms (the full detector's carrier takes the same step in one fused
// form, propag::carrier::mr_step_err, bit for bit).
//
// The intracavity field E of an arm at its input mirror solves the fixed point
// E = T + RT(E), T being the field injected through the input mirror. The
// plain iteration converges like a geometric series of ratio r_in * r_end per
// round trip, slow in a high-finesse arm. The minimal-residual step takes,
// from E and its image F = T + RT(E), the combination x1 E + x2 F that
// minimises the residual of the fixed-point equation: the residual of
// x1 E + x2 F is T - x1 D1 - x2 D2 with D1 = E - RT(E) and D2 = F - RT(F).
#pragma once

#include "propagation/mirror_ops.hpp"
#include "beams/field.hpp"

namespace propag {

// Round trip of arm kernel k with input-mirror face `rin` (its rmapc) and
// end-mirror face `rend` (its rmapa): out = [add +] RT(x). s1, s2 are scratch
// fields; out must not alias x, s1 or s2. Nothing is allocated once the
// fields have grid size.
void rt_into(int k, const field& rin, const field& rend, const field& x, field& out,
             field& s1, field& s2, const field* add = nullptr);

// How the coefficients of a minimal-residual step were found.
enum class MrStep {
    two_d,   // the full two-direction least-squares step
    one_d,   // D1 and D2 - D1 numerically parallel: x1 = <D1,T>/<D1,D1>, x2 = 0
    plain,   // <D1,D1> zero or not finite: x1 = 0, x2 = 1 (E becomes F)
};

// Least-squares coefficients x1, x2 minimising |T - x1 D1 - x2 D2|.
//
// Near convergence D1 and D2 both tend to T, so the normal equations written
// in D1, D2 lose everything to cancellation (their determinant is of the
// relative size of the squared error). They are solved instead in the basis
// D1, Delta = D2 - D1, where the two directions stay apart: coefficients
// y1, y2 of D1 and Delta, then x1 = y1 - y2, x2 = y2. When that determinant is
// not above 1e-12 <D1,D1><Delta,Delta>, only one direction is left and the
// step is taken along D1 alone.
MrStep mr_coefficients(const field& d1, const field& d2, const field& t, cplx& x1, cplx& x2);
// The same step from the eight unweighted sums of the inner products,
// s = {<D1,D1>, <Delta,Delta>, <D1,Delta> re, im, <D1,T> re, im, <Delta,T>
// re, im}, each summed sample by sample in order.
MrStep mr_coefficients(const double* s, cplx& x1, cplx& x2);

// Work fields of an arm iteration: injection T, round trip R, D1, D2 and two
// propagation scratch fields. alloc() gives each grid size once.
struct ArmWork {
    field T, R, D1, D2, s1, s2;
    void alloc();
};

// One minimal-residual step of arm kernel k from the estimate E: on exit
// F = T + RT(E), D1 = E - RT(E), D2 = F - RT(F) and x1, x2 the coefficients.
// F must not alias E or the work fields.
MrStep mr_step(int k, const field& rin, const field& rend, const field& E, ArmWork& w,
               field& F, cplx& x1, cplx& x2);

// e = x1 e + x2 f, sample by sample.
void combine(field& e, cplx x1, cplx x2, const field& f);

// Relative change of a pass: disth(old, next) / sqrt(pold), pold = power(old).
double relerr(const field& old, const field& next, double pold);
// The same, with power(next) into pnext from the same sweep.
double relerr(const field& old, const field& next, double pold, double& pnext);
// combine(e, x1, x2, f) returning power(e) of the result from the same sweep.
double combine_power(field& e, cplx x1, cplx x2, const field& f);

}  // namespace propag
