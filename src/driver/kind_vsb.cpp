// Kind "Main&VSB": the whole detector (both arms, beam splitter, folded power-
// and signal-recycling cavities) with the carrier and up to three pairs of
// video (phase-modulation) sidebands, with its variation tables. The kernels,
// their copy and the detunings are those of the full-detector kernel table;
// the variable menus are those of the kind "Main" with the two modulation
// frequencies added. The results come in groups (carrier, first pair, second
// pair): a pair's group is offered only when its modulation frequency is not
// 0, since the model computes no sideband of a pair at frequency 0.
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "driver/dialogue.hpp"
#include "driver/fulldetector.hpp"
#include "driver/kinds.hpp"
#include "driver/timefmt.hpp"
#include "interferometers/pemlotot.hpp"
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

void run_model(const char* mode) { propag::pemlotot(init::e0, mode); }

// Matching (%) of a recycled field with the input beam through PR1. A field
// without power (a pair whose frequency a point has set to 0 is not computed
// and its fields stay 0) has no matching: a warning names the component and
// the value is NaN, with no division.
double matching(const field& erec, const char* component)
{
    if (!(hilbert::power(erec) > 0)) {
        line(std::string("warning: matching of the ") + component +
             " recycled field with the input beam, undefined: the field carries no power (value NaN)");
        return std::numeric_limits<double>::quiet_NaN();
    }
    return recycling_matching(erec);
}

// The five items of one sideband of a pair: recycled power, matching,
// recycled field, dark-port power and field. `lines` are the five menu lines,
// `name` the component's name in the labels ("LSB", "USB2"), `match` the
// label of its matching item.
void sideband_items(std::vector<PlotItem>& v, const std::array<const char*, 5>& lines, const std::string& name,
                    const char* match, const field& erec, const field& edf, const char* erec_prefix,
                    const char* edf_prefix, bool offered)
{
    const std::string component = name;
    const std::size_t first = v.size();
    v.push_back(value_item(lines[0], name + " Recy. Cavity Power (W)", power_of(erec)));
    v.push_back(value_item(lines[1], match, [&erec, component] { return matching(erec, component.c_str()); }));
    v.push_back(field_item(lines[2], erec, erec_prefix));
    v.push_back(value_item(lines[3], name + " Dark Fringe Power (W)", power_of(edf)));
    v.push_back(field_item(lines[4], edf, edf_prefix));
    for (std::size_t k = first; k < v.size(); ++k) v[k].offered = offered;
}

const std::vector<std::string> kPairResults = {
    "Recycling Cavity Power (W)", "Recycling Cavity and TEM00 Matching (%)", "Recycling Cavity Field",
    "Dark Fringe Power (W)", "Dark Fringe Field"};

// The results list of one pair: its heading and both sidebands' five lines.
void pair_results(std::vector<std::string>& v, const std::string& heading, const std::string& lower,
                  const std::string& upper)
{
    v.push_back(heading);
    for (const std::string* name : {&lower, &upper})
        for (const std::string& r : kPairResults) v.push_back(*name + " " + r);
}

}  // namespace

