// The full detector with its two audio (signal) sidebands, each on a field of
// its own (namespace operators).
//
// Three frequency components travel the full detector (PR1-PR2-PR3, beam
// splitter, two Fabry-Perot arms, SR3-SR2-SR1 unless td1 is exactly 1): the
// carrier on kernels 1..10, the upper sideband at +nug on slots 11..20 and the
// lower one at -nug on slots 21..30. The sidebands are fed only in the arms,
// where the gravitational wave converts carrier into them on both legs of a
// round trip: the carrier propagated with slot 31 (north) or 32 (west) is added
// to the upper sideband's own propagation, with slot 41 or 42 to the lower's.
//
// One loop of at most 20000 passes. At its head the carrier recycling error
// chooses the pass: above 4e-7 (single precision), or while the locks have
// not settled, a carrier step of the full detector's carrier stages
// (alternating plain and minimal-residual passes, the locks of the arms, dark
// fringe and recycling cavity every fourth pass until they freeze, settled on
// a carrier that meets the sideband threshold, and then the arm offset of DC
// read-out); otherwise an
// audio-sideband pass: the 24 sideband kernels rebuilt from the carrier
// kernels as they stand, every component carried once through the detector by
// plain propagation, seven errors, the two shot-noise strains and the stop
// rules. The loop may change kind at any pass in either direction.
#pragma once

#include <array>
#include <string>

#include "interferometers/pemlop.hpp"
#include "beams/field.hpp"
#include "files/textio.hpp"

namespace operators {

// Steady state of the carrier and the audio sidebands of the full detector
// fed by `ein` (arriving at PR1 from the laser). The caller has read the run
// parameters (the results file exists), built the mirrors and kernels 1..10,
// and left the 13 carrier result fields and the sideband slots 11..30, 31, 32,
// 41, 42 unallocated. Allocates and fills the carrier result fields (left
// allocated), turns kernels 1, 2, 5, 6 in "lock" mode, writes "storypow",
// "storyarg", "storyerr", the progress lines, the report and 12 dumps, and
// releases the 24 sideband slots. hs1, hs2: shot-noise strains (1/sqrt(Hz))
// after and before the signal-recycling mirror, from the last audio-sideband
// pass (unchanged when none ran). A non-finite input beam or a missing results
// file ends the run before anything is allocated.
void pemloasb(const field& ein, const std::string& mode, double& hs1, double& hs2);

namespace asb {

// Single-precision literals of the model, entered as float.
inline const double sideband_threshold = static_cast<double>(4e-7f);  // carrier error for a sideband pass
inline const double carrier_fraction = static_cast<double>(0.35f);    // of eps_rec, with a signal
inline const double arm_threshold = static_cast<double>(1e-4f);       // upper-sideband north-arm error
inline constexpr int last_pass = 20000;
inline constexpr double two_hc = 3.972891456115552e-25;  // 2 h c (J m)

// The sideband kernel slots, in allocation and release order.
inline constexpr std::array<int, 24> slots = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                              23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 41, 42};
void allocate_kernels();  // fatal when one is already allocated
void release_kernels();   // those of the 24 that are allocated

// Builds the 24 slots from kernels 1..10 as they stand: slot 10+k (20+k) is
// kernel k turned by +2 pi L_k nug / c (divided by -c); slots 31/41 (32/42)
// are kernel 1 (2) turned by plus/minus half that phase of the arm and scaled
// by +i (north) or -i (west) times pi L / lambda sinc(2 pi nug L / c). At
// nug = 0 the sinc takes its limit 1.
void build_kernels();

// True when a pass with carrier recycling error `errrec` is a carrier step.
bool carrier_step_due(double errrec);

// Arm offset of DC read-out applied when the locks freeze, when nug is not 0: +d on the
// north arm, -d on the west arm; 3e-5 with signal recycling, otherwise 1e-6
// when no mirror carries a coating map and 5e-5 when one does.
double dc_offset(bool sr);

// How an audio-sideband pass ends the loop.
enum class Stop { go_on, converged, no_convergence };
// Stop rule of pass `it` with a signal of frequency nug (0: carrier alone).
Stop stop_rule(double nug, int it, double errrec, double errnp, double eps_rec);
// Terminal record after the loop ended at pass `it` (empty: none).
std::string count_line(double nug, int it);

// Shot-noise strain of a dark-port carrier D with its upper sideband U and
// lower sideband L: sqrt(2hc/(p0 lambda)) sqrt(P(D)/p0) / (|<D|U> + <L|D>|/p0);
// and the signal-to-noise figure of the report, the same without its first
// factor, inverted.
double strain(const field& D, const field& U, const field& L);
double snr(const field& D, const field& U, const field& L);

// One frequency component as the audio-sideband pass sees it: its kernel slot
// on every path, its conversion kernels in the arms (0: none, the carrier),
// the injection it receives through PR1 (the carrier's only) and its fields.
struct Comp {
    std::array<int, 11> k{};  // slot of path 1..10 (index 0 unused)
    int qn = 0, qw = 0;       // conversion slots north, west
    const field* inject = nullptr;
    // carried from the previous pass
    field *erecold = nullptr, *esrecold = nullptr, *enold = nullptr, *ewold = nullptr;
    // written by the pass
    field *epr3bs = nullptr, *esr3bs = nullptr, *etr1 = nullptr, *etr2 = nullptr;
    field *enback = nullptr, *ewback = nullptr, *en = nullptr, *ew = nullptr;
    field *enref = nullptr, *ewref = nullptr, *edfn = nullptr, *edfw = nullptr;
    field *erefn = nullptr, *erefw = nullptr, *edfarm = nullptr;
    field *esr1 = nullptr, *edf = nullptr, *esrec = nullptr, *eref = nullptr, *erecret = nullptr, *erec = nullptr;
};

// Fields of one audio sideband (all zero at the start of a run).
struct SidebandFields {
    field erecold, esrecold, enold, ewold;
    field erec, esrec, en, ew;
    field epr3bs, esr3bs, etr1, etr2, enback, ewback, enref, ewref;
    field edfn, edfw, erefn, erefw, edfarm, esr1, edf, eref, erecret;
    void alloc();
};

// The state of a run: the carrier's stages and fields, the carrier fields the
// sideband pass adds, both sidebands, the errors and the strains.
struct Run {
    propag::fulldet::Band band;
    propag::fulldet::Maps maps;
    propag::fulldet::BandState s;  // carrier: errrec = s.recerr, errn, errw
    field enback, ewback, edfarm;  // carrier's returns from the end mirrors, dark port at the splitter
    SidebandFields up, lo;
    Comp car, upper, lower;
    field a, b, c;                 // scratch
    double errnp = 0, errwp = 0, errnm = 0, errwm = 0;
    double hs1 = 0, hs2 = 0;
    double phin = 0, phiw = 0;     // arm lock-phase totals

    // Allocates the carrier result fields, the sideband slots and every work
    // field, forms the injection and starts both arms (first pass of the
    // input beam, arms scaled by sic1, sic2).
    void start(const field& ein);
    ~Run();
};

// The audio-sideband pass with the kernels as they stand: every component
// carried once through the detector, the errors and both strains.
void sideband_pass(Run& r);
// The new fields become the carried ones.
void carry_over(Run& r);

// After the loop: the end-mirror transmissions, the field reflected toward the
// laser, the 54-record report and the 12 dumps (pass `it`).
void results(Run& r, const field& ein, int it);

}  // namespace asb

}  // namespace operators
