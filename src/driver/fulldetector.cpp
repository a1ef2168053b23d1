/*
 * Runs the kernel slots of the full detector through their life and adds the steps that every
 * full-detector point shares. A kind first allocates and builds the ten kernels in build_order,
 * runs the locked model, keeps the turned kernels and releases the carrier's results (kind_asb
 * shows this order). Each point then rebuilds or restores the kernels, adds the Detunings phases,
 * runs the model and releases its result fields. point_ops packs these steps into a KindOps, with
 * release_kernels as the final step.
 */
#include "driver/fulldetector.hpp"

#include "propagation/results.hpp"

#include <limits>
#include <string>
#include <vector>

#include "driver/kinds.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "files/textio.hpp"

namespace sulvo::fulldetector {

namespace {

// What path k joins (the full detector has kernels 1..10 only).
std::string path_name(int k)
{
    // Only the warning branch of roundtrip_loss_ppm asks for a name, so a kernel outside 1..10 is
    // caught there and exits rather than asking propag for a name it does not have.
    if (k < 1 || k > 10) textio::fatal(" The full detector has no kernel " + std::to_string(k) + " -> Exit");
    return propag::path_name(k);
}

}  // namespace

void allocate_kernels()
{
    for (int k : build_order) propag::allocprop(k);
}

void build_kernels()
{
    for (int k : build_order) build_kernel(k, propag::kernel_distance(k));
}

void keep_kernels(std::span<const int> which)
{
    for (int k : which) propag::keepkernel(k);
}

void restore_kernels(std::span<const int> which)
{
    for (int k : which) propag::restorekernel(k);
}

void release_kernels()
{
    for (int k : build_order) propag::releaseprop(k);
    propag::releasekerncopy();
}

void Detunings::apply() const
{
    // turned and phase both hold six entries, so j pairs each phase with its kernel. For example,
    // phase[2] (prc) goes to kernel 6 and phase[5] (src) goes to kernel 8.
    for (std::size_t j = 0; j < turned.size(); ++j) propag::correct_prop(turned[j], phase[j]);
}

std::vector<VarItem> Detunings::inputs(int first, int width, const char* xlabel, const char* ylabel)
{
    // The menu items are numbered from first. kind_asb passes first = 9, so the six lines carry
    // items 9 to 14, each padded to width 46.
    const auto line = [&](const char* text, int k) { return menu_line(text, first + k, width); };
    return {
        plain_var(line("X Arm detuning (rad):", 0), xlabel, xarm()),
        plain_var(line("Y Arm detuning (rad):", 1), ylabel, yarm()),
        plain_var(line("Power Recycling detuning PRM1-PRM2 (rad):", 2), "PRM1-PRM2 detuning (rad)", prc()),
        plain_var(line("BS-ITMx detuning (rad):", 3), "BS-ITMx detuning (rad)", bs_itmx()),
        plain_var(line("BS-ITMy detuning (rad):", 4), "BS-ITMy detuning (rad)", bs_itmy()),
        plain_var(line("Signal Recycling detuning SRM1-SRM2 (rad):", 5), "SRM1-SRM2 detuning (rad)", src()),
    };
}

double roundtrip_loss_ppm(int k, const field& e, const mirrors::mirtype& in, const mirrors::mirtype& end,
                          double rin, double rend)
{
    const double pe = hilbert::power(e);
    // The denominator below is pe·rin²·rend², which is 0 if any of the three factors is 0. The
    // checks test each factor in that order, so the warning names the first cause found.
    const char* cause = nullptr;
    if (pe == 0) cause = "the arm field carries no power";
    else if (rin == 0) cause = "the input mirror reflects nothing";
    else if (rend == 0) cause = "the end mirror reflects nothing";
    if (cause) {
        textio::say((textio::Rec() << "warning: round-trip loss of the " + path_name(k) +
                                          ", undefined: " + cause + " (value NaN)")
                        .str());
        return std::numeric_limits<double>::quiet_NaN();
    }
    using hilbert::hflip;
    // The field goes out over kernel k, takes the end mirror's coated-face map, and is flipped for
    // the reflection. It then comes back over the same kernel, takes the input mirror's map, and
    // is flipped again.
    field a = propag::diffract(k, e);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = end.rmapa[i] * a[i];
    field b = propag::diffract(k, hflip(a));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = in.rmapc[i] * b[i];
    const field rt = hflip(b);
    const double den = pe * (rin * rin) * (rend * rend);
    static const double micro = static_cast<double>(1e-6f);
    // For example, if power(rt)/den = 0.9999, then (1 − 0.9999)/micro gives about 100 ppm. A ratio
    // above 1 gives a negative loss.
    return (1 - hilbert::power(rt) / den) / micro;
}

void release_results(int ncomp)
{
    using namespace propag::resloc;
    // For each of the first ncomp components, the thirteen locations are released in the listed
    // order. kind_asb passes 1, so only the carrier's fields are released.
    for (int comp = 0; comp < ncomp; ++comp)
        for (int loc : {df, ref, tr1, tr2, nref, wref, rec, srec, rrec, n, w, ntr, wtr})
            propag::releaseres(propag::resfields[static_cast<std::size_t>(loc)][static_cast<std::size_t>(comp)]);
}

KindOps point_ops(Detunings& d, std::function<void()> beam, std::function<void(const char*)> model, int ncomp)
{
    KindOps ops;
    // This captures d by reference, so the Detunings must outlive the returned ops.
    ops.zero_detunings = [&d] { d.zero(); };
    ops.rebuild_beam = std::move(beam);
    ops.kernels = [](const Settings& st) {
        // Only lockmode 1 rebuilds all ten kernels. Any other value restores only the turned six
        // from the copy that keep_kernels made.
        if (st.lockmode == 1) build_kernels();
        else restore_kernels();
    };
    ops.apply_detunings = [&d] { d.apply(); };
    // The model gets "lock" only when lockmode is 1 and "unlock" otherwise, matching the kernel
    // step above.
    ops.run_model = [model = std::move(model)](const Settings& st) { model(st.lockmode == 1 ? "lock" : "unlock"); };
    ops.release_results = [ncomp] { release_results(ncomp); };
    ops.release_kernels = release_kernels;
    return ops;
}

}  // namespace sulvo::fulldetector
