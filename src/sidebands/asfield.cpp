/*
 * Implements the three-component field algebra declared for asfield, asref and casref. Power,
 * scalar product, coupling and distance each pick one component and hand it to the matching
 * hilbert:: routine, while the arithmetic and mirror operations loop k = 1..ncomp over the
 * components. The fused sweeps copy each view's component pointers into plain arrays (Comps,
 * OutComps) and pass them to the propag:: routines. Before any sweep runs, check_apart uses
 * overlap to stop the run through textio::fatal when an output shares a component with an input or
 * with another output.
 */
#include "sidebands/asfield.hpp"

#include <cmath>
#include <initializer_list>
#include <iterator>
#include <string>

#include "propagation/mirror_ops.hpp"
#include "propagation/rowblocks.hpp"
#include "propagation/sideband_sweeps.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace operators {

asfield newasfield()
{
    asfield e;
    for (field& f : e.c) f = hilbert::newfield();
    return e;
}

void release(asfield& e)
{
    for (field& f : e.c) hilbert::release(f);
}

double power_as(int k, casref e) { return hilbert::power(e.comp(k)); }

cplx hprod_as(casref a, int ka, casref b, int kb) { return hilbert::hprod(a.comp(ka), b.comp(kb)); }

double coupl_as(casref a, int ka, casref b, int kb)
{
    const cplx h = hprod_as(a, ka, b, kb);
    // |h|^2 is formed as re^2 + im^2. For example, h = 3+4i with powers 5 and 10 gives 25/50 =
    // 0.5. A component without power makes h zero too, so the ratio becomes 0/0.
    return (h.real() * h.real() + h.imag() * h.imag()) / (power_as(kb, b) * power_as(ka, a));
}

double disth_as(int k, casref a, casref b) { return hilbert::disth(a.comp(k), b.comp(k)); }

asfield hflip_as(casref e)
{
    asfield r;
    hflip_as(e, r);
    return r;
}

void hflip_as(casref e, asref out)
{
    // With out equal to e, writing o[i] = s[nx - i] would overwrite samples that later columns
    // still have to read.
    if (overlap(e, out)) textio::fatal(" error in hflip_as: the result shares storage with its argument");
    // The row layout comes from the grid dimensions, not from the field size, so each component
    // must hold ndimx * ndimy samples in rows of nx.
    const std::size_t nx = static_cast<std::size_t>(init::ndimx), ny = static_cast<std::size_t>(init::ndimy);
    for (int k = 1; k <= ncomp; ++k) {
        const field& a = e.comp(k);
        field& r = out.comp(k);
        r.resize(a.size());
        for (std::size_t j = 0; j < ny; ++j) {
            const cplx* s = a.data() + j * nx;
            cplx* o = r.data() + j * nx;
            // Column 0 is its own mirror image, because -0 equals 0 modulo nx.
            o[0] = s[0];
            // With nx = 4, a row s0 s1 s2 s3 becomes s0 s3 s2 s1, and column nx/2 stays in place.
            for (std::size_t i = 1; i < nx; ++i) o[i] = s[nx - i];
        }
    }
}

void assign(casref from, asref out)
{
    // Skips copying a component onto itself when out views the same field as from.
    for (int k = 1; k <= ncomp; ++k)
        if (&from.comp(k) != &out.comp(k)) propag::copy_samples(from.comp(k), out.comp(k));
}

void add(casref a, casref b, asref out)
{
    for (int k = 1; k <= ncomp; ++k) propag::add_into(a.comp(k), b.comp(k), out.comp(k));
}

void sub(casref a, casref b, asref out)
{
    for (int k = 1; k <= ncomp; ++k) {
        const field& x = a.comp(k);
        const field& y = b.comp(k);
        field& o = out.comp(k);
        // y is read at the same indices as x, so it needs at least x.size() samples.
        o.resize(x.size());
        // Each step reads only index q before writing index q, so o may be x or y.
        propag::each_sample(x.size(), [&](std::size_t q) { o[q] = x[q] - y[q]; });
    }
}

void mul(casref a, casref b, asref out)
{
    for (int k = 1; k <= ncomp; ++k) propag::mul_into(a.comp(k), b.comp(k), out.comp(k));
}

namespace {

// Stops the run when a result of a fused sweep shares storage with what it is
// formed from (the mirror image reads samples the sweep has already written).
void check_apart(const char* who, asref out, std::initializer_list<casref> args)
{
    for (const casref& a : args)
        if (overlap(a, out)) textio::fatal(std::string(" error in ") + who + ": the result shares storage with its argument");
}

}  // namespace

namespace {

// The component arrays of views, for the sweeps of propag:: that take the
// components of a field as arrays.
struct Comps {
    const field* c[ncomp];
    Comps(casref e)
    {
        for (int k = 0; k < ncomp; ++k) c[k] = &e.comp(k + 1);
    }
};
struct OutComps {
    field* c[ncomp];
    OutComps(asref e)
    {
        for (int k = 0; k < ncomp; ++k) c[k] = &e.comp(k + 1);
    }
};

}  // namespace