KindTables vsb_tables()
{
    namespace mr = mirrors;
    namespace pr = propag;
    KindTables t;
    const KindTables main = main_tables();

    // Input variables: the seven beam variables of "Main", the first two
    // modulation frequencies (the third is not offered), the six detunings.
    t.inputs.assign(main.inputs.begin(), main.inputs.begin() + 7);
    t.inputs.push_back(plain_var("fm1 (Hz):                                   8", "fm1 (Hz)", init::fm));
    t.inputs.push_back(plain_var("fm2 (Hz):                                   9", "fm2 (Hz)", init::fm2));
    const std::vector<VarItem> detunings = detuning.inputs(10, 45, "X Arm detuning (rad)", "Y Arm detuning (rad)");
    t.inputs.insert(t.inputs.end(), detunings.begin(), detunings.end());

    // Mirror menus: those of "Main", with this kind's texts: the PRM1 offsets
    // without their unit, the end mirrors' "mirror variable" titles, and SRM3's
    // tilt line at the common width.
    t.mirrors = main.mirrors;
    t.mirrors[0].items[5].menu_line = "Mirror offset in x:        6";
    t.mirrors[0].items[6].menu_line = "Mirror offset in y:        7";
    t.mirrors[6].title = "->Choice of the ETMx mirror variable:";
    t.mirrors[7].title = "->Choice of the ETMy mirror variable:";
    t.mirrors[10].items[3].menu_line = "Tilt angle (rad):          4";

    // The groups shown follow the frequencies as they stand now; a NaN
    // frequency is not 0 and shows its group.
    const bool pair1 = init::fm != 0.0;
    const bool pair2 = init::fm2 != 0.0;

    t.results = {"---CARRIER---"};
    t.results.insert(t.results.end(), main.results.begin(), main.results.end());
    if (pair1) {
        t.results.push_back("");
        pair_results(t.results, "---LSB & USB---", "LSB", "USB");
        t.results.push_back("");
    }
    if (pair2) {
        t.results.push_back("");
        pair_results(t.results, "---LSB2 & USB2---", "LSB2", "USB2");
    }

    t.plots = {
        value_item("CAR Recycling Cavity Power (W):              1", "CAR Recy. Cavity Power (W)",
                   power_of(pr::erecc)),
        value_item("CAR Recycling Cavity and TEM00 Matching (%): 2", "CAR Recy&TEM00 Match. (%)",
                   [] { return matching(pr::erecc, "carrier"); }),
        field_item("CAR Recycling Cavity Field:                  3", pr::erecc, "erecC_"),
        value_item("CAR X Arm Cavity Power (W):                  4", "CAR X Arm Cavity Power (W)", power_of(pr::enc)),
        field_item("CAR X Arm Cavity Field:                      5", pr::enc, "eXC_"),
        value_item("CAR X Cavity Round Trip Losses (ppm):        6", "CAR X Arm RTL (ppm)",
                   [] { return fd::roundtrip_loss_ppm(1, pr::enc, mr::m11, mr::m12, mr::r11c, mr::r12); }),
        value_item("CAR Y Arm Cavity Power (W):                  7", "CAR Y Arm Cavity Power (W)", power_of(pr::ewc)),
        field_item("CAR Y Arm Cavity Field:                      8", pr::ewc, "eYC_"),
        value_item("CAR Y Cavity Round Trip Losses (ppm):        9", "CAR Y Arm RTL (ppm)",
                   [] { return fd::roundtrip_loss_ppm(2, pr::ewc, mr::m21, mr::m22, mr::r21c, mr::r22); }),
        value_item("CAR Dark Fringe Power (W):                  10",
                   pair1 || pair2 ? "CAR Dark Fringe Power (W)" : "Dark Fringe Power (W)", power_of(pr::edfc)),
        field_item("CAR Dark Fringe Field:                      11", pr::edfc, "edfC_"),
    };
    sideband_items(t.plots,
                   {"LSB Recycling Cavity Power (W):              12", "LSB Recycling Cavity and TEM00 Matching (%): 13",
                    "LSB Recycling Cavity Field:                  14", "LSB Dark Fringe Power (W):                   15",
                    "LSB Dark Fringe Field:                       16"},
                   "LSB", "LSB Recy&TEM00 Match. (%)", pr::ereclsb, pr::edflsb, "erecLSB_", "edfLSB_", pair1);
    sideband_items(t.plots,
                   {"USB Recycling Cavity Power (W):              17", "USB Recycling Cavity and TEM00 Matching (%): 18",
                    "USB Recycling Cavity Field:                  19", "USB Dark Fringe Power (W):                   20",
                    "USB Dark Fringe Field:                       21"},
                   "USB", "USB Recy&TEM00 Match. (%)", pr::erecusb, pr::edfusb, "erecUSB_", "edfUSB_", pair1);
    // The second pair's matching labels have no blank before "(%)", and its
    // upper recycled field's files are named "erecUS2B_".
    sideband_items(t.plots,
                   {"LSB2 Recycling Cavity Power (W):              22",
                    "LSB2 Recycling Cavity and TEM00 Matching (%): 23",
                    "LSB2 Recycling Cavity Field:                  24",
                    "LSB2 Dark Fringe Power (W):                   25",
                    "LSB2 Dark Fringe Field:                       26"},
                   "LSB2", "LSB2 Recy&TEM00 Match.(%)", pr::ereclsb2, pr::edflsb2, "erecLSB2_", "edfLSB2_", pair2);
    sideband_items(t.plots,
                   {"USB2 Recycling Cavity Power (W):              27",
                    "USB2 Recycling Cavity and TEM00 Matching (%): 28",
                    "USB2 Recycling Cavity Field:                  29",
                    "USB2 Dark Fringe Power (W):                   30",
                    "USB2 Dark Fringe Field:                       31"},
                   "USB2", "USB2 Recy&TEM00 Match.(%)", pr::erecusb2, pr::edfusb2, "erecUS2B_", "edfUSB2_", pair2);

    // The plot menu in its groups.
    t.plot_lines = {"---CARRIER---"};
    for (std::size_t k = 0; k < 11; ++k) t.plot_lines.push_back(t.plots[k].menu_line);
    const std::pair<bool, const char*> groups[] = {{pair1, "---LSB & USB---"}, {pair2, "---LSB2 & USB2---"}};
    for (std::size_t g = 0; g < 2; ++g) {
        if (!groups[g].first) continue;
        t.plot_lines.push_back("");
        t.plot_lines.push_back(groups[g].second);
        for (std::size_t k = 11 + 10 * g; k < 21 + 10 * g; ++k) t.plot_lines.push_back(t.plots[k].menu_line);
    }
    return t;
}

int kind_vsb()
{
    detuning.zero();
    fd::allocate_kernels();
    recycling_beam();
    fd::build_kernels();

    const FirstRun fr = first_run("Simulation of PEMLO with Video SideBands in progress...",
                                  [&] { run_model("lock"); });
    // The model returns the kernels as its locked carrier left them: the
    // locked arms, dark fringe and recycling cavity (1, 2, 5, 6), and 4 and 8,
    // which a variation point may detune.
    fd::keep_kernels();
    fd::release_results(7);

    const KindOps ops = fd::point_ops(detuning, recycling_beam, run_model, 7);
    return variation(vsb_tables(), ops, fr);
}

}  // namespace sulvo
