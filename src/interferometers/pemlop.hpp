// The full-detector carrier model (namespace propag); its stages are those of
// interferometers/fulldetector_stages.hpp.
#pragma once

#include <string>
#include <vector>

#include "interferometers/fulldetector_stages.hpp"
#include "beams/field.hpp"

namespace propag {

// Steady-state carrier of the full detector fed by the beam `ein` arriving at
// PR1 from the laser. Kernels 1..7 must be built, and 8..10 too when the
// signal-recycling cavity is present; the 13 carrier result fields must be
// unallocated. Allocates and fills them, writes "storypow", "storyarg",
// "storyerr", prints its progress, appends the carrier report to the results
// file and writes 12 field files. With mode "lock" (trailing blanks dropped)
// both arms (kernels 1, 2), the dark fringe (kernel 5) and the recycling
// cavity (kernel 6) are locked while iterating; the kernels stay tuned and
// argn, argw, argdf, argrec hold the last tunings. last_pass: the pass limit
// (a short one makes a run whose locks cannot settle in time).
void pemlop(const field& ein, const std::string& mode, int last_pass = carrier_pass_limit);

namespace fulldet {

// End of a carrier run after pass `it`: the end-mirror transmissions and the
// field reflected toward the laser, the report appended to the results file
// (under its title, the lines of a run stopped at its pass limit: `stop`,
// CarrierEnd) and the 12 field files.
void finish(BandState& s, const Maps& m, const field& ein, int it, const PassLimit& stop = {});

}  // namespace fulldet

}  // namespace propag
