// Steady-state models of the triangular input mode cleaner (namespace propag).
//
// The cavity: flat input mirror MCin (mirrors::mcin), flat output mirror MCout
// (mcout) and curved end mirror MCend (mcend), built by mirrors::defmirimc or
// defmirimc2. The models follow the field just inside MCin, injection
// included, on its way to MCout: it meets MCout with no propagation, goes to
// MCend and back to MCin through kernel-table slot 0 (prop_mc) each way, and
// crosses two diaphragms of radius 0.0175 m centred on the grid (after MCout
// and before MCin). One round trip of x:
//   R_out = hflip(rmapa(mcout) x), D_out = diaphragm(R_out),
//   I_end = diffract(0, D_out),    R_end = hflip(rmapa(mcend) I_end),
//   B_in  = diffract(0, R_end),    I_in  = diaphragm(B_in),
//   R_in  = hflip(rmapc(mcin) I_in).
// Each pass forms eIMC = R_in + tmap(mcin) e from the field of the previous
// pass; the relative change of the pass is its convergence error. In "lock"
// mode every pass whose counter is a multiple of 100 (from pass 0 on) turns
// slot 0 by half the phase of the overlap of the round-trip image with the
// entering field, so that the round trip (two crossings of slot 0) comes to
// resonance; the turns stay on the kernel. The loop ends on the first pass
// whose error is below init::eps_cav (an error that is not a number never ends
// it) or after 1,000,001 passes; the terminal then shows " i= <pass>" (1000001
// when no pass met the threshold).
//
// Then the reflected and transmitted fields are formed, the report block of
// the cavity's figures of merit is appended to the results file, followed by
// the TEM00 carrier analysis (with the fit of an equivalent two-mirror cavity)
// and the beam analysis of eIMC, eIMCref and eIMCtr (reference modes of waist
// init::w0; init::base is left "LG"). Nothing of this stops the run: a value
// that a zero power leaves undefined is written as it comes out (not a
// number), with a warning line on the terminal naming it; a field without
// light gets undefined couplings and mean positions and widths 0 (one
// warning), and a row or column through the centre with fewer than two lit
// samples the width the fit gives, 0 for a row without light (one warning).
//
// The caller provides: the three mode-cleaner mirror records on the current
// grid, kernel slot 0 built for the leg between the plane of the flat mirrors
// and MCend, mirrors::sic1 (the start field is sic1 e), mirrors::t11 (its
// square starts the fit), the results file, and the three result fields.
// A missing record or slot 0 ends the run with a clear message.
#pragma once

#include <string_view>

#include "beams/field.hpp"

namespace propag {

// Plain model. e: injected beam at MCin (read only); mode: "lock" turns the
// lock steps on; eIMC: intracavity field of the last pass; eIMCtr: field
// transmitted by MCout, tmap(mcout) diaphragm(eIMC); eIMCref: field reflected
// towards the laser, hflip(rmapa(mcin) e) + tmap(mcin) I_in of the field that
// entered the last pass.
void imc(const field& e, std::string_view mode, field& eIMC, field& eIMCtr, field& eIMCref);

// The diaphragm before MCin moved onto the whole field at MCin at the start of
// each round trip (the beam back from MCend reaches MCin unclipped); eIMCtr is
// tmap(mcout) diaphragm(field that entered the last pass).
void imctemp(const field& e, std::string_view mode, field& eIMC, field& eIMCtr, field& eIMCref);

// The leg to MCend displaced along x by dtrans (m): the beam is shifted by
// -dtrans whole samples after the diaphragm after MCout and back by +dtrans
// before the diaphragm before MCin; the start field is shifted by -dtrans.
// After the analysis, the intensity dumps "e_bediaph_aftr" (the returning beam
// after its shift) and "e_afdiaph&tr" (the beam leaving MCout after the
// diaphragm and the shift) are written to the results directory. A shift is
// trunc(dtrans/dx) samples, taken modulo ndimx.
void imctrans(const field& e, std::string_view mode, field& eIMC, field& eIMCtr, field& eIMCref,
              double dtrans);

// Highest pass counter of the mode-cleaner iteration (1,000,001 passes).
inline constexpr long imc_lastpass = 1000000;
// Diaphragm radius of the mode cleaner (m, double precision).
inline constexpr double imc_diaphragm = 0.0175;

}  // namespace propag
