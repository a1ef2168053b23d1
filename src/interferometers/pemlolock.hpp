// The detector with a single power-recycling mirror (namespace pemlo): the
// recycling mirror `recyc`, the beam splitter and two Fabry-Perot arms, no
// signal recycling (the dark port is the splitter's output itself).
//
// Layout, with the kernel slot of each path (every path is run both ways):
//   laser -> recyc -3- BS -4- ITMx (m11) -1- ETMx (m12)
//                      BS -5- ITMy (m21) -2- ETMy (m22)
//                      BS -> dark port
//
// The model computes the carrier, then the lower and the upper video sideband
// at -fm and +fm. Each component is a plain fixed-point iteration of three
// fields (the recycled field just inside the recycling mirror and the two arm
// fields at their input mirrors), followed by its loss figures, a report, a
// TEM00 analysis and a modal analysis of its fields with text dumps. The three
// components run the same stages; what tells them apart is the data of a
// Component below.
#pragma once

#include <array>
#include <string>

#include "propagation/results.hpp"
#include "beams/field.hpp"
#include "files/textio.hpp"

namespace pemlo {

// TEM00 analysis of the last component analysed (the carrier's rfin survives
// the sideband runs): TEM00 reflectivities and gains of the arms and of the
// recycling cavity, and the effective mirror values an ideal two-mirror
// cavity needs to show them. testeur is the flag of the last search (1: the
// search ran out of steps).
inline double rnord = 0, gnord = 0, tni00 = 0, tne00 = 0;
inline double rwest = 0, gwest = 0, twi00 = 0, twe00 = 0;
inline double rrec = 0, grec = 0, rfin = 0, invc = 0, tpr00 = 0, tmich00 = 0;
inline int testeur = 0;

// Carrier and video sidebands of the single-recycling-mirror detector fed by
// `ein` (the beam arriving at the recycling mirror from the laser, power p0).
// Kernels 1 to 5 must be built (3: recycling mirror to beam splitter); the
// result fields of components c, lsb and usb must be unallocated (they are
// allocated here and left allocated). With mode "lock" (trailing blanks
// dropped) the carrier run locks the arms (kernels 1 and 2) and the
// recycling cavity (kernel 3) onto resonance, a lock step every fourth pass
// until the locks have settled on fields that meet the stop test; the run
// cannot end before. The sidebands never lock. Writes "storyC", "storyLSB",
// "storyUSB", the reports and analyses of the three components to the results
// file, and 11 text dumps per component. On return `ein` is scaled to the
// sideband power pbl and kernels 1 to 5 hold their state at the end of the
// carrier run. A component that does not converge ends the run (fatal).
void pemlolock(field& ein, const std::string& mode);

// Passes of one component: 0 .. last_pass.
inline constexpr int last_pass = 250000;

// What distinguishes one component of the model.
struct Component {
    int comp;                 // component of the result-field table
    const char* suffix;       // in labels, titles and dump names ("C", "LSB")
    int column;               // label column of the report table: 0 carrier, 1 lower, 2 upper
    const char* story;        // history file
    const char* stop;         // verdict when the iteration does not converge
    const char* count_label;  // verdict when it converges, followed by the pass
    bool locks;               // arm and recycling locks (mode "lock")
    bool resonant_start;      // start fields scaled by the resonant build-ups surt, sic1, sic2;
                              // otherwise sqrt(surt) for the recycled field and bare arm fields
    double sign;              // detuning of the kernels: sign * 2 pi fm L / c (0: none)
    bool banner;              // report opens with the "RESULTS" banner
    const char* title;        // report title
    const char* tem_title;    // TEM00 analysis title and heading
    const char* tem_heading;
    double arm_phase;         // round-trip phase of the arm searches of the TEM00 analysis
    bool arm_search_guard;    // arm search only when gain + reflectivity > 1
    bool recycling_ratios;    // TEM00 analysis writes Rrec00, Grec00, Rmich00 (and sets rfin)
    const double* pnorm;      // input power of the component (init::p0, init::pbl)
    int titles;               // column of the field-analysis title table: 0 carrier, 1 sideband
    const char* words;        // the component in the coupling labels ("carrier")
};

const Component& carrier();
const Component& lower_sideband();
const Component& upper_sideband();

// Work fields of the model, created once and shared by the three components.
struct Work {
    field erecold, e0tr, enold, ewold, enleak, ewleak, edfn, edfw, erefn, erefw, erecret;
    std::array<field, 5> propsav;     // kernels 1..5 at the end of the carrier run
    field a, b, r, s3, d4, d5, tmp;   // propagation scratch
    field t11flip, t21flip, tnflip, trecflip;  // transmission maps applied mirrored
    // Every field of grid size; the mirrored maps from the mirror records.
    void alloc();
};

// Outcome of the iteration of one component.
struct Outcome {
    int it = 0;              // index of the last pass made (last_pass + 1 when the loop ran out)
    bool converged = false;  // a pass met the exit test errrec < eps_rec (locks frozen)
    bool locks_settled = true;  // false: the pass limit came before the locks settled
    double errn = 0, errw = 0, errrec = 0;
};

// Allocates the 36 result fields (c, lsb, usb; all locations but srec) and
// the eleven reference modes.
void allocate_fields();

// Injection of component c fed by `ein`, the sideband detuning of kernels 1
// to 5 (sign not 0), and the start fields.
void start(const Component& c, Work& w, const field& ein);
// One pass through the recycling mirror, the splitter and both arms, from the
// fields of the previous pass, into the component's result fields.
void pass(const Component& c, Work& w);
// The pass loop, passes 0 .. `passes`: passes, errors, lock steps (when
// `lock` and the component locks), history records every 100th pass, exit
// test. Locks that have not settled by the last pass are named on the
// terminal and recorded with the unconverged errors.
Outcome iterate(const Component& c, Work& w, bool lock, textio::HistoryFile& story, int passes = last_pass);
// Terminal verdict; a run that did not converge ends here (fatal, after the
// history file is flushed).
void verdict(const Component& c, const Outcome& o, textio::HistoryFile& story);
// Fields through the end mirrors, the field reflected toward the laser, and
// the twelve arm figures of the component.
void figures(const Component& c, Work& w, const field& ein);
// The component's report appended to the results file.
void report(const Component& c, const field& ein);
// TEM00 analysis appended to the results file (module variables above).
void tem00(const Component& c);
// Modal analysis of the component's fields, three couplings, 11 text dumps.
// The component's block of the report (its report, TEM00 and modal
// analyses) is whole before the dumps; `ends`: the model's report with it.
void field_analysis(const Component& c, Work& w, bool ends);

// The stages after a converged iteration: figures to field analysis.
void analyse(const Component& c, Work& w, const field& ein, bool ends);

}  // namespace pemlo
