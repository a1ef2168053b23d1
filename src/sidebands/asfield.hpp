// Three-component audio-sideband fields and their algebra (namespace
// operators).
//
// An audio-sideband field carries, on the simulation grid, the carrier and the
// two audio sidebands at +nug and -nug that a modulation of the arm lengths at
// the signal frequency nug puts on it:
//   component 1  carrier
//   component 2  sideband at +nug
//   component 3  sideband at -nug
// Each component is stored as a field of the grid in its own contiguous array
// (x index fastest), so that a component is an ordinary field: it goes to
// propag::diffract, the arm step and the hilbert:: algebra as it stands,
// without a copy.
//
// asfield owns its three components. A model that keeps the carrier of its
// working fields in the carrier stages of the full detector views them as
// three-component fields through asref / casref, which bundle three component
// fields held anywhere. Every operation takes views; an asfield converts to
// one implicitly.
#pragma once

#include <array>

#include "beams/field.hpp"

namespace propag {
class Aperture;
}

namespace operators {

inline constexpr int ncomp = 3;

struct asfield {
    std::array<field, ncomp> c;  // c[0] carrier, c[1] +nug, c[2] -nug

    // Component k = 1, 2, 3.
    field& comp(int k) { return c[static_cast<std::size_t>(k - 1)]; }
    const field& comp(int k) const { return c[static_cast<std::size_t>(k - 1)]; }
    bool empty() const { return c[0].empty() && c[1].empty() && c[2].empty(); }
};

// A three-component field made of three component fields held elsewhere.
struct asref {
    std::array<field*, ncomp> c;

    asref(field& c1, field& c2, field& c3) : c{&c1, &c2, &c3} {}
    asref(asfield& e) : c{&e.c[0], &e.c[1], &e.c[2]} {}
    field& comp(int k) const { return *c[static_cast<std::size_t>(k - 1)]; }
};

struct casref {
    std::array<const field*, ncomp> c;

    casref(const field& c1, const field& c2, const field& c3) : c{&c1, &c2, &c3} {}
    casref(const asfield& e) : c{&e.c[0], &e.c[1], &e.c[2]} {}
    casref(const asref& e) : c{e.c[0], e.c[1], e.c[2]} {}
    const field& comp(int k) const { return *c[static_cast<std::size_t>(k - 1)]; }
};

// A fresh three-component field, every component a zero field of grid size.
asfield newasfield();
// Empties all three components.
void release(asfield& e);

// The five operations. Each gives exactly what the hilbert:: operation of the
// same stem gives on the selected component taken alone.
// dx dy sum |e(k)|^2
double power_as(int k, casref e);
// dx dy sum conj(a(ka)) b(kb): the component of the FIRST field is conjugated.
cplx hprod_as(casref a, int ka, casref b, int kb);
// |hprod_as(a, ka, b, kb)|^2 / (power_as(kb, b) power_as(ka, a)); not a
// number when either component carries no power.
double coupl_as(casref a, int ka, casref b, int kb);
// sqrt(power_as(k, a - b)); the other two components play no part.
double disth_as(int k, casref a, casref b);
// Mirror image x -> -x of every component on the periodic grid: column 1 and,
// for an even ndimx, column ndimx/2 + 1 stay in place.
asfield hflip_as(casref e);
// The same into `out` (its storage reused); out must not share a component
// with e.
void hflip_as(casref e, asref out);

// Sample-wise arithmetic over all three components; `out` may be one of the
// arguments.
void assign(casref from, asref out);
void add(casref a, casref b, asref out);
void sub(casref a, casref b, asref out);
// a * b sample by sample (a three-component mirror map times a field).
void mul(casref a, casref b, asref out);

// Fused sweeps, component by component, each the same to the last bit as the
// plain operations it replaces: a mirror image only moves samples, and the
// complex product of the build (ac - bd) + i(ad + bc) gives the same number
// either way round, so hflip(map * in) is the product of the mirrored map and
// the mirrored field, formed where it lands. `out` must not share a component
// with any argument.
// An aperture `ap`, when given, covers every mirror map of the sweep: the
// rows outside it are read as zeros (see propag::Aperture).
// x = hflip(map * x) in place (x must not share a component with map)
void flipmul(casref map, asref x, const propag::Aperture* ap = nullptr);
// Two beams x and y crossing one mirror, row by row over the components:
// o1 = hflip(m1 * x) + a1 * y and o2 = hflip(m2 * y) + a2 * x.
void flipmul_cross(casref m1, casref x, casref a1, casref y, asref o1, casref m2, casref a2, asref o2,
                   const propag::Aperture* ap = nullptr);
// An input mirror crossed both ways, its one transmission map t acting on
// the beam y arriving from outside as it is and on the beam x returning
// from the arm mirrored:
//   o1 = hflip(m1 * x) + t * y,  o2 = hflip(m2 * y) + hflip(t) * x
// (flipmul_cross with a2 = hflip_as(t)), where o1 then replaces `before` in
// the same sweep. Returns the relative change of each component k,
// disth(o1, before) / sqrt(power(before)) with `before` as it was, at
// [k - 1] (both sums taken sample by sample as in hilbert::disth and
// hilbert::power). o1 is written past the caches: a pass keeps it but reads
// `before`. When kept2 is given, o2 goes into it past the caches as well:
// o2 is then a work field the next propagation reads from the cache, which
// is written without fetching the kept field first.
std::array<double, ncomp> flipmul_cross_change(casref m1, casref x, casref t, casref y, asref o1, casref m2,
                                               asref o2, asref before, const asref* kept2 = nullptr,
                                               const propag::Aperture* ap = nullptr);
// out = hflip(map * in) and sum = add + out, where sum then replaces `before`
// in the same sweep, returning the relative changes as flipmul_cross_change
// does. out and sum are written past the caches.
std::array<double, ncomp> flipmul_sum_change(casref map, casref in, asref out, casref add, asref sum, asref before,
                                             const propag::Aperture* ap = nullptr);
// Transmission and reflection of one beam in one sweep: o1 = t * x and
// o2 = hflip(m * x), the reflection also into o3 when given (then o2 and o3
// are written past the caches).
void mul_flipmul(casref t, casref m, casref x, asref o1, asref o2, const asref* o3 = nullptr,
                 const propag::Aperture* ap = nullptr);
// The returns n and w at a beam splitter toward its two outputs, in one sweep:
// dn = hflip(mn * n), dw = tw * w, rn = tn * n, rw = hflip(mw * w),
// d = dn - dw, r = rn - rw (dn, dw, rn, rw written past the caches).
void split_returns(casref mn, casref tw, casref tn, casref mw, casref n, casref w, asref dn, asref dw, asref rn,
                   asref rw, asref d, asref r, const propag::Aperture* ap = nullptr);

// True when the two views share a component array.
bool overlap(casref a, casref b);

}  // namespace operators
