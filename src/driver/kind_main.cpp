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
#include "toolkit/init.hpp"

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
    t.mirrors = {
        eight_item_mirror("PRM1", 1,
                    {&mr::pr1, &mr::tr1, &mr::raycprm1, &mr::tetr1, &mr::phir1, &mr::txr1, &mr::tyr1, &mr::rmprm1}),
        eight_item_mirror("PRM2", 2,
                    {&mr::pr2, &mr::tr2, &mr::raycprm2, &mr::tetr2, &mr::phir2, &mr::txr2, &mr::tyr2, &mr::rmprm2}),
        eight_item_mirror("PRM3", 3,
                    {&mr::pr3, &mr::tr3, &mr::raycprm3, &mr::tetr3, &mr::phir3, &mr::txr3, &mr::tyr3, &mr::rmprm3}),
        {"BS:   4", "->Choice of the BS variable:",
         {loss_var("HR coating losses:          1", "BS HR coating losses", mr::psc, mr::rsc),
          plain_var("AR coating losses:          2", "BS AR coating losses", mr::psa,
                    [] { return validate::fraction(); }),
          transmission_var("HR Reflection:              3", "BS HR Reflection", mr::rsc, mr::psc),
          plain_var("Mirror radius (m):          4", "BS radius (m)", mr::rms, positive_domain)}},
        input_mirror_menu("ITMx", 5,
                     {&mr::p11c, &mr::p11a, &mr::t11, &mr::rayc11, &mr::tet11, &mr::phi11, &mr::tx11, &mr::ty11,
                      &mr::rm11},
                     0.0),
        input_mirror_menu("ITMy", 6,
                     {&mr::p21c, &mr::p21a, &mr::t21, &mr::rayc21, &mr::tet21, &mr::phi21, &mr::tx21, &mr::ty21,
                      &mr::rm21},
                     2.0),
        eight_item_mirror("ETMx", 7,
                    {&mr::p12, &mr::t12, &mr::rayc1, &mr::tet12, &mr::phi12, &mr::tx12, &mr::ty12, &mr::rm12}),
        eight_item_mirror("ETMy", 8,
                    {&mr::p22, &mr::t22, &mr::rayc2, &mr::tet22, &mr::phi22, &mr::tx22, &mr::ty22, &mr::rm22}),
        eight_item_mirror("SRM1", 9,
                    {&mr::pd1, &mr::td1, &mr::raycsrm1, &mr::tetd1, &mr::phid1, &mr::txd1, &mr::tyd1, &mr::rmsrm1}),
        eight_item_mirror("SRM2", 10,
                    {&mr::pd2, &mr::td2, &mr::raycsrm2, &mr::tetd2, &mr::phid2, &mr::txd2, &mr::tyd2, &mr::rmsrm2}),
        // SR3's tilt line is three blanks shorter than the others'.
        eight_item_mirror("SRM3", 11,
                    {&mr::pd3, &mr::td3, &mr::raycsrm3, &mr::tetd3, &mr::phid3, &mr::txd3, &mr::tyd3, &mr::rmsrm3},
                    "Tilt angle (rad):       4"),
    };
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
