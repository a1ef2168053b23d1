// Stages of the full detector shared by its models (namespace propag::fulldet):
// both Fabry-Perot arms behind the beam splitter, the folded power-recycling
// cavity PR1, PR2, PR3 and, unless SR1 transmits everything (td1 exactly 1),
// the folded signal-recycling cavity SR3, SR2, SR1 at the dark port.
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
// slots and names it uses, so that every frequency component runs the same
// stages on its own fields and kernels.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "propagation/armstep.hpp"
#include "propagation/carrier_sweeps.hpp"
#include "propagation/lockschedule.hpp"
#include "propagation/paths.hpp"
#include "propagation/results.hpp"
#include "beams/field.hpp"

namespace propag::fulldet {

// What distinguishes one frequency component of the detector.
struct Band {
    int comp = rescomp::c;            // component of the result-field table
    std::array<int, 11> path{};       // kernel slot of each path 1..10 (index 0 unused)
    std::string suffix;               // suffix of report names and field files ("C")
    std::string title;                // report title line between the stars
};

// The twelve field files of a component: the result location and the file
// name before the component's suffix ("erec" + "C").
struct ResultFile {
    int loc;
    const char* base;
};
inline constexpr ResultFile result_files[] = {
    {resloc::rec, "erec"},  {resloc::srec, "esrec"}, {resloc::df, "edf"},     {resloc::tr1, "etr1"},
    {resloc::tr2, "etr2"},  {resloc::rrec, "eRrec"}, {resloc::n, "eX"},       {resloc::w, "eY"},
    {resloc::ntr, "eXtr"},  {resloc::wtr, "eYtr"},   {resloc::nref, "eXref"}, {resloc::wref, "eYref"},
};

// The carrier: result fields "...c", kernel slots 1..10.
Band carrier_band();

// The plan of a run's sweeps, shared by every component and made once: the
// transmission maps applied mirrored and the apertures of the mirrors. (The
// order of the rows, in order with the sums riding along or shared out over
// the threads, is the one choice of propag::sweep::rows_in_order.)
struct Maps {
    bool sr = false;  // signal recycling present (td1 != 1 exactly)
    field t11flip, t21flip, tnflip, twflip, tsr1flip, tpr1flip;
    // The rows outside the apertures of each mirror's maps in the pass:
    // PR1, PR2, PR3, SR1, SR2, SR3, the beam splitter, and the input and end
    // mirrors of the north and west arms.
    Aperture pr1, pr2, pr3, sr1, sr2, sr3, bs, itmn, itmw, etmn, etmw;
    void make();
    // Those of the faces inside the folded cavities.
    FaceApertures faces() const { return {&pr2, &pr3, &sr2, &sr3}; }
};

// State of one component during the iteration: its result fields, the
// estimates each pass starts from, the beam-splitter beams, the minimal-
// residual work of both arms, the three errors and the step coefficients.
// One state serves every component of a run in turn (the band is switched),
// so that nothing is allocated after the first component's start.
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
    field erecstart;            // the recycled field a lock pass started from (eret went round from it)
    ArmWork armn, armw;         // T (arm injection), R, D1, D2 and scratch of each arm
    field s1, s2, s3;           // scratch of the passes
    double recerr = 1.0, errn = 0.0, errw = 0.0;
    cplx xn1{0, 0}, xn2{0, 0}, xw1{0, 0}, xw2{0, 0};
    MrStep stepn = MrStep::two_d, stepw = MrStep::two_d;

    field& res(int loc) const { return resfields[loc][band->comp]; }
    int k(int p) const { return band->path[p]; }

    // The fields arriving at the input mirrors and the arm injections (the
    // head of a pass) are formed from the starting fields and the kernels of
    // their paths. Every change of those is announced, so that loop_head forms
    // the head again:
    // the starting fields (erecold, esrecold, en, ew) were replaced;
    void starts_replaced() { head_ = Head::stale; }
    // a kernel was turned (a lock step, the DC offset). The head reads
    // kernels 3 to 10 only: a turn of the arm kernels 1 and 2 alone (the DC
    // offset at the freeze of the locks) leaves it valid.
    void kernels_turned() { if (head_ == Head::formed) head_ = Head::stale; }

private:
    friend void loop_head(BandState&, const Maps&);
    friend void advancing_pass(BandState&, const Maps&);
    friend void lock_pass(BandState&, const Maps&);
    friend void recombine(BandState&, const Maps&);
    friend void whole_pass(BandState&, const Maps&);
    // formed: the head is that of the starting fields and kernels; stale: it
    // must be formed again; advanced: an advancing pass has replaced the
    // starting fields with the next ones, so the fields that pass started
    // from are gone (nothing may measure against them) until the next head.
    enum class Head { formed, stale, advanced } head_ = Head::stale;
};

