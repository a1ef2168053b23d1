// The full detector (namespace propag): both Fabry-Perot arms behind the beam
// splitter, the folded power-recycling cavity PR1, PR2, PR3 and, unless SR1
// transmits everything (td1 exactly 1), the folded signal-recycling cavity
// SR3, SR2, SR1 at the dark port.
//
// Layout, with the kernel slot of each path (every path is run both ways):
//   PR1 -6- PR2 -7- PR3 -3- BS -4- ITMx -1- ETMx
//                           BS -5- ITMy -2- ETMy
//                           BS -10- SR3 -9- SR2 -8- SR1 -> dark port
//
// The steady state of one frequency component is the fixed point of four
// coupled fields: the recycled field just inside PR1, the signal-recycling
// field just after SR1 and the two arm fields at their input mirrors. The
// stages below compute one component; a Band says which result fields, kernel
// slots and names it uses, so that other frequency components can run the
// same stages with their own kernels.
#pragma once

#include <array>
#include <string>

#include "propagation/armstep.hpp"
#include "propagation/results.hpp"
#include "toolkit/field.hpp"

namespace propag {

// Steady-state carrier of the full detector fed by the beam `ein` arriving at
// PR1 from the laser. Kernels 1..7 must be built, and 8..10 too when the
// signal-recycling cavity is present; the 13 carrier result fields must be
// unallocated. Allocates and fills them, writes "storypow", "storyarg",
// "storyerr", prints its progress, appends the carrier report to the results
// file and writes 12 field files. With mode "lock" (trailing blanks dropped)
// both arms (kernels 1, 2), the dark fringe (kernel 5) and the recycling
// cavity (kernel 6) are locked while iterating; the kernels stay tuned and
// argn, argw, argdf, argrec hold the last tunings.
void pemlop(const field& ein, const std::string& mode);

namespace fulldet {

// What distinguishes one frequency component of the detector.
struct Band {
    int comp = rescomp::c;            // component of the result-field table
    std::array<int, 11> path{};       // kernel slot of each path 1..10 (index 0 unused)
    std::string suffix;               // suffix of report names and field files ("C")
    std::string title;                // report title line between the stars
};

// The carrier: result fields "...c", kernel slots 1..10.
Band carrier_band();

// Constant maps of a run shared by every component: the transmission maps
// applied mirrored, made once.
struct Maps {
    bool sr = false;  // signal recycling present (td1 != 1 exactly)
    field t11flip, t21flip, tnflip, twflip, tsr1flip, tpr1flip;
    void make();
};

// State of one component during the iteration: its result fields, the
// estimates each pass starts from, the beam-splitter beams, the minimal-
// residual work of both arms, the three errors and the step coefficients.
struct BandState {
    const Band* band = nullptr;
    field e0tr;                 // injection through PR1 (constant)
    field erecold, esrecold;    // recycled and signal-recycling fields a pass starts from
    field en, ew;               // arm estimates at the inside of the input mirrors
    field ebs, esbs;            // beams arriving at the beam splitter from PR3 and SR3
    field edfn, edfw;           // arm returns sent toward the dark port
    field erefn, erefw;         // arm returns sent toward PR3
    field esr1;                 // field arriving at SR1 from SR2
    field eret;                 // returned field just inside PR1, after its reflection
    ArmWork armn, armw;         // T (arm injection), R, D1, D2 and scratch of each arm
    field s1, s2, s3;           // scratch of the passes
    double recerr = 1.0, errn = 0.0, errw = 0.0;
    cplx xn1{0, 0}, xn2{0, 0}, xw1{0, 0}, xw2{0, 0};
    MrStep stepn = MrStep::two_d, stepw = MrStep::two_d;
    bool head_stale = true;     // the beam-splitter beams must be formed again

    field& res(int loc) const { return resfields[loc][band->comp]; }
    int k(int p) const { return band->path[p]; }
};

// Allocates the 13 result fields of the band (table order of the model) and
// the work fields, forms the injection and the start fields of both arms.
void start(BandState& s, const Band& b, const field& ein);
// Fields arriving at the two input mirrors and the arm injections, formed
// again only when the starting fields or a kernel of their path changed.
void loop_head(BandState& s, const Maps& m);
// The minimal-residual steps of both arms: enc and ewc receive the plain
// updates F = T + RT(estimate), which the estimates' update combines.
void arm_steps(BandState& s);
// The estimates advanced by the coefficients of the last arm steps.
void arm_update(BandState& s);
// Every field of the detector from the present estimates, and the recycling
// error (the even pass and the full-scheme pass).
void interferometer_pass(BandState& s, const Maps& m);
// The arm errors of a full-scheme pass.
void arm_errors(BandState& s);
// Next starting fields: the recycled ones (even pass) or all four (full pass).
void recycle_update(BandState& s);
void full_update(BandState& s);

// End of a run after pass `it`: the completion line, the end-mirror
// transmissions and the field reflected toward the laser, the report
// appended to the results file and the 12 field files.
void finish(BandState& s, const Maps& m, const field& ein, int it);

}  // namespace fulldet

}  // namespace propag
