// Kind "CITF": the central interferometer without arm cavities: the folded
// power-recycling cavity PR1, PR2, PR3, the beam splitter, the two arm input
// mirrors reflecting from their substrate side and the folded
// signal-recycling cavity SR3, SR2, SR1 behind the dark port, with its
// variation tables. Both folded cavities are computed as equivalent straight
// telescopes: their PR1-PR2 and PR2-PR3 (SR1-SR2, SR2-SR3) distances are
// scaled by the beam-size ratios alphar, betar (alphas, betas) of the mirror
// build, and the input beam in front of PR1 by alphar, betar.
#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "driver/dialogue.hpp"
#include "driver/kinds.hpp"
#include "driver/timefmt.hpp"
#include "interferometers/citf.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "beams/init.hpp"

namespace sulvo {

namespace {

// Detunings of a variation point (rad), each added to its kernel: the
// power-recycling cavity on kernel 6 (PR1 to PR2), the two Michelson arms on
// kernels 4 (BS to ITMx) and 5 (BS to ITMy), the signal-recycling cavity on
// kernel 8 (SR1 to SR2).
double prc_detuning = 0;
double bsx_detuning = 0;
double bsy_detuning = 0;
double src_detuning = 0;
// The model's third argument; it sets it to 0 and nothing reads it.
double xcitf = 0;

// The paths of the central interferometer in their build order (each kernel
// over propag::kernel_distance: the folded cavities as straight telescopes):
// PR1-PR2, PR2-PR3, PR3-BS, SR1-SR2, SR2-SR3, SR3-BS, BS-ITMx, BS-ITMy.
constexpr std::array<int, 8> kPaths = {6, 7, 3, 8, 9, 10, 4, 5};
// The kernels that the locked model turns (4 and 5 the Michelson difference,
// 6 the recycling cavity) or that carry a detuning (4, 5, 6, 8): kept after
// the first run, restored at an "unlock" point. The other four are only read
// by the model and never change after the start.
constexpr std::array<int, 4> kCopied = {6, 8, 4, 5};

}  // namespace

KindTables citf_tables(const field& erec, const field& edf)
{
    KindTables t;
    t.inputs = beam_inputs(45);
    t.inputs.insert(t.inputs.end(), {
        plain_var("Power Recycling detuning PRM1-PRM2 (rad):   8", "PRM1-PRM2 detuning (rad)", prc_detuning),
        plain_var("BS-ITMx detuning (rad):                     9", "BS-ITMx detuning (rad)", bsx_detuning),
        plain_var("BS-ITMy detuning (rad):                    10", "BS-ITMy detuning (rad)", bsy_detuning),
        plain_var("Signal Recycling detuning SRM1-SRM2 (rad): 11", "SRM1-SRM2 detuning (rad)", src_detuning),
    });
    t.mirrors = mirror_menus({"PRM1", "PRM2", "PRM3", "BS", "ITMx", "ITMy", "SRM1", "SRM2", "SRM3"}, 31);
    // The results list names the results in words of its own; the plot menu
    // numbers them.
    t.results = {"Recycling Cavity Power", "Recycling Cavity Coupling with TEM00", "Recycling Cavity Field",
                 "Dark Fringe Power", "Dark Fringe Field"};
    t.plots = {
        value_item("Recycling Cavity Power (W):              1", "Recycling Cavity Power (W)",
              [&erec] { return hilbert::power(erec); }),
        value_item("Recycling Cavity and TEM00 Matching (%): 2", "Recy.Cav.&TEM00 Match. (%)",
              [&erec] { return recycling_matching(erec); }),
        field_item("Recycling Cavity Field:                  3", erec, "erecC_"),
        value_item("Dark Fringe Power (W):                   4", "Dark Fringe Power (W)",
              [&edf] { return hilbert::power(edf); }),
        field_item("Dark Fringe Field:                       5", edf, "edfC_"),
    };
    return t;
}

void citf_kernels()
{
    for (int k : kPaths) build_kernel(k, propag::kernel_distance(k));
}

void citf_point_kernels(int lockmode)
{
    if (lockmode == 1) {
        citf_kernels();
    } else {
        for (int k : kCopied) propag::restorekernel(k);
    }
}

int kind_citf()
{
    prc_detuning = 0;
    bsx_detuning = 0;
    bsy_detuning = 0;
    src_detuning = 0;
    xcitf = 0;
    for (int k : kPaths) propag::allocprop(k);
    // The recycled and dark-port fields belong to the branch: the model
    // overwrites them at every run and they live until the last point.
    field erec = hilbert::newfield();
    field edf = hilbert::newfield();
    recycling_beam();
    citf_kernels();

    const FirstRun fr = first_run("Simulation of the Central Interferometer in progress...",
                                  [&] { propag::citf(init::e0, "lock", xcitf, erec, edf); });
    for (int k : kCopied) propag::keepkernel(k);

    KindOps ops;
    ops.zero_detunings = [] {
        prc_detuning = 0;
        bsx_detuning = 0;
        bsy_detuning = 0;
        src_detuning = 0;
    };
    ops.rebuild_beam = recycling_beam;
    ops.kernels = [](const Settings& st) { citf_point_kernels(st.lockmode); };
    ops.apply_detunings = [] {
        propag::correct_prop(6, prc_detuning);
        propag::correct_prop(4, bsx_detuning);
        propag::correct_prop(5, bsy_detuning);
        propag::correct_prop(8, src_detuning);
    };
    ops.run_model = [&erec, &edf](const Settings& st) {
        propag::citf(init::e0, st.lockmode == 1 ? "lock" : "unlock", xcitf, erec, edf);
    };
    ops.release_results = [] {};  // the next point reuses the two fields
    ops.release_kernels = [&erec, &edf] {
        propag::releaseprop(6);
        propag::releaseprop(7);
        propag::releaseprop(3);
        hilbert::release(propag::kerncopy[6]);
        propag::releaseprop(4);
        hilbert::release(propag::kerncopy[4]);
        propag::releaseprop(5);
        hilbert::release(propag::kerncopy[5]);
        hilbert::release(propag::kerncopy[8]);
        propag::releaseprop(8);
        propag::releaseprop(9);
        propag::releaseprop(10);
        hilbert::release(erec);
        hilbert::release(edf);
    };
    return variation(citf_tables(erec, edf), ops, fr);
}

}  // namespace sulvo
