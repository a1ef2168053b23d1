// The kernels of the full detector, shared by every kind that runs the whole
// interferometer (both arms, beam splitter, folded power- and signal-recycling
// cavities): the ten kernels of its paths (propag::kernel_distance), the six
// detunings a variation may add to them, and the arm round-trip loss
// that these kinds report.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "driver/dialogue.hpp"
#include "mirrors/mirrors.hpp"
#include "beams/field.hpp"

namespace sulvo::fulldetector {

// The kernel slots of the ten paths (propag::kernel_distance) in the order
// they are allocated and built.
inline constexpr std::array<int, 10> build_order = {1, 2, 6, 7, 3, 4, 5, 8, 9, 10};

// The kernels a model or a detuning turns, in the order they are copied after
// a first run and detuned at a point: X arm, Y arm, PR1-PR2, BS-ITMx,
// BS-ITMy, SR1-SR2. The other four (3, 7, 9, 10) are only ever read.
inline constexpr std::array<int, 6> turned = {1, 2, 6, 4, 5, 8};

// Allocates the ten kernel slots (zero), in build order.
void allocate_kernels();
// Builds the ten kernels from the present wavelength, waist, distances and
// beam-size ratios, in build order, overwriting what the slots held.
void build_kernels();
// Copies the given kernels into the kernel copy (default: the turned six).
void keep_kernels(std::span<const int> which = turned);
// Slots back from the kernel copy (default: the turned six).
void restore_kernels(std::span<const int> which = turned);
// Releases the ten slots and the whole kernel copy.
void release_kernels();

// The six detuning phases (rad) of a variation point, one per turned kernel
// (same order as `turned`), each added to its kernel with a plus sign.
struct Detunings {
    std::array<double, 6> phase{};
    double& xarm() { return phase[0]; }
    double& yarm() { return phase[1]; }
    double& prc() { return phase[2]; }
    double& bs_itmx() { return phase[3]; }
    double& bs_itmy() { return phase[4]; }
    double& src() { return phase[5]; }
    void zero() { phase.fill(0.0); }
    // correct_prop(turned[j], phase[j]) for j = 0..5, in that order.
    void apply() const;
    // The six as input variables of a kind's dialogue, items first..first+5
    // with menu lines `width` characters long; the arms' result labels are
    // `xlabel` and `ylabel`.
    std::vector<VarItem> inputs(int first, int width, const char* xlabel, const char* ylabel);
};

// Releases the result fields of the first `ncomp` frequency components
// (carrier first, then LSB, USB, LSB2, ...), each in the order the models
// allocate them (dark port first), so that the next run can allocate them again.
void release_results(int ncomp);

// The steps of a variation point shared by the full-detector kinds: the
// detunings zeroed and applied, the input beam rebuilt by `beam`, the ten
// kernels rebuilt ("lock": the model locks them again) or the turned ones
// restored as the locked first run left them ("unlock"), the model run by
// `model` in the point's mode, the first `ncomp` components' result fields
// released, and the kernels released at the end.
KindOps point_ops(Detunings& d, std::function<void()> beam, std::function<void(const char*)> model, int ncomp);

// Round-trip loss (ppm) of the arm field `e` at the input mirror of arm k
// (kernel 1: X arm, 2: Y arm) beyond the two mirrors' power reflectivities
// rin^2, rend^2: the field goes to the end mirror, reflects on its coated
// face (rmapa), comes back and reflects on the input mirror's coated face
// (rmapc), with the kernel as the model left it; the power lost beyond rin^2
// rend^2 in parts per million. The divisor 1e-6 is taken in single precision
// (9.999999974752427e-07). When the arm field carries no power or one of the
// reflectivities is 0 the loss is undefined: a warning names the arm and the
// cause and the value is NaN (no division takes place).
double roundtrip_loss_ppm(int k, const field& e, const mirrors::mirtype& in, const mirrors::mirtype& end,
                          double rin, double rend);

}  // namespace sulvo::fulldetector
