// Propagation kernels, the kernel table and free-space propagation of fields
// between mirrors by the angular-spectrum method (namespace propag).
//
// A kernel is a field-sized complex array in FFT frequency order: element (i, j)
// multiplies bin (i, j) of the forward transform (direction +1), whose signed
// frequency indices are ci = i - 1 for i <= ndimx/2 + 1 and i - 1 - ndimx above
// (cj likewise with ndimy). It holds exp(i theta) with
//   theta = phi - 2 pi lambda d f^2 / (1 + sqrt(1 - lambda^2 f^2)),
//   f^2 = (ci/fenx)^2 + (cj/feny)^2 (init::SpatialFrequency),
// the free-space transfer function with the plane-wave phase 2 pi d / lambda
// taken out, in the form that avoids the cancellation of 1 - sqrt(1 - ...).
//
// The table holds 51 kernels chosen by a kernel index 0..50:
//   0 prop_mc   input mode cleaner
//   1 prop_1    north (X) arm              6 prop_r1  PR1 to PR2
//   2 prop_2    west (Y) arm               7 prop_r2  PR2 to PR3
//   3 prop_r3   PR3 to beam splitter       8 prop_s1  SR1 to SR2
//   4 prop_4    beam splitter to north IM  9 prop_s2  SR2 to SR3
//   5 prop_5    beam splitter to west IM  10 prop_s3  SR3 to beam splitter
//   11-20 prop_pp1..10, 21-30 prop_pm1..10 (paths 1..10 at +/- the audio
//   frequency), 31-40 prop_qp1..10, 41-50 prop_qm1..10 (carrier-to-sideband
//   conversion on paths 1..10).
// A slot is allocated when its array is not empty. Using a slot that is not
// allocated (with grid size) stops the run with a clear message.
#pragma once

#include <array>
#include <string>

#include "beams/field.hpp"

namespace propag {

inline constexpr int nslots = 51;

// --- the kernel table -------------------------------------------------------
inline std::array<field, nslots> kernels;

inline field& prop_mc = kernels[0];
inline field& prop_1 = kernels[1];
inline field& prop_2 = kernels[2];
inline field& prop_r3 = kernels[3];
inline field& prop_4 = kernels[4];
inline field& prop_5 = kernels[5];
inline field& prop_r1 = kernels[6];
inline field& prop_r2 = kernels[7];
inline field& prop_s1 = kernels[8];
inline field& prop_s2 = kernels[9];
inline field& prop_s3 = kernels[10];
inline field& prop_pp1 = kernels[11];
inline field& prop_pp2 = kernels[12];
inline field& prop_pp3 = kernels[13];
inline field& prop_pp4 = kernels[14];
inline field& prop_pp5 = kernels[15];
inline field& prop_pp6 = kernels[16];
inline field& prop_pp7 = kernels[17];
inline field& prop_pp8 = kernels[18];
inline field& prop_pp9 = kernels[19];
inline field& prop_pp10 = kernels[20];
inline field& prop_pm1 = kernels[21];
inline field& prop_pm2 = kernels[22];
inline field& prop_pm3 = kernels[23];
inline field& prop_pm4 = kernels[24];
inline field& prop_pm5 = kernels[25];
inline field& prop_pm6 = kernels[26];
inline field& prop_pm7 = kernels[27];
inline field& prop_pm8 = kernels[28];
inline field& prop_pm9 = kernels[29];
inline field& prop_pm10 = kernels[30];
inline field& prop_qp1 = kernels[31];
inline field& prop_qp2 = kernels[32];
inline field& prop_qp3 = kernels[33];
inline field& prop_qp4 = kernels[34];
inline field& prop_qp5 = kernels[35];
inline field& prop_qp6 = kernels[36];
inline field& prop_qp7 = kernels[37];
inline field& prop_qp8 = kernels[38];
inline field& prop_qp9 = kernels[39];
inline field& prop_qp10 = kernels[40];
inline field& prop_qm1 = kernels[41];
inline field& prop_qm2 = kernels[42];
inline field& prop_qm3 = kernels[43];
inline field& prop_qm4 = kernels[44];
inline field& prop_qm5 = kernels[45];
inline field& prop_qm6 = kernels[46];
inline field& prop_qm7 = kernels[47];
inline field& prop_qm8 = kernels[48];
inline field& prop_qm9 = kernels[49];
inline field& prop_qm10 = kernels[50];

// Two kernels outside the table (no index reaches them, nothing builds them).
inline field prop_3;
inline field prop_6;

// Name of slot k ("prop_1", "prop_r3", "prop_qm10", ...); "?" outside 0..50.
std::string propname(int k);

// --- kernels ------------------------------------------------------------------

// New kernel for distance d (m) and constant phase phi (rad) on the simulation
// grid. Stops the run when a grid count is not a power of two or when the grid
// steps are so fine that lambda^2 f^2 exceeds 1 for some sample (the square
// root would not be real: steps of at least about lambda/sqrt(2) on both axes).
field defprop(double d, double phi);

// Slot allocation state and handling. allocprop gives slot k a zero kernel of
// grid size and stops the run when the slot is already allocated; buildprop
// stores defprop(d, phi) into slot k (allocating it when needed, overwriting a
// built kernel otherwise: the rebuild of a "lock" point); setprop stores a
// kernel built by the caller (sideband kernels derived from slots 1..10).
bool propallocated(int k);
void allocprop(int k);
void buildprop(int k, double d, double phi);
void setprop(int k, const field& kern);
void releaseprop(int k);
// Checked access to slot k: stops the run when k is outside 0..50 or the slot
// is not allocated with grid size.
field& kernel(int k);

// --- propagation ----------------------------------------------------------------

// Number of propagations made since program start (for the benchmarks' pass
// accounting; one increment per call).
inline unsigned long long diffract_calls = 0;

// Wall time spent inside the propagations (diffract, and the propagation of
// the audio-sideband fields), summed while `transform_clock_on` is set. The
// benchmarks switch it on to split a pass into transforms and the rest; a run
// leaves it off and reads no clock.
inline bool transform_clock_on = false;
inline double transform_seconds = 0;

// Adds the lifetime of the object to transform_seconds when the clock is on.
class TransformClock {
public:
    TransformClock();
    ~TransformClock();
    TransformClock(const TransformClock&) = delete;
    TransformClock& operator=(const TransformClock&) = delete;

private:
    bool on_ = false;
    long long t0_ = 0;
};

// e propagated over the path of slot k: inverse 2-D FFT of (forward 2-D FFT of
// e times kernel k). First checks init::kindfft ("fft2d", else the run stops
// with "error in the kind of fft"), then the index and the slot.
field diffract(int k, const field& e);
// The same into `out` (resized to grid size, its storage reused): no memory is
// allocated when `out` already has grid size. `out` may be `e` itself.
void diffract(int k, const field& e, field& out);

// Slot k multiplied in place by exp(i phi): every element K becomes
// (c Re K - s Im K) + i (s Re K + c Im K), c = cos phi, s = sin phi.
// An index outside 0..50 changes nothing.
void correct_prop(int k, double phi);

// --- the driver's kernel copy (slots 1..10) ---------------------------------------
// After the first locked run the driver keeps a copy of the slots its kind
// turns, and an "unlock" point restores them from it.
inline std::array<field, 11> kerncopy;
// kerncopy[k] = slot k (k in 1..10; the slot must be allocated).
void keepkernel(int k);
// Slot k = kerncopy[k] (k in 1..10; stops the run when no copy was kept).
void restorekernel(int k);
bool haskernelcopy(int k);
// Empties the whole copy.
void releasekerncopy();

}  // namespace propag