// The work fields of the state at grid size, zero.
void alloc_work(BandState& s);
// e0tr = prm1.tmap * ein.
void inject(BandState& s, const field& ein);
// First pass from the stored recycled field alone (no signal-recycling
// light): carried to the beam splitter and into both arms, each arm estimate
// scaled by its factor (the arm's resonant build-up, or 1).
void first_pass(BandState& s, double fn, double fw);
// Allocates the 13 result fields of the band (table order of the model) and
// the work fields, forms the injection and the start fields of both arms.
void start(BandState& s, const Band& b, const field& ein);
// Fields arriving at the two input mirrors and the arm injections, formed
// again only when the starting fields or a kernel of their path changed.
void loop_head(BandState& s, const Maps& m);
// The minimal-residual steps of both arms: enc and ewc receive the plain
// updates F = T + RT(estimate), which the estimates' update combines.
void arm_steps(BandState& s, const Maps& m);
// The estimates advanced by the coefficients of the last arm steps.
void arm_update(BandState& s);
// The passes through the whole detector from the present estimates: every
// field of the detector and the recycling error, measured against the
// recycled field the pass started from. They differ in what they leave:
// whole_pass (the full-scheme pass) keeps the starting fields and stores the
// four arm returns split at the beam splitter (edfn, edfw, erefn, erefw);
// advancing_pass (the even pass of the alternating scheme) makes the new
// recycled and signal-recycling fields the starting ones in its last sweeps
// (recycle_update's work) and stores no split returns; lock_pass is
// advancing_pass storing the split returns, which the dark-fringe lock
// reads. After an advancing pass nothing may read the fields it started from
// before the next loop_head (checked: a recombine or whole_pass then stops
// the run).
void whole_pass(BandState& s, const Maps& m);
void advancing_pass(BandState& s, const Maps& m);
void lock_pass(BandState& s, const Maps& m);
// The part of a whole pass after the arms: from the arm returns (enref,
// ewref) the beam-splitter beams, the dark port, the signal-recycling field,
// the field sent to PR3, the recycled field and the recycling error.
void recombine(BandState& s, const Maps& m);
// The arm errors of a full-scheme pass.
void arm_errors(BandState& s);
// Next starting fields: the recycled ones (even pass) or all four (full pass).
void recycle_update(BandState& s);
void full_update(BandState& s);

// The lock schedule of the carrier: a lock step every fourth pass until the
// model freezes the settled locks. Its four locks, in the order they act:
// both arms onto resonance (totals in phn and phw); the dark fringe, the turn
// shared half and half between kernel 5 (+) and kernel 4 (-), so that the
// Michelson difference moves and the power- and signal-recycling lengths do
// not (the west return crosses kernel 5 twice, the north one kernel 4, and the
// dark port subtracts one from the other; argdf the total differential turn);
// and kernel 6 onto the recycling resonance, on the returned field against
// the recycled field it went round from (it crosses kernel 6 twice; total
// argrec). `offset`: the DC offset of the arms at the freeze.
LockSchedule carrier_locks(BandState& s, double& phn, double& phw, std::vector<std::pair<int, double>> offset = {});

// What the carrier iterations of the models write differently: the history
// files and the no-convergence lines of the two schemes.
struct CarrierTexts {
    std::array<std::string, 3> history;  // powers, lock phases, errors
    std::string no_convergence_alternating;
    std::string no_convergence_full;
    std::string model;  // named by the stop on a field that is no longer finite
};

// The carrier iteration with its locks, from a started state. Passes
// alternate while the recycled field still moves (recycling error above
// 5e-8): odd passes advance the two arm fields alone by the minimal-residual
// step, even passes carry every field once through the whole detector and
// measure the recycling error. With `lock`, every fourth pass turns the arm
// kernels onto resonance, kernels 5 and 4 onto the dark fringe and kernel 6
// onto the recycling resonance, until a lock step finds every lock settled
// and the recycling error below eps_rec: the locks are then frozen, and the
// run does not end before. With the locks frozen and the error below the
// threshold every pass is a plain fixed-point pass of all four fields. A run
// whose locks never settle says so, naming them, at the pass limit.
// Writes the history records every 100th pass with the progress line, the
// end line, and returns the last pass (`last_pass` without convergence) with
// the lines the carrier's report block writes under its title.
struct CarrierEnd {
    int it;
    // For a run that stopped at its pass limit, the recycling error against
    // its threshold and the locks that did not settle; the report block
    // writes its lines under its title (PassLimit::lines).
    PassLimit stop;
};
CarrierEnd iterate_carrier(BandState& s, const Maps& m, const field& ein, bool lock, const CarrierTexts& texts,
                           int last_pass = carrier_pass_limit);

}  // namespace propag::fulldet
