// Building blocks shared by every model that iterates an arm cavity: the
// mirror products fused with the x-mirroring, the round trip of an arm and the
// minimal-residual step (namespace propag).
//
// The intracavity field E of an arm at its input mirror solves the fixed point
// E = T + RT(E), T being the field injected through the input mirror. The
// plain iteration converges like a geometric series of ratio r_in * r_end per
// round trip, slow in a high-finesse arm. The minimal-residual step takes,
// from E and its image F = T + RT(E), the combination x1 E + x2 F that
// minimises the residual of the fixed-point equation: the residual of
// x1 E + x2 F is T - x1 D1 - x2 D2 with D1 = E - RT(E) and D2 = F - RT(F).
#pragma once

#include <initializer_list>
#include <vector>

#include "toolkit/field.hpp"

namespace propag {

// out = hflip(map * in) (or add + hflip(map * in)), in one sweep. out must not
// alias map, in or add.
void flipmul(const field& map, const field& in, field& out, const field* add = nullptr);

// out = hflip(map * in) + a * b (the reflection of one beam plus the
// transmission of another, in one sweep).
void flipmul_madd(const field& map, const field& in, const field& a, const field& b, field& out);

// out = hflip(map * in) and sum = add + out, in one sweep (a returned field
// and the new field it makes with an injection).
void flipmul_sum(const field& map, const field& in, field& out, const field& add, field& sum);

// out = a * b, a + b sample by sample (the product and sum of the build, to
// the last bit), rows shared out over the threads. out may be a or b.
void mul_into(const field& a, const field& b, field& out);
void add_into(const field& a, const field& b, field& out);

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

// Work fields of an arm iteration: injection T, round trip R, D1, D2 and two
// propagation scratch fields. alloc() gives each grid size once.
struct ArmWork {
    field T, R, D1, D2, s1, s2;
    void alloc();
};

// The rows of the grid that lie wholly outside the apertures of a sweep's
// maps: every map holds exactly +0 there (both parts, to the bit). In those
// rows a sweep reads one row of zeros, which stays in the L1 cache, in place
// of the maps' own rows: the same products to the bit, without fetching the
// rows from memory. (Only whole rows: inside a row the maps are read as one
// stream, which the prefetchers follow.)
//
// An aperture knows the maps it covers: those it was made for, and copies
// added by cover() (checked to hold +0 in every row outside). A map read
// through an aperture that does not cover it could lose light in the rows
// read as zeros; the sanitizer build checks every read.
class Aperture {
public:
    Aperture() = default;
    // The rows where every one of `maps` is zero; none when one of them does
    // not have the size of the grid.
    explicit Aperture(std::initializer_list<const field*> maps);
    // m, a map the aperture was not made for (a copy of one of them, or the
    // mirror image of one), also covered: stops the run when m is not +0 in
    // every row outside.
    void cover(const field& m);
    // Row j of map m, which starts at sample `at`, or the row of zeros.
    const double* row(const field& m, std::size_t j, std::size_t at) const
    {
#if defined(__SANITIZE_ADDRESS__)
        check_covers(m);
#endif
        return j < outside_.size() && outside_[j] ? reinterpret_cast<const double*>(zeros_.data())
                                                  : reinterpret_cast<const double*>(m.data() + at);
    }
    // The number of rows outside.
    std::size_t rows_outside() const;
    // True when m is one of the maps covered.
    bool covers(const field& m) const;

private:
    // Stops the program when m is not covered.
    void check_covers(const field& m) const;

    std::vector<char> outside_;
    std::vector<const field*> maps_;
    field zeros_;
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

}  // namespace propag

namespace propag {

// Fused sweeps of the carrier passes: each gives, sample for sample, the same
// bits as the plain sequence of products, sums and differences it replaces,
// with fewer passes over the fields.

// relerr(old, next, power(old)), both sums formed in one sweep (each in the
// sequential order of hilbert::power and hilbert::disth).
double relerr_power(const field& old, const field& next);

// combine, the products of four samples formed at a time.
void combine_fast(field& e, cplx x1, cplx x2, const field& f);

}  // namespace propag

namespace propag {

// The two beams leaving an input mirror in one sweep, from the field a coming
// back from the arm onto its coated face and the field etr arriving from the
// beam splitter on its substrate side:
//   ec = T + hflip(mc * a)               (the plain update of the arm field)
//   eref = hflip(ma * etr) + tflip * a   (prompt reflection plus leakage)
// Each the same to the last bit as flipmul(mc, a, ec, &T) and
// flipmul_madd(ma, etr, tflip, a, eref). Outputs must not alias the inputs.
// `blank`, when given, covers mc, ma and tflip.
void input_mirror(const field& mc, const field& a, const field& T, field& ec, const field& ma, const field& etr,
                  const field& tflip, field& eref, const Aperture* blank = nullptr);

// flipmul_sum(map, in, out, add, sum) whose sum then replaces `before`:
// sd = sum |before - sum|^2 and sp = sum |before|^2 over the samples before
// the replacement, each summed in the sequential order of hilbert::disth and
// hilbert::power (unweighted), so that relerr = sqrt(sd dx dy) / sqrt(sp dx dy)
// is the relative change of relerr_power(before, sum). On one thread the sums
// and the replacement follow each row while it is in the cache. `blank`, when
// given, covers map.
void flipmul_sum_change(const field& map, const field& in, field& out, const field& add, field& sum, field& before,
                        double& sd, double& sp, const Aperture* blank = nullptr);

// Mirrored sweeps with every vector load and store on whole cache lines (the
// rows of a field start on a cache line): each result the same to the last bit
// as the form of the same name above, which reads its mirrored samples across
// line boundaries. Outputs must not alias the inputs. An aperture `blank`, when
// given, covers every map of the sweep (the arguments named m..., a..., t... or
// map).
namespace lined {

// out = hflip(map * in).
void flipmul(const field& map, const field& in, field& out, const Aperture* blank = nullptr);
// o1 = hflip(m1 * x) + a1 * y, o2 = hflip(m2 * y) + a2 * x.
void flipmul_cross(const field& m1, const field& x, const field& a1, const field& y, field& o1, const field& m2,
                   const field& a2, field& o2, const Aperture* blank = nullptr);
// out = map * in, fout = hflip(fmap * in) and, when given, *fout2 = fout.
void mul_flipmul(const field& map, const field& fmap, const field& in, field& out, field& fout,
                 field* fout2 = nullptr, const Aperture* blank = nullptr);
// As propag::split_returns on one component.
void split_returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n,
                   const field& w, field& dn, field& dw, field& rn, field& rw, field& d, field& r,
                   const Aperture* blank = nullptr);
// The same storing only the recombined beams d and r.
void split_returns(const field& mn, const field& tw, const field& tn, const field& mw, const field& n,
                   const field& w, field& d, field& r, const Aperture* blank = nullptr);
// mr_step with the relative change of the step, relerr(E, F, power(E)), in
// err: the plain update and D1 come out of the last mirror product of the
// first round trip, D2 out of that of the second (w.R is not written). The
// products of the sums are formed four samples at a time, the sums still
// added sample by sample in order. bin covers rin, bend covers rend.
MrStep mr_step_err(int k, const field& rin, const field& rend, const field& E, ArmWork& w, field& F, cplx& x1,
                   cplx& x2, double& err, const Aperture* bin = nullptr, const Aperture* bend = nullptr);

}  // namespace lined

}  // namespace propag
