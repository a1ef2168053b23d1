// The full detector with video (RF) sidebands (namespace propag): the carrier
// of the full detector (see fulldetector_stages.hpp), then up to three pairs
// of phase-modulation sidebands at -f and +f from it, each converged on the
// carrier's kernels detuned by the sideband frequency over the real length of
// every path.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "interferometers/fulldetector_stages.hpp"
#include "beams/field.hpp"

namespace propag {

// Carrier and video sidebands of the full detector fed by the beam `ein`
// (power p0) arriving at PR1 from the laser. Kernels 1 to 10 must be built
// and none of the 91 result fields may be allocated: all 91 are allocated
// zero at entry and left for the caller, each computed component's 13 filled.
//
// The carrier converges first (with mode "lock", trailing blanks dropped, the
// arms, the dark fringe and the recycling cavity are locked while it
// iterates), with its history "storypowC", "storyargC", "storyerrC", its
// report block and 12 field files. Its kernels 1 to 10 are then kept; each
// pair whose frequency (fm, fm2, fm3) is not exactly 0 runs its lower, then
// its upper sideband: kernels back from that copy and turned by
// -/+ 2 pi f L / c over each path's real length L, input beam rescaled in
// place to the pair's power (pbl, pbl2, pbl3: `ein` is left at the power of
// the last pair that ran), an iteration without locks, a history file
// ("storyLSB" ... "storyUSB3"), a report block and 12 field files; a pair
// that does not run writes its two components' files all the same, in their
// place in that order, so that every file of the model is this run's: each
// history file emptied and the 12 field files of zero fields. Kernels 1
// to 10 end as the carrier left them (copied back, bit for bit). The arm
// figures armfig of every computed component are set. A component that
// stops at its pass limit says so under the title of its own report block,
// naming its recycling error against its threshold. last_pass: the carrier's
// pass limit (a short one makes a run whose locks cannot settle in time).
void pemlotot(field& ein, const std::string& mode, int last_pass = carrier_pass_limit);

namespace vsb {

// What one frequency component of the model does differently from the
// others; the seven entries are the one place where carrier and sidebands
// differ.
struct Component {
    int comp;                    // component of the result-field and arm-figure tables
    const char* name;            // name in the terminal lines ("Carrier", "LSB", ...)
    const char* suffix;          // suffix of labels and field files ("C", "LSB", ...)
    const char* title;           // title line of its report block
    const double* frequency;     // modulation frequency of its pair (Hz); none for the carrier
    const double* power;         // input power of its pair (W); p0 for the carrier
    double c_signed;             // -c (lower), +c (upper): the divisor of its detuning
    bool opens_pair;             // the lower sideband: rescales the input beam to its pair's power
    double threshold;            // recycling error below which every pass is a full pass
    bool surt_start;             // recycled field starts at surt e0tr and the arms without build-up
    bool arm_coupling_map;       // arm couplings against the input mirror's transmitted field
    bool rec_coupling_map;       // recycled coupling against the transmitted input (else the input)
    const char* history;         // history file (sidebands)
    std::vector<std::pair<int, const char*>> labels;  // report lines whose label differs ({S}: suffix)
};

// The seven components: carrier, LSB, USB, LSB2, USB2, LSB3, USB3.
const std::array<Component, 7>& components();

// Label of report line `line` (10..59 of the carrier's numbering) for a
// component: its own override, the sidebands' common form, or the carrier's,
// with {S} replaced by the suffix.
std::string label(const Component& c, int line);

// Whether a run computes the component: the carrier always, a sideband when
// its pair's frequency and power are not exactly 0 (a frequency that is not
// a number runs its pair; a pair of zero power carries no light).
bool runs(const Component& c);

// The 12 field-file names of a component, in the order they are written.
std::vector<std::string> field_files(const Component& c);

}  // namespace vsb

}  // namespace propag
