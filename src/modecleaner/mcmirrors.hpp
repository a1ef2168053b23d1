// Mirrors of the triangular input mode cleaner (namespace mirrors): the flat
// input mirror "MCin" (record mcin), the flat output mirror "MCout" (mcout) and
// the curved end mirror "MCend" (mcend), whose records and scalars live with
// the mirror state (mirrors/mirrors.hpp).
//
// The cavity-side faces are rmapc of mcin and rmapa of mcout and mcend, stored
// mirrored in x (hflip); the other reflection map of each record is not
// mirrored. The flat mirrors reflect with i r e^(-+i phi), the end mirror with
// r e^(-+i phi) (no factor i), phi = 4 pi h / lambda for the surface height h.
// The flat mirrors are met at 45 degrees: their circular outline of radius r is
// an ellipse of half-width r/sqrt(2) in x on the grid, their coating map is
// read at sqrt(2) x. The end mirror is met at the angle asin(0.04325/limc).
//
// Life cycle: a caller sets the scalars with setimc (power fractions), which
// marks them fresh, and runs one of the two builds. A build converts the
// transmissions in place to amplitudes, so it refuses (fatal) a second run on
// the same setting, and it refuses to allocate over maps that are still
// allocated (the three records and mirutils::cfinal, which the arm-mirror
// build also leaves allocated). The records and cfinal then belong to the
// caller; release_imc frees the records.
#pragma once

#include <string>

namespace mirrors {

// One mode-cleaner mirror as a caller gives it: power transmission t, coating
// loss p (power fractions), radius rm (m) and coating-map file name ("nomap"
// for none; the path is used unchanged).
struct McMirror {
    double t = 0;
    double p = 0;
    double rm = 0;
    std::string map = "nomap";
};

// Stores the scalars of the three mirrors (tmc*, pmc*, rmmc*, ndefichcmc* at
// 80 characters) and the end mirror's curvature radius raycmcend (m), and
// marks them fresh for the next build.
void setimc(const McMirror& in, const McMirror& out, const McMirror& end, double rayc);

// True between a setimc and the build that consumes its values.
bool imc_fresh();

// Builds mcin, mcout, mcend and mirutils::cfinal on the simulation grid from
// the fresh scalars and init::limc, and appends the 19-record mode-cleaner
// mirror summary to the results file. Flat-mirror map heights are scaled by
// 1/sqrt(2); the end mirror's outline is the circle of radius rmmcend.
void defmirimc();

// The second form: flat-mirror map heights scaled by sqrt(2) (twice those of
// defmirimc), and a fixed end-mirror outline of radius 0.0364 m, the end
// mirror's map continued radially beyond rmmcend.
void defmirimc2();

// Releases the nine maps of the three records (not cfinal).
void release_imc();

}  // namespace mirrors
