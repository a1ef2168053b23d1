// Kind "Main&ASB": the whole detector (both arms, beam splitter, folded power-
// and signal-recycling cavities) with the carrier and the two audio sidebands
// that a differential arm-length signal at the frequency nug produces, with
// its variation tables. The kernels, their copy and the detunings are those of
// the full-detector kernel table; the variable menus are those of the kind
// "Main" with the signal frequency added, and the results those of "Main"
// with the two shot-noise strains (before and after the output mode cleaner).
#include <string>

#include "driver/dialogue.hpp"
#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "sidebands/pemlop_as.hpp"
#include "beams/init.hpp"

namespace sulvo {

namespace {

namespace fd = fulldetector;

// Detunings of a variation point (rad): X arm, Y arm, PR1-PR2, BS-ITMx,
// BS-ITMy, SR1-SR2, each added to its kernel.
fd::Detunings detuning;

// Shot-noise strains (Hz^-1/2) of the last model run, before and after the
// output mode cleaner; 1 when the signal frequency is 0.
double strain_before = 1.0, strain_after = 1.0;

void run_model(const char* mode) { operators::pemlop_as(init::e0, mode, strain_before, strain_after); }

}  // namespace

KindTables asb_tables()
{
    KindTables t;
    const KindTables main = main_tables();

    // Input variables: the seven beam variables, the signal frequency, the six
    // detunings (the arms named X and Y).
    t.inputs = beam_inputs(46);
    // The signal frequency stays within what its kernels resolve over the
    // detector's paths, as the run parameter read requires.
    t.inputs.push_back(plain_var("GW frequency (Hz):                           8", "GW Frequency (Hz)", init::nug, [] {
        const double lim = init::max_signal_frequency();
        return validate::Domain{-lim, lim, false, false, false};
    }));
    const std::vector<VarItem> detunings = detuning.inputs(9, 46, "X Arm detuning (rad)", "Y Arm detuning (rad)");
    t.inputs.insert(t.inputs.end(), detunings.begin(), detunings.end());

    // Mirror menus: those of "Main", with the end mirrors' "mirror variable"
    // titles and SRM3's tilt line at the common width.
    t.mirrors = main.mirrors;
    t.mirrors[6].title = "->Choice of the ETMx mirror variable:";
    t.mirrors[7].title = "->Choice of the ETMy mirror variable:";
    t.mirrors[10].items[3].menu_line = "Tilt angle (rad):          4";

    t.results = main.results;
    t.results.push_back("Shot Noise Strain (before OMC)");
    t.results.push_back("Shot Noise Strain (after OMC)");

    // The plot items of "Main" (every label its own in every slot) and the
    // two strains.
    t.plots = main.plots;
    t.plots.push_back(value_item("Shot Noise Strain before OMC (Hz^-1/2): 12", "Strain before OMC (Hz^-1/2)",
                                 [] { return strain_before; }));
    t.plots.push_back(value_item("Shot Noise Strain after OMC (Hz^-1/2):  13", "Strain after OMC (Hz^-1/2)",
                                 [] { return strain_after; }));
    // As first shown, the plot menu carries a unit in its title and none in
    // its first item.
    t.first_plot_title = "->Choice of the plot (W):";
    t.first_plot_lines = {{1, "Recycling Cavity Power:                  1"}};
    return t;
}

int kind_asb()
{
    detuning.zero();
    fd::allocate_kernels();
    recycling_beam();
    fd::build_kernels();

    const FirstRun fr =
        first_run("Simulation of PEMLO with Audio Sidebands in progress...", [&] { run_model("lock"); });
    // The locks turn kernels 1, 2, 5 and 6 (the arms carrying the DC offset
    // that makes the carrier the local oscillator at the dark port); 4 and 8
    // are kept too, since a variation point may detune them.
    fd::keep_kernels();
    fd::release_results(1);

    const KindOps ops = fd::point_ops(detuning, recycling_beam, run_model, 1);
    return variation(asb_tables(), ops, fr);
}

}  // namespace sulvo
