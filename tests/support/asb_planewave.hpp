// A plane-wave model of the full detector with audio sidebands: the carrier
// and the sidebands at +nug and -nug of a differential arm-length modulation
// through the dual-recycled Michelson with Fabry-Perot arms, each field one
// complex amplitude (sqrt(W)) of the detector's one mode. It stands beside
// the program as an independent check of its shot-noise strain.
//
// The model takes from the program only what defines the detector: the mirror
// amplitudes of the mirror build (reflections i r, transmissions t, as the
// mirror maps carry them), the real lengths, the wavelength, input power and
// signal frequency, the DC offset, and the signal-recycling tuning that the
// lengths and kernels set (measured on the arm mode by sr_tuning below). The
// operating point is its own: both arms on resonance (round trip real and
// positive), the dark fringe (the two arm returns toward the dark port in
// phase, so that their difference cancels; the turn nearest the tuning the
// lengths set), the power-recycling cavity on resonance (the field it returns
// in phase with the injection), all with the signal-recycling cavity in
// place; then the arms detuned by +d and -d. With td1 = 1 there is no
// signal recycling (the tuning then plays no part) and the dark port is the
// beam splitter's output.
//
// Sidebands: a path of length L gives the sideband at +-nug the extra phase
// +-2 pi nug L / c; each crossing of an arm converts carrier into sideband as
// the program's unit modulation does, by
//   exp(+-i pi nug L / c) i s (pi L / lambda) sin(x) / x,  x = 2 pi nug L / c,
// s = +1 in the north arm and -1 in the west arm, times the carrier kernel of
// the arm. Strain: h = sqrt(2 h c / (p0 lambda)) sqrt(P0 / p0) / (|N| / p0),
// N = conj(E0) E+ + conj(E-) E0 of the dark-port amplitudes.
//
// Use: build the driver's kernels, keep kernels 4 and 5, run the model
// locked; then sr_tuning(propag::enc, propag::ewc, kept 4, kept 5) gives
// the tuning the lengths set, Layout::from_program() the rest (set srx, sry
// and dc = operators::asdetector::dc_offset()), and solve() the model's
// strain, recycling gain and dark-fringe turn at init::nug.
#pragma once

#include <array>

#include "beams/field.hpp"

namespace planewave {

struct Layout {
    // Amplitudes as the mirror build leaves them (mirrors:: scalars).
    double r11c = 0, r11a = 0, t11 = 0, r12 = 0;  // north input (coated, through substrate), end
    double r21c = 0, r21a = 0, t21 = 0, r22 = 0;  // west
    double rsc = 0, rsa = 0, ts = 0;              // beam splitter
    double tr1 = 0, rprm1 = 0, rprm2 = 0, rprm3 = 0;
    double td1 = 0, rsrm1 = 0, rsrm2 = 0, rsrm3 = 0;
    // Real lengths of paths 1..10 (slot 0 unused), m.
    std::array<double, 11> length{};
    double lambda = 0, p0 = 0, nug = 0;
    // Round-trip phase factors of the signal-recycling cavity closed on each
    // arm, as the lengths and kernels set them (sr_tuning): the phase of
    // K4^2 (K8 K9 K10)^2 and of K5^2 (K8 K9 K10)^2 on the arm mode.
    double srx = 0, sry = 0;
    // Differential arm detuning (rad) after the locks: +d north, -d west.
    double dc = 0;

    // The program's mirror scalars, run parameters and path lengths; srx,
    // sry and dc stay 0.
    static Layout from_program();
};

struct Solution {
    // Dark-port amplitudes (sqrt(W)): carrier, +nug, -nug.
    std::array<cplx, 3> dark{};
    cplx erec = 0;          // carrier just inside PR1
    cplx north = 0, west = 0;  // carrier in the arms at their input mirrors
    double strain = 0;      // Hz^-1/2
    double recycling_gain = 0;
    // Lock residuals of the carrier before the offset: arg of the returned
    // field against the injection, arg of <west return, north return> at the
    // dark port.
    double prc_phase = 0, dark_phase = 0;
    double dark_turn = 0;  // the differential turn (rad of round trip) the dark fringe needed
};

Solution solve(const Layout& d);

// Signal-recycling tuning of the program's detector, measured on its arm
// modes: u and w the carrier fields of the north and west arms at their input
// mirrors (leaving toward the end mirrors), kernel 1 and 2 as they resonate
// for them, kernels k4, k5 (beam splitter to the input mirrors) and slots 8,
// 9, 10 as the lengths set them. The arm's leakage mode is carried out
// through the beam splitter, round the signal-recycling cavity (reflected by
// SR1) and back into the arm, and projected onto the arm mode; its phase,
// with the arm's round-trip phase taken out and the plane-wave mirror factors
// divided out, is the srx (sry) of Layout.
struct SrTuning {
    double srx = 0, sry = 0;
    double couplex = 0, coupley = 0;  // |projection| / the plane-wave amplitude
};
SrTuning sr_tuning(const field& u, const field& w, const field& k4, const field& k5);

}  // namespace planewave
