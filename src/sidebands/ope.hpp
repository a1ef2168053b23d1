// Audio-sideband kernels (slots 11 to 50 of the kernel table) and the
// propagation operator ope of three-component fields (namespace operators).
//
// A field offset from the carrier by +nug or -nug picks up, over a path of
// length L, the extra phase +-2 pi nug L / c: the shifted kernels
//   pp_N = K_N exp(+i 2 pi nug L_N / c)    slots 11..20
//   pm_N = K_N exp(-i 2 pi nug L_N / c)    slots 21..30
// A unit modulation of the length of path N at the frequency nug converts
// carrier into both sidebands; integrated over the transit of the path it
// gives the conversion kernels
//   qp_N = K_N exp(+i pi nug L_N / c) i s_N (pi L_N / lambda) sinc(2 pi nug L_N / c)
//   qm_N = K_N exp(-i pi nug L_N / c) i s_N (pi L_N / lambda) sinc(2 pi nug L_N / c)
// slots 31..40 and 41..50, with s_N = +1 on the north and power-recycling side
// and -1 on the west and signal-recycling side. Only the two arms convert
// (opposite signs: a differential arm-length signal). L_N is the real length
// of the path (propag::path_length), also for the folded recycling paths whose
// carrier kernels use scaled equivalent lengths.
#pragma once

#include "sidebands/asfield.hpp"
#include "beams/init.hpp"

namespace operators {

// Speed of light (m/s).
using init::clight;

// Conversion sign s_N of path N = 1..10.
int path_sign(int n);

// Allocates slots 11..50 zero-filled, in slot order (a slot still allocated
// stops the run). Zero slots leave the sideband components of ope at zero
// until a build fills them.
void alloc_askernels();
// Builds slots 11..50 from kernels 1..10 as they stand (nothing when nug is
// exactly 0: the conversion factor would be 0/0).
void build_askernels();
// Releases slots 11..50 (also those never allocated).
void release_askernels();

// Scratch of the propagation operator: the spectrum of the carrier component.
struct OpeWork {
    field spectrum;
};

// r = ope(i, e): e carried along path i = 1..10.
//   carrier    r1 = D(i, e1)
//   +nug       r2 = D(10+i, e2)  (+ D(30+i, e1) in the arms i = 1, 2)
//   -nug       r3 = D(20+i, e3)  (+ D(40+i, e1) in the arms)
// r1 is bit for bit diffract(i, e1). In the arms the two terms of a sideband
// are summed in the frequency domain and transformed back once (the
// propagation is linear), so an arm costs the transforms of three
// propagations, like any other path. There every sideband kernel is the
// carrier kernel times a constant (a phase shift, or a phase shift and the
// conversion factor), so the arm's spectra are formed from kernel i and the
// constants of the arm at the current signal frequency: the kernels of slots
// 11..50 give the same values to rounding (within 1e-13 relative), read once
// instead of five times; the arm's sideband slots are not read. With nug
// exactly 0 an arm makes no sidebands. `r` must not share a component with `e`;
// nothing is allocated once r and w have grid size.
void ope(int i, casref e, asref r, OpeWork& w);
// The same into a new field.
asfield ope(int i, casref e);

}  // namespace operators
