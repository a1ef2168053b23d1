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
#include "beams/init.hpp"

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
    KindTables t;
    t.inputs = beam_inputs(33);
    t.inputs.insert(t.inputs.end(), {
        plain_var("Recycling detuning (rad):       8", "Recycling detuning (rad)", rec_detuning),
        plain_var("Long arm detuning (rad):        9", "Long arm detuning (rad)", xarm_detuning),
    });
    t.mirrors = mirror_menus({"PRM1", "PRM2", "PRM3", "ITMx", "ETMx"}, 28);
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
