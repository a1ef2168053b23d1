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
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "toolkit/init.hpp"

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

// The paths of the central interferometer in their build order, with the
// distance of each in the equivalent straight telescope.
struct KernelPath {
    int slot;
    double (*distance)();
};
const std::array<KernelPath, 8> kPaths = {{
    {6, [] { return init::pr1pr2 / (mirrors::alphar * mirrors::alphar * mirrors::betar); }},  // PR1 -> PR2
    {7, [] { return init::pr2pr3 / mirrors::alphar; }},                                        // PR2 -> PR3
    {3, [] { return init::pr3bs; }},                                                           // PR3 -> BS
    {8, [] { return init::sr1sr2 / (mirrors::alphas * mirrors::alphas * mirrors::betas); }},  // SR1 -> SR2
    {9, [] { return init::sr2sr3 / mirrors::alphas; }},                                        // SR2 -> SR3
    {10, [] { return init::sr3bs; }},                                                          // SR3 -> BS
    {4, [] { return init::bsni; }},                                                            // BS -> ITMx
    {5, [] { return init::bswi; }},                                                            // BS -> ITMy
}};
// The kernels that the locked model turns (5 and 6) or that carry a detuning
// (4, 5, 6, 8): kept after the first run, restored at an "unlock" point. The
// other four are only read by the model and never change after the start.
constexpr std::array<int, 4> kCopied = {6, 8, 4, 5};

}  // namespace

KindTables citf_tables(const field& erec, const field& edf)
{
    namespace mr = mirrors;
    KindTables t;
    t.inputs = beam_inputs(45);
    t.inputs.insert(t.inputs.end(), {
        plain_var("Power Recycling detuning PRM1-PRM2 (rad):   8", "PRM1-PRM2 detuning (rad)", prc_detuning),
        plain_var("BS-ITMx detuning (rad):                     9", "BS-ITMx detuning (rad)", bsx_detuning),
        plain_var("BS-ITMy detuning (rad):                    10", "BS-ITMy detuning (rad)", bsy_detuning),
        plain_var("Signal Recycling detuning SRM1-SRM2 (rad): 11", "SRM1-SRM2 detuning (rad)", src_detuning),
    });
    t.mirrors = {
        eight_item_mirror("PRM1", 1, {&mr::pr1, &mr::tr1, &mr::raycprm1, &mr::tetr1, &mr::phir1, &mr::txr1,
                                     &mr::tyr1, &mr::rmprm1}),
        eight_item_mirror("PRM2", 2, {&mr::pr2, &mr::tr2, &mr::raycprm2, &mr::tetr2, &mr::phir2, &mr::txr2,
                                     &mr::tyr2, &mr::rmprm2}),
        eight_item_mirror("PRM3", 3, {&mr::pr3, &mr::tr3, &mr::raycprm3, &mr::tetr3, &mr::phir3, &mr::txr3,
                                     &mr::tyr3, &mr::rmprm3}),
        // The splitter's HR reflection is a power fraction held as its
        // amplitude, like a transmission; with the HR loss it adds up to at most 1.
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
        eight_item_mirror("SRM1", 7, {&mr::pd1, &mr::td1, &mr::raycsrm1, &mr::tetd1, &mr::phid1, &mr::txd1,
                                     &mr::tyd1, &mr::rmsrm1}),
        eight_item_mirror("SRM2", 8, {&mr::pd2, &mr::td2, &mr::raycsrm2, &mr::tetd2, &mr::phid2, &mr::txd2,
                                     &mr::tyd2, &mr::rmsrm2}),
        eight_item_mirror("SRM3", 9, {&mr::pd3, &mr::td3, &mr::raycsrm3, &mr::tetd3, &mr::phid3, &mr::txd3,
                                     &mr::tyd3, &mr::rmsrm3}),
    };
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
    for (const KernelPath& p : kPaths) build_kernel(p.slot, p.distance());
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
    for (const KernelPath& p : kPaths) propag::allocprop(p.slot);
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
