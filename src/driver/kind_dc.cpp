// Kind "DC": the X (north) arm cavity fed through the folded power-recycling
// cavity PR1, PR2, PR3 (no beam splitter in the path), with its variation
// tables. The folded cavity is computed as an equivalent straight telescope:
// its distances are scaled by the beam-size ratios alphar, betar of the mirror
// build, and so is the input beam in front of PR1.
#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "driver/dialogue.hpp"
#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "driver/timefmt.hpp"
#include "interferometers/cavrec.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "toolkit/init.hpp"

namespace sulvo {

namespace {

// Detunings of a variation point (rad), each added to its kernel: the
// recycling cavity on kernel 6 (PR1 to PR2), the arm on kernel 1.
double rec_detuning = 0;
double xarm_detuning = 0;
// The model's fifth argument, read only by its west-arm branch.
double phacc = 0;

// Mode flags of the arm and of the recycling cavity for each answer of the
// lock question.
struct LockFlags {
    const char* arm;
    const char* rec;
};
constexpr std::array<LockFlags, 4> kLockFlags = {{
    {"lock", "lock"},      // 1 recycling and arm locked
    {"unlock", "lock"},    // 2 recycling locked, arm free
    {"lock", "unlock"},    // 3 recycling free, arm locked
    {"unlock", "unlock"},  // 4 both free
}};

const LockFlags& flags(const Settings& s) { return kLockFlags[static_cast<std::size_t>(s.lockmode - 1)]; }

// Kernels of the arm, and of the recycling cavity with PR3 straight to the X
// input mirror.
void arm_kernel() { build_kernel(1, init::brasn); }

void recycling_kernels()
{
    const double a = mirrors::alphar, b = mirrors::betar;
    build_kernel(6, init::pr1pr2 / (a * a * b));
    build_kernel(7, init::pr2pr3 / a);
    build_kernel(3, init::pr3bs + init::bsni);
}

void run_cavrec(const char* armflag, const char* recflag) { propag::cavrec(1, armflag, recflag, init::e0, phacc); }

void release_dc_results()
{
    propag::releaseres(propag::enc);
    propag::releaseres(propag::enrefc);
    propag::releaseres(propag::entrc);
    propag::releaseres(propag::erecc);
    propag::releaseres(propag::errecc);
}

// Round-trip loss of the X-arm field beyond the two mirror reflectivities, in
// ppm (undefined, with a warning, for an empty arm or a mirror reflecting nothing).
double roundtrip_loss_ppm()
{
    return fulldetector::roundtrip_loss_ppm(1, propag::enc, mirrors::m11, mirrors::m12, mirrors::r11c, mirrors::r12);
}

KindTables dc_tables()
{
    namespace mr = mirrors;
    KindTables t;
    t.inputs = beam_inputs(33);
    t.inputs.insert(t.inputs.end(), {
        plain_var("Recycling detuning (rad):       8", "Recycling detuning (rad)", rec_detuning),
        plain_var("Long arm detuning (rad):        9", "Long arm detuning (rad)", xarm_detuning),
    });
    t.mirrors = {
        eight_item_mirror("PRM1", 1,
                    {&mr::pr1, &mr::tr1, &mr::raycprm1, &mr::tetr1, &mr::phir1, &mr::txr1, &mr::tyr1, &mr::rmprm1}),
        eight_item_mirror("PRM2", 2,
                    {&mr::pr2, &mr::tr2, &mr::raycprm2, &mr::tetr2, &mr::phir2, &mr::txr2, &mr::tyr2, &mr::rmprm2}),
        eight_item_mirror("PRM3", 3,
                    {&mr::pr3, &mr::tr3, &mr::raycprm3, &mr::tetr3, &mr::phir3, &mr::txr3, &mr::tyr3, &mr::rmprm3}),
        {"ITMx: 4", "->Choice of the ITMx variable:",
         {loss_var("HR coating losses:         1", "ITMx HR coating losses", mr::p11c, mr::t11),
          plain_var("AR coating losses:         2", "ITMx AR coating losses", mr::p11a, [] { return validate::fraction(); }),
          transmission_var("Transmission:              3", "ITMx Transmission", mr::t11, mr::p11c),
          plain_var("Curvature radius (m):      4", "ITMx Curvature radius (m)", mr::rayc11, nonzero_domain),
          plain_var("Tilt angle (rad):          5", "ITMx Tilt angle (rad)", mr::tet11),
          plain_var("Tilt orientation (0->2pi): 6", "ITMx Tilt orient. (rad) ", mr::phi11),
          plain_var("Mirror offset in x (m):    7", "ITMx offset in x (m)", mr::tx11),
          plain_var("Mirror offset in y (m):    8", "ITMx offset in y (m)", mr::ty11),
          plain_var("Mirror radius (m):         9", "ITMx radius (m)", mr::rm11, positive_domain)}},
        eight_item_mirror("ETMx", 5,
                    {&mr::p12, &mr::t12, &mr::rayc1, &mr::tet12, &mr::phi12, &mr::tx12, &mr::ty12, &mr::rm12}),
    };
    t.results = {"Recycling Cavity Power (W)", "Recycling Cavity and TEM00 Matching (%)",
                 "Recycling Cavity Field",     "FP Cavity Power (W)",
                 "FP Cavity Field",            "Reflected Beam Power (W)",
                 "Reflected Beam Field",       "Transmitted Beam Power (W)",
                 "Transmitted Beam Field",     "FP Round Trip Losses (ppm)"};
    t.plots = {
        value_item("Recycling Cavity Power (W):              1", "Recycling Cavity Power (W)", power_of(propag::erecc)),
        value_item("Recycling Cavity and TEM00 Matching (%): 2", "Recy.Cav.&TEM00 Match. (%)", [] { return recycling_matching(propag::erecc); }),
        field_item("Recycling Cavity Field:                  3", propag::erecc, "erecC_"),
        value_item("FP Cavity Power (W):                     4", "FP Cavity Power (W)", power_of(propag::enc)),
        field_item("FP Cavity Field:                         5", propag::enc, "eXC_"),
        // The power reflected by the arm cavity; the field file of item 7 is
        // the field that the whole system reflects toward the laser.
        value_item("Reflected Beam Power (W):                6", "Reflected Beam Power (W)", power_of(propag::enrefc)),
        field_item("Reflected Beam Field:                    7", propag::errecc, "eRrecC_"),
        value_item("Transmitted Beam Power (W):              8", "Transmitted Beam Power (W)", power_of(propag::entrc)),
        field_item("Transmitted Beam Field:                  9", propag::entrc, "eXtrC_"),
        value_item("FP Round Trip Losses (ppm):             10", "Round Trip Losses (ppm)", roundtrip_loss_ppm),
    };
    t.wrong_answer = "Wrong choice->exit";
    t.lock_lines = {"->System locking ?",
                    "->Recycling 'lock' and Arm 'lock':     1",
                    "->Recycling 'lock' and Arm 'unlock':   2",
                    "->Recycling 'unlock' and Arm 'lock':   3",
                    "->Recycling 'unlock' and Arm 'unlock': 4"};
    t.lock_choices = static_cast<int>(kLockFlags.size());
    return t;
}

}  // namespace

int kind_dc()
{
    rec_detuning = 0;
    xarm_detuning = 0;
    phacc = 0;
    for (int k : {1, 6, 7, 3}) propag::allocprop(k);
    recycling_beam();
    arm_kernel();
    recycling_kernels();

    const FirstRun fr = first_run("Simulation of the Fabry-Perot (X Arm) + Recycling system in progress...",
                                  [&] { run_cavrec("lock", "lock"); });
    // The model tunes kernels 1 and 6 only; 7 and 3 stay as built.
    propag::keepkernel(1);
    propag::keepkernel(6);
    release_dc_results();

    KindOps ops;
    ops.zero_detunings = [] {
        rec_detuning = 0;
        xarm_detuning = 0;
    };
    ops.rebuild_beam = recycling_beam;
    // Each cavity is locked again from freshly built kernels, or runs free on
    // the kernels of the locked first run. Kernels 7 and 3 are only read by
    // the model, so a free recycling cavity keeps them as they are.
    ops.kernels = [](const Settings& st) {
        const LockFlags& f = flags(st);
        if (textio::same(f.arm, "lock")) arm_kernel();
        else propag::restorekernel(1);
        if (textio::same(f.rec, "lock")) recycling_kernels();
        else propag::restorekernel(6);
    };
    ops.apply_detunings = [] {
        propag::correct_prop(1, xarm_detuning);
        propag::correct_prop(6, rec_detuning);
    };
    ops.run_model = [](const Settings& st) { run_cavrec(flags(st).arm, flags(st).rec); };
    ops.release_results = release_dc_results;
    ops.release_kernels = [] {
        propag::releaseprop(1);
        hilbert::release(propag::kerncopy[1]);
        propag::releaseprop(6);
        propag::releaseprop(7);
        propag::releaseprop(3);
        hilbert::release(propag::kerncopy[6]);
    };
    return variation(dc_tables(), ops, fr);
}

}  // namespace sulvo
