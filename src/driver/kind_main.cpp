// Kind "Main": the carrier in the whole detector, both Fabry-Perot arms behind
// the beam splitter, the folded power-recycling cavity PR1-PR2-PR3 and the
// folded signal-recycling cavity SR1-SR2-SR3, with its variation tables. The
// ten kernels come from the full-detector kernel table; the input beam is
// placed in front of PR1 in the coordinates of the equivalent straight
// telescope of the folded recycling cavity.
#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "driver/dialogue.hpp"
#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "driver/timefmt.hpp"
#include "interferometers/pemlop.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/init.hpp"

namespace sulvo {

namespace {

namespace fd = fulldetector;

// Detunings of a variation point (rad): X arm, Y arm, PR1-PR2, BS-ITMx,
// BS-ITMy, SR1-SR2, each added to its kernel.
fd::Detunings detuning;


// The input beam in front of PR1: waist and waist position of the run
// parameters divided by alphar betar and alphar^2 betar^2, tilted when
// tete0 != 0.
void main_beam()
{
    check_recycling_telescope();
    const double a = mirrors::alphar, b = mirrors::betar;
    build_beam(init::w0 / (a * b), init::posit / ((a * a) * (b * b)));
}

void run_model(const char* mode) { propag::pemlop(init::e0, mode); }

}  // namespace

KindTables main_tables()
{
    namespace mr = mirrors;
    KindTables t;
    t.inputs = beam_inputs(45);
    const std::vector<VarItem> detunings = detuning.inputs(8, 45, "North Arm detuning (rad)", "West Arm detuning (rad)");
    t.inputs.insert(t.inputs.end(), detunings.begin(), detunings.end());
    t.mirrors =
        mirror_menus({"PRM1", "PRM2", "PRM3", "BS", "ITMx", "ITMy", "ETMx", "ETMy", "SRM1", "SRM2", "SRM3"}, 31);
    // SR3's tilt line is three blanks shorter than the others'.
    t.mirrors[10].items[3].menu_line = "Tilt angle (rad):       4";
    t.results = {"Recycling Cavity Power (W)",
                 "Recycling Cavity and TEM00 Matching (%)",
                 "Recycling Cavity Field",
                 "X Arm Cavity Power (W)",
                 "X Arm Cavity Field",
                 "X Arm Cavity Round Trip Losses (ppm)",
                 "Y Arm Cavity Power (W)",
                 "Y Arm Cavity Field",
                 "Y Arm Cavity Round Trip Losses (ppm)",
                 "Dark Fringe Power (W)",
                 "Dark Fringe Field"};
    t.plots = {
        value_item("Recycling Cavity Power (W):              1", "Recycling Cavity Power (W)", power_of(propag::erecc)),
        value_item("Recycling Cavity and TEM00 Matching (%): 2", "Recy.Cav.&TEM00 Match. (%)", [] { return recycling_matching(propag::erecc); }),
        field_item("Recycling Cavity Field:                  3", propag::erecc, "erecC_"),
        value_item("X Arm Cavity Power (W):                  4", "X Arm Cavity Power (W)", power_of(propag::enc)),
        field_item("X Arm Cavity Field:                      5", propag::enc, "eXC_"),
        value_item("X Arm Cavity Round Trip Losses (ppm):    6", "X Arm RTL (ppm)",
              [] { return fd::roundtrip_loss_ppm(1, propag::enc, mr::m11, mr::m12, mr::r11c, mr::r12); }),
        value_item("Y Arm Cavity Power (W):                  7", "Y Arm Cavity Power (W)", power_of(propag::ewc)),
        field_item("Y Arm Cavity Field:                      8", propag::ewc, "eYC_"),
        value_item("Y Arm Cavity Round Trip Losses (ppm):    9", "Y Arm RTL (ppm)",
              [] { return fd::roundtrip_loss_ppm(2, propag::ewc, mr::m21, mr::m22, mr::r21c, mr::r22); }),
        value_item("Dark Fringe Power (W):                  10", "Dark Fringe Power (W)", power_of(propag::edfc)),
        field_item("Dark Fringe Field:                      11", propag::edfc, "edfC_"),
    };
    // The Y arm power chosen for the third value carries its unit twice.
    t.slot_labels = {{7, 3, "Y Arm Cavity Power (W) (W)"}};
    return t;
}

int kind_main()
{
    detuning.zero();
    fd::allocate_kernels();
    main_beam();
    fd::build_kernels();

    const FirstRun fr = first_run("Simulation of PEMLO in progress...", [&] { run_model("lock"); });
    // The locks turn kernels 1, 2, 5 and 6; 4 and 8 are kept too, since a
    // variation point may detune them.
    fd::keep_kernels();
    fd::release_results(1);

    const KindOps ops = fd::point_ops(detuning, main_beam, run_model, 1);
    return variation(main_tables(), ops, fr);
}

}  // namespace sulvo
