// A small detector for the model tests, set up as the driver would: the run
// parameter and mirror files of the shipped FP example, with chosen values
// changed, written into a scratch directory and read through the program's own
// readers; the mirrors built; the input beam made; the kernels a model needs
// built with the driver's kernel rule.
#pragma once

#include <map>
#include <string>

#include "support/testenv.hpp"
#include "beams/field.hpp"

namespace testenv {

// Fills f with a pattern lopsided in x and in y: a modulus near `scale`
// varying along both axes without symmetry, and a phase with gradients in x
// and y (a tilt) plus a curvature about an off-centre point. Different
// `seed`s give different patterns. No mirror image or shift of the grid maps
// the pattern onto itself, so a misplaced flip changes every result.
void lopsided(field& f, double scale, double seed);

class Detector {
public:
    // Defaults: a 32 x 32 grid over 0.4 m; every other value as in the example.
    Detector();

    // Value of the record whose comment names `name` ("fenx", "t11", "simu", ...),
    // in the run parameter file or in the mirror file.
    Detector& param(const std::string& name, const std::string& value);
    Detector& mirror(const std::string& name, const std::string& value);

    // Writes the files into the working directory (a ScratchDir), reads them,
    // sets the grid, builds the input beam init::e0 (the mode of the run
    // parameters) and the mirrors.
    void load();

    // The input beam of the power-recycled arm: the mode with waist and waist
    // position scaled by the recycling-cavity beam-size ratios.
    void recycling_beam();

    // Builds slot k over distance d with the driver's constant phase.
    static void kernel(int k, double d);
    // Kernels 1, 6, 7 and 3 of the power-recycled X arm (kernel 3 from PR3
    // straight to the X input mirror).
    static void dc_kernels();
    // Kernels 2 and 4 of the west arm behind the single recycling mirror.
    static void west_kernels();
    // Kernels 3 to 10 of the central interferometer (kernel 3 from PR3 to the
    // beam splitter, 4 and 5 from the splitter to the north and west input
    // mirrors, 6 to 10 along the folded recycling cavities).
    static void citf_kernels();
    // Kernels 1 to 5 of the single-recycling-mirror detector: the arms, the
    // path from the recycling mirror to the beam splitter over distance d3
    // (no run parameter holds it), the splitter to both input mirrors.
    static void single_mirror_kernels(double d3);
    // Kernels 1 to 10 of the full detector from the driver's kernel table
    // (src/driver/fulldetector.hpp), as the driver builds them for "Main".
    static void fulldetector_kernels();
    // Kernels 1 to 7 of the full detector over the run's distances, the
    // folded recycling distances scaled by the telescope factors as the driver
    // scales them; with `sr` also kernels 8 to 10 of the signal-recycling
    // cavity.
    static void recycled_kernels(bool sr = true);
    // Releases every kernel slot and copy, the result fields and the mirror maps.
    static void release();

private:
    std::map<std::string, std::string> params_, mirrors_;
};

}  // namespace testenv
