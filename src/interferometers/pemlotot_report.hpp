// End of one frequency component of the full detector with video sidebands:
// its figures, report block and field files.
#pragma once

#include <string>
#include <vector>

#include "interferometers/fulldetector_stages.hpp"
#include "interferometers/pemlotot.hpp"
#include "beams/init.hpp"

namespace propag::vsb {

// After the component's iteration ended at pass `it`: the fields through the
// end mirrors and toward the laser, the component's 12 arm figures (armfig),
// its report block appended to the results file (the carrier's opens with the
// RESULTS banner; under its title, the lines of a component stopped at its
// pass limit, `stop`) and its 12 field files. `ein` is the component's input
// beam. `last`: the run's last block, after which its report is whole.
void finish(fulldet::BandState& s, const fulldet::Maps& m, const Component& c, const field& ein, int it,
            const PassLimit& stop, bool last);

// The files of a component the run does not compute (its pair switched off),
// so that none keeps an earlier run's: its history file emptied (no record)
// and its 12 field files written from its result fields, zero as the run
// leaves them, through the writer of every field file (as a point file of
// such a component is). No report block.
void finish_idle(const Component& c);

}  // namespace propag::vsb
