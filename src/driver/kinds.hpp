// The branches of the kinds of simulation and what they share.
#pragma once

#include <string>

#include "beams/field.hpp"

namespace sulvo {

// Kernel of slot k for a distance d with the driver's constant phase
// atan(lambda d / (pi w0^2)) - pi/2 (w0 of the run parameters).
void build_kernel(int k, double d);

// The input beam of the first run and of the variation points: sqrt(p0) times
// the unit-power mode of the run parameters, tilted in place when tete0 != 0.
void build_beam(double w0, double posit);

// Ends the run (fatal) when the north arm cavity is not stable (g1 g2
// outside [0, 1]), naming its g-factors and records.
void check_arm_cavity();

// Ends the run (fatal) when the recycling telescope has no usable beam-size
// ratios alphar, betar: an unstable north arm (its g-factors and records
// named), or the telescope itself.
void check_recycling_telescope();

// The input beam of the recycled kinds, in front of PR1 in the coordinates of
// the equivalent straight telescope of the folded recycling cavity: waist over
// alphar betar, waist position over (alphar betar)^2; tilted when tete0 != 0.
void recycling_beam();

// Branch "FP": the X-arm Fabry-Perot cavity. Returns the exit status.
int kind_fp();

// Branch "DC": the X arm behind the folded power-recycling cavity. Returns the
// exit status.
int kind_dc();

// Branch "CITF": the central interferometer (recycling cavities, beam
// splitter, input mirrors as reflectors, no arms). Returns the exit status.
int kind_citf();
// Kernels 6, 7, 3, 8, 9, 10, 4, 5 of the central interferometer built with the
// current run parameters and beam-size ratios.
void citf_kernels();
// Kernels of a "CITF" variation point: lock mode 1 builds all eight again;
// 2 restores 6, 8, 4 and 5 from the kernel copy and leaves 3, 7, 9 and 10.
void citf_point_kernels(int lockmode);

struct KindTables;

// The variation tables of the kind "CITF"; its field and power results are
// those of the recycled field `erec` and the dark-port field `edf`.
KindTables citf_tables(const field& erec, const field& edf);

// Branch "Main": the carrier in the whole detector. Returns the exit status.
int kind_main();
// The variation tables of the kind "Main": input and mirror menus with their
// labels and present values, the results list and the plot menu.
KindTables main_tables();

// Branch "Main&VSB": the whole detector with the carrier and up to three
// pairs of video sidebands. Returns the exit status.
int kind_vsb();
// The variation tables of the kind "Main&VSB", built for the modulation
// frequencies as they stand: a sideband pair's results are offered only when
// its frequency is not 0.
KindTables vsb_tables();

// Branch "Main&ASB": the whole detector with the carrier and the audio
// sidebands at the signal frequency, and its shot-noise strains. Returns the
// exit status.
int kind_asb();
// The variation tables of the kind "Main&ASB".
KindTables asb_tables();

// Branch "Free": the fixed scan of the differential arm detuning of the
// detector with audio sidebands, written to "SD_vs_Darm_PR_maps.out" in the
// results directory. Returns the exit status.
int kind_free();
// The file of the "Free" scan's records, in the results directory.
inline constexpr const char* free_scan_file = "SD_vs_Darm_PR_maps.out";

// The kinds of simulation, their branches and the 2-D transforms of the grid
// in one pass of their model (counted on the shipped examples, as the growth
// of the count of transforms with the number of passes): the FP arm's
// round trip, the recycled arm's, the central interferometer's and the full
// detector's carrier (or one sideband) pass, and the joint pass of the
// carrier and the two audio sidebands. The transforms of a pass set the
// default thread count of a run (cpus::threads_for_pass).
struct Kind {
    const char* name;
    int (*branch)();
    int transforms_per_pass;
};
inline constexpr Kind kKinds[] = {{"FP", kind_fp, 4},       {"DC", kind_dc, 12},        {"Main", kind_main, 30},
                                  {"CITF", kind_citf, 32}, {"Main&VSB", kind_vsb, 30}, {"Main&ASB", kind_asb, 86},
                                  {"Free", kind_free, 86}};

}  // namespace sulvo
