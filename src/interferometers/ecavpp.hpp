// Field of the cavity formed by the single power-recycling mirror and the
// input mirror of one arm (namespace propag).
#pragma once

#include <string>

#include "beams/field.hpp"

namespace propag {

// Steady field just inside the single recycling mirror `recyc` (coated side)
// when the beam e falls on it from the laser side, the cavity being closed by
// the input mirror of arm n (1 north: m11, kernels 3 and 4; 2 west: m21,
// kernels 3 and 5), seen through its substrate. The beam-splitter maps are
// not applied on the way.
//
// The input mirror of arm n is copied into the work record mirrors::mi. The
// field is iterated pass by pass, at most 100000 passes, until its relative
// change is below eps_cav; with mode "lock" (trailing blanks ignored) kernel 3
// is turned onto resonance every 100th pass and stays turned. Nothing is
// printed and no file is written. An arm number other than 1 or 2, or a
// missing kernel 3 or n + 3, is a fatal error before anything is changed.
field ecavpp(int n, const std::string& mode, const field& e);

}  // namespace propag
