// Output mode cleaner and coupling defect (namespace utilities): two measures
// of a field that read the mirror records.
#pragma once

#include <string>

#include "beams/field.hpp"

namespace utilities {

// Reference mode of the output mode cleaner: the mode (m, n) of the current
// basis of waist w at distance dist from its waist, centred at (tx, ty),
// tilted by tet (azimuth phi) about that centre. Behind a signal-recycling
// cavity (mirrors::td1 not exactly 1) the dark port is seen through SR1 in
// the frame of the folded signal-recycling telescope: the mode is scaled by
// its beam-width ratios (waist w/(alphas betas), distance dist/(alphas
// betas)^2), laid on SR1's rmapa map and mirrored in x before the tilt (so
// the offset tx is taken on SR1, and the mode leaves centred at -tx; the tilt
// about (tx, ty) differs from a tilt about the mode's centre by a constant
// phase only).
field omc_mode(int m, int n, double dist, double w, double tet, double phi, double tx, double ty);

// The run's output mode cleaner: omc_mode of the input beam's mode indices
// (init::m, init::n) with distomc, womc, tetomc, phiomc, txomc, tyomc. Every
// report row after the cleaner and the shot-noise strain after it use this
// one mode, built once per report.
field omc_reference();

// Power (W) of e that passes a cleaner transmitting only the mode ref:
// power(e) * coupl(e, ref). A field of zero power passes 0 W.
double omc_power(const field& e, const field& ref);

// omc_power(e, omc_mode(init::m, init::n, dist, w, tet, phi, tx, ty)).
double omc(const field& e, double dist, double w, double tet, double phi, double tx, double ty);

// Coupling defect of e on the mirror `name` ("NI", "NE", "WI", "WE", "MCin",
// "MCout", "MCend"; trailing blanks ignored): four times the intensity-
// weighted variance, over the mirror's disc, of the mismatch (modulo pi)
// between the field's phase and half the phase of the mirror's reflection
// map, both relative to the grid centre. 0 when no light falls on the disc.
// Fatal for an unknown name or a mirror record that is not built.
double defcoup(const field& e, const std::string& name);

}  // namespace utilities