void flipmul(casref map, asref x, const propag::Aperture* ap)
{
    check_apart("flipmul", x, {map});
    // The Comps and OutComps temporaries live until the end of this full expression, so their
    // pointer arrays stay valid for the whole sweep.
    propag::flipmul_in_place(ncomp, Comps(map).c, OutComps(x).c, ap);
}

void flipmul_cross(casref m1, casref x, casref a1, casref y, asref o1, casref m2, casref a2, asref o2,
                   const propag::Aperture* ap)
{
    check_apart("flipmul_cross", o1, {m1, x, a1, y, m2, a2, o2});
    // o2 is not checked against o1 again, because overlap is symmetric and the check above already
    // covered that pair.
    check_apart("flipmul_cross", o2, {m1, x, a1, y, m2, a2});
    propag::flipmul_cross(ncomp, Comps(m1).c, Comps(x).c, Comps(a1).c, Comps(y).c, OutComps(o1).c, Comps(m2).c,
                          Comps(a2).c, OutComps(o2).c, ap);
}

namespace {

// Relative changes disth / sqrt(power) from the sums of change_sums.
std::array<double, ncomp> relative_changes(const double* sd, const double* sp)
{
    std::array<double, ncomp> r;
    for (std::size_t k = 0; k < ncomp; ++k)
        r[k] = std::sqrt(sd[k] * init::dx * init::dy) / std::sqrt(sp[k] * init::dx * init::dy);
    return r;
}

}  // namespace

std::array<double, ncomp> flipmul_cross_change(casref m1, casref x, casref t, casref y, asref o1, casref m2,
                                               asref o2, asref before, const asref* kept2, const propag::Aperture* ap)
{
    check_apart("flipmul_cross_change", o1, {m1, x, t, y, m2, o2, before});
    check_apart("flipmul_cross_change", o2, {m1, x, t, y, m2, before});
    // before is read and replaced during the same sweep, so it must stay apart from every input.
    check_apart("flipmul_cross_change", before, {m1, x, t, y, m2});
    if (kept2) check_apart("flipmul_cross_change", *kept2, {m1, x, t, y, m2, o1, o2, before});
    double sd[ncomp], sp[ncomp];
    propag::flipmul_cross_change(ncomp, Comps(m1).c, Comps(x).c, Comps(t).c, Comps(y).c, OutComps(o1).c,
                                 Comps(m2).c, OutComps(o2).c, OutComps(before).c, sd, sp,
                                 kept2 ? OutComps(*kept2).c : nullptr, ap);
    return relative_changes(sd, sp);
}

std::array<double, ncomp> flipmul_sum_change(casref map, casref in, asref out, casref add, asref sum, asref before,
                                             const propag::Aperture* ap)
{
    check_apart("flipmul_sum_change", out, {map, in, add, sum, before});
    check_apart("flipmul_sum_change", sum, {map, in, add, before});
    check_apart("flipmul_sum_change", before, {map, in, add});
    double sd[ncomp], sp[ncomp];
    propag::flipmul_sum_change(ncomp, Comps(map).c, Comps(in).c, OutComps(out).c, Comps(add).c, OutComps(sum).c,
                               OutComps(before).c, sd, sp, ap);
    return relative_changes(sd, sp);
}

void mul_flipmul(casref t, casref m, casref x, asref o1, asref o2, const asref* o3, const propag::Aperture* ap)
{
    check_apart("mul_flipmul", o1, {t, m, x, o2});
    check_apart("mul_flipmul", o2, {t, m, x});
    if (o3) check_apart("mul_flipmul", *o3, {t, m, x, o1, o2});
    propag::mul_flipmul(ncomp, Comps(t).c, Comps(m).c, Comps(x).c, OutComps(o1).c, OutComps(o2).c,
                        o3 ? OutComps(*o3).c : nullptr, ap);
}

void split_returns(casref mn, casref tw, casref tn, casref mw, casref n, casref w, asref dn, asref dw, asref rn,
                   asref rw, asref d, asref r, const propag::Aperture* ap)
{
    const asref outs[] = {dn, dw, rn, rw, d, r};
    for (std::size_t i = 0; i < std::size(outs); ++i) {
        check_apart("split_returns", outs[i], {mn, tw, tn, mw, n, w});
        // Starting j at i + 1 checks each of the 15 output pairs exactly once.
        for (std::size_t j = i + 1; j < std::size(outs); ++j) check_apart("split_returns", outs[i], {outs[j]});
    }
    propag::split_returns(ncomp, Comps(mn).c, Comps(tw).c, Comps(tn).c, Comps(mw).c, Comps(n).c, Comps(w).c,
                          OutComps(dn).c, OutComps(dw).c, OutComps(rn).c, OutComps(rw).c, OutComps(d).c,
                          OutComps(r).c, ap);
}

bool overlap(casref a, casref b)
{
    // All 3x3 pointer pairs are compared by identity. Distinct fields with equal samples count as
    // apart.
    for (const field* p : a.c)
        for (const field* q : b.c)
            if (p == q) return true;
    return false;
}

}  // namespace operators
