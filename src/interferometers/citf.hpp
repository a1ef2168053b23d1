// The central interferometer (namespace propag): the folded power-recycling
// cavity PR1, PR2, PR3, the beam splitter, the two arm input mirrors seen from
// the beam-splitter side only (no arm cavities) and the folded signal-recycling
// cavity SR3, SR2, SR1 behind the dark port.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "propagation/results.hpp"
#include "beams/field.hpp"

namespace propag {

// Steady state of the central interferometer fed by the input beam `ein` at
// PR1. Kernels 3 to 10 must have been built (3 PR3 -> BS, 4 BS -> north input
// mirror, 5 BS -> west input mirror, 6 PR1 -> PR2, 7 PR2 -> PR3, 8 SR1 -> SR2,
// 9 SR2 -> SR3, 10 SR3 -> BS).
//
// The recycled field just inside PR1 and the signal-recycling field just after
// SR1 are iterated by plain fixed-point passes until the relative change of the
// recycled field is below init::eps_rec, or up to pass `last_pass`. With `lock` equal
// to "lock" (trailing blanks ignored) the model locks while it iterates: every
// fourth pass it turns the Michelson difference (half on kernel 5, half the
// other way on kernel 4) to the dark fringe and kernel 6 to the recycling
// resonance, until both locks have settled on a recycled field that meets the
// stop threshold; the turns stay in the kernels. A lock still unsettled at the
// pass limit is named on the terminal, recorded with the unconverged errors
// and said in the report, where a run that stops at the limit also says so,
// naming the recycling error against its threshold. Writes the history file
// "story", the progress and completion lines, appends the report block to the
// results file and writes the field files "erec", "esrec", "edf", "etr1",
// "etr2", "eRrec".
// On return x is 0, erecout holds the recycled field and edfout the dark-port
// field (both of grid size). `last_pass`: the last pass a run may make (a test
// ends a run early with it).
void citf(const field& ein, const std::string& lock, double& x, field& erecout, field& edfout,
          int last_pass = carrier_pass_limit);

// --- beam-splitter substrate -------------------------------------------------
// A beam crossing the beam-splitter plate is partly reflected by its
// anti-reflective face (amplitude mirrors::rsar). Such a beam leaves the plate
// shifted sideways, tilted, clipped by the plate's radius and delayed by the
// path inside the substrate. These beams run only when rsar is not 0.

// Geometry of the plate from its index nbs, thickness epbs, angle tetas and
// azimuth phis (mirrors::) and the wavelength: sbs = sqrt(2 nbs^2 - 1), tilt
// tetg, sideways offsets dxg0..dxg3 (m) and phases phg0, phg1 (rad). With the
// plate parameters at 0 several of them are not numbers.
struct SubstrateGeometry {
    double sbs, tetg, dxg0, dxg1, dxg2, dxg3, phg0, phg1;
};
SubstrateGeometry substrate_geometry();

// One copy of a beam through the plate: the beam shifted by int(d/dx) whole
// samples along x (periodic, the count taken modulo ndimx), multiplied by the
// tilt phase of angle tet and azimuth a about the grid centre, and set to 0
// outside the disc of radius rad: ediaph(etilt(htrans(e, d), tet, a, 0, 0), rad)
// sample for sample, from tables built once. d must be finite (fatal otherwise).
class SubstrateCopy {
public:
    SubstrateCopy() = default;
    SubstrateCopy(double d, double a, double tet, double rad);
    // out = f * copy(e), or out += f * copy(e) when `add`. out has grid size
    // and is not e.
    void apply(const field& e, cplx f, field& out, bool add) const;

private:
    std::vector<std::size_t> src_;   // source sample of every target sample
    field tilt_;                     // cos + i sin of the tilt phase
    std::vector<unsigned char> in_;  // inside the disc
};

// The eight anti-reflective-face terms of the central interferometer.
// First group, from the beams arriving at the splitter from PR3 (ebs) and
// from SR3 (esbs): egsn, egsw toward the north and west input mirrors from the
// signal-recycling side, egpw, egpn from the power-recycling side. Second
// group, from the beams back from the north (enbs) and west (ewbs) input
// mirrors: egwp, egnp toward PR3, egns, egws toward the dark port.
class GhostBeams {
public:
    // Tables and factors from the geometry and mirrors::rsar, tsar, rsc, ts,
    // rms. A non-finite offset, tilt or phase is a fatal error: the beams
    // cannot be placed on the grid.
    explicit GhostBeams(const SubstrateGeometry& g);
    void first_group(const field& ebs, const field& esbs, field& egsn, field& egsw, field& egpw,
                     field& egpn) const;
    void second_group(const field& enbs, const field& ewbs, field& egwp, field& egnp, field& egns,
                      field& egws) const;

private:
    std::array<SubstrateCopy, 10> copy_;
    std::array<cplx, 10> f_;
};

}  // namespace propag
