// Michelson interferometer with two Fabry-Perot arm cavities and no recycling
// mirrors (namespace propag).
#pragma once

#include "beams/field.hpp"

namespace propag {

// The beam e, arriving at the beam splitter from the laser side, is split
// into the two arms; each arm is converged and locked by the arm-cavity
// model cav (its history file, terminal lines and report included), and the
// two reflected arm fields are recombined at the beam splitter, the west
// contribution turned by the phase that puts the output port on the dark
// fringe (no kernel is turned for it).
//
// Fills erefc (toward the laser) and edfc (dark port); cav fills the eight
// arm fields. All ten must be unallocated. Kernels 1, 2, 4 and 5 must be
// built (a missing one is fatal before anything is allocated). Appends the
// powers, the contrast defect and the energy balance to the results file.
void michelson(const field& e);

}  // namespace propag
