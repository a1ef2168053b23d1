// Output mode cleaner and coupling defect (namespace utilities): two measures
// of a field that read the mirror records.
#pragma once

#include <string>

#include "toolkit/field.hpp"

namespace utilities {

// Power (W) of e that passes an output mode cleaner transmitting only its
// fundamental reference mode: power(e) * coupl(e, ref). The reference is the
// fundamental mode of waist w at distance dist from its waist, centred at
// (tx, ty), tilted by tet (azimuth phi) about that centre. With a signal-
// recycling mirror (mirrors::td1 not exactly 1) the mode is scaled by the
// signal-recycling beam-width ratios and seen through SR1 (its rmapa map,
// then mirrored in x). A field of zero power passes 0 W.
double omc(const field& e, double dist, double w, double tet, double phi, double tx, double ty);

// Coupling defect of e on the mirror `name` ("NI", "NE", "WI", "WE", "MCin",
// "MCout", "MCend"; trailing blanks ignored): four times the intensity-
// weighted variance, over the mirror's disc, of the mismatch (modulo pi)
// between the field's phase and half the phase of the mirror's reflection
// map, both relative to the grid centre. 0 when no light falls on the disc.
// Fatal for an unknown name or a mirror record that is not built.
double defcoup(const field& e, const std::string& name);

}  // namespace utilities
