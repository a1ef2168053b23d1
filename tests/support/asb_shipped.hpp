// The detector of examples/main-asb as the plane-wave model sees it: the
// shipped lengths and mirrors (without the ETMx surface map, which only
// scatters light out of the arm mode), the carrier locked by the program on
// a small grid, and the signal-recycling tuning that its kernels give the arm
// modes. Shared by the strain-shape test and the table of the model's strain
// that scripts/pictures.py draws beside the program's points.
#pragma once

#include <string>

#include "support/asb_planewave.hpp"

namespace planewave {

// The signal-recycling tuning that the lengths set, in closed form. Each
// kernel k turns every field by the constant phase
// phi_k = atan(lambda d_k / (pi w0^2)) - pi/2 (the Gouy phase of a beam of the
// input waist w0 over the kernel's distance d_k, less a quarter turn), and
// its Fresnel factor turns the arm mode by minus the mode's own Gouy phase
// over the path. The quarter turns of the eight crossings of a round trip
// (paths 4 or 5, 10, 9, 8, out and back) make two whole turns, so the round
// trip of the arm mode from its input mirror to SR1 and back is turned by
//   2 sum_k atan(lambda d_k / (pi w0^2)) - 2 psi + mismatch,
// psi the arm mode's Gouy phase from the input mirror to SR1 (through the
// input mirror's substrate lens, SR3 and SR2), and mismatch = -atan(a) the
// phase of the overlap 1 / (1 + i a) of the arm mode with its reflection on an
// SR1 of curvature other than the mode's wavefront there,
// a = (pi w^2 / lambda) (1 / R_SR1 - 1 / R_mode). The distances d_k are
// those of the program's folded-cavity telescope (d_9 = sr2sr3 / alphas,
// d_8 = sr1sr2 / (alphas^2 betas)), the beam-size ratios formed here from the
// arm mode's own beam parameter, as the records give it.
struct LengthTuning {
    double kernels = 0;   // 2 sum_k atan(lambda d_k / (pi w0^2)), rad
    double gouy = 0;      // psi, rad
    double mismatch = 0;  // -atan(a), rad
    double coupling = 0;  // 1 / sqrt(1 + a^2): the amplitude SR1 returns into the mode
    double srx = 0;       // the sum, in (-pi, pi]
};
// From the records as read (init::, mirrors::), for the north arm.
LengthTuning length_tuning();

struct Shipped {
    Layout layout;      // the shipped mirrors, lengths, srx, sry and the DC offset
    SrTuning tuning;    // as measured on the program's arm modes
    LengthTuning lengths;  // the closed form of the same tuning
    double argdf = 0;   // the program's dark-fringe turn (rad)
    double gain = 0;    // the program's recycling gain
};

// Locks the carrier of the shipped detector on a grid x grid copy (window
// 0.4 m as shipped) in the working directory, which must be a scratch
// directory, and measures the tuning. `raycsrm1` empty: SR1 as shipped.
Shipped shipped(int grid, const std::string& raycsrm1 = "");

// The model of the shipped detector for the arm mode: SR1's amplitude
// reflectivity times the fraction of the arm mode that the signal-recycling
// cavity returns into it (tuning.couplex; the rest goes into other transverse
// modes, which the cavity does not recycle).
Layout arm_mode_layout(const Shipped& s);

// The signal-recycled arms in closed form, for the differential signal of
// one arm mode: the sideband at Omega generated in an arm builds up there by
// 1 / (1 - r_i r_e e^{2 i Omega L / c}), leaves it, and goes round the
// signal-recycling cavity, which returns it to the arms with the round-trip
// factor kappa r_a(Omega): r_a the arm's reflection seen from the beam
// splitter, kappa the rest of the way, through the splitter to SR1 and back,
//   kappa = -i r_SR1 r_SR2^2 r_SR3^2 (r_BS^2 + t_BS^2) e^{i Phi},
// Phi the round-trip tuning of the cavity on the dark fringe (srx less the
// dark fringe's differential turn, the same for either arm there). The
// carrier at the dark port that the DC offset makes is the same field at
// Omega = 0, so the strain is |A(0)| / |conj(A(0)) A(Omega) + conj(A(-Omega)) A(0)|
// times a constant. With the arm as one pole, r_a(Omega) = r_a(0) (gamma + i
// Omega) / (gamma - i Omega), the cavity's resonance solves kappa r_a = 1:
//   Omega_p = -i gamma (1 - rho) / (1 + rho),   rho = kappa r_a(0),
// gamma = (c / 2L) ln(1 / (r_i r_e)) the arm's pole.
struct SignalCavity {
    double phi = 0;          // Phi (rad), in (-pi, pi]
    cplx rho = 0;            // kappa r_a(0)
    double arm_pole = 0;     // gamma / 2 pi (Hz)
    double frequency = 0;    // Re(Omega_p) / 2 pi (Hz): the sideband it resonates
    double half_width = 0;   // -Im(Omega_p) / 2 pi (Hz)
    // The strain at f (Hz) over the strain at f0, from the exact arm reflection.
    double strain_ratio(double f, double f0) const;
    Layout layout;
};
SignalCavity signal_cavity(const Layout& d, double dark_turn);

}  // namespace planewave
