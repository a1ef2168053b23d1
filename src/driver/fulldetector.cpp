#include "driver/fulldetector.hpp"

#include "propagation/results.hpp"

#include <limits>
#include <string>
#include <vector>

#include "driver/kinds.hpp"
#include "propagation/propag.hpp"
#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

namespace sulvo::fulldetector {

namespace {

// Folded cavities as straight telescopes: the first fold distance is seen
// through both beam-size ratios (alpha^2 beta), the second through alpha.
double pr1pr2() { return init::pr1pr2 / (mirrors::alphar * mirrors::alphar * mirrors::betar); }
double pr2pr3() { return init::pr2pr3 / mirrors::alphar; }
double sr1sr2() { return init::sr1sr2 / (mirrors::alphas * mirrors::alphas * mirrors::betas); }
double sr2sr3() { return init::sr2sr3 / mirrors::alphas; }

const std::array<Path, 10> kPaths = {{
    {1, "X (north) arm, ITMx to ETMx", [] { return init::brasn; }},
    {2, "Y (west) arm, ITMy to ETMy", [] { return init::brasw; }},
    {6, "PR1 to PR2", pr1pr2},
    {7, "PR2 to PR3", pr2pr3},
    {3, "PR3 to beam splitter", [] { return init::pr3bs; }},
    {4, "beam splitter to ITMx", [] { return init::bsni; }},
    {5, "beam splitter to ITMy", [] { return init::bswi; }},
    {8, "SR1 to SR2", sr1sr2},
    {9, "SR2 to SR3", sr2sr3},
    {10, "SR3 to beam splitter", [] { return init::sr3bs; }},
}};

const Path& path(int k)
{
    for (const Path& p : kPaths)
        if (p.kernel == k) return p;
    textio::fatal(" The full detector has no kernel " + std::to_string(k) + " -> Exit");
}

}  // namespace

const std::array<Path, 10>& paths() { return kPaths; }

double distance(int k) { return path(k).distance(); }

void allocate_kernels()
{
    for (const Path& p : kPaths) propag::allocprop(p.kernel);
}

void build_kernels()
{
    for (const Path& p : kPaths) build_kernel(p.kernel, p.distance());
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
    for (const Path& p : kPaths) propag::releaseprop(p.kernel);
    propag::releasekerncopy();
}

void Detunings::apply() const
{
    for (std::size_t j = 0; j < turned.size(); ++j) propag::correct_prop(turned[j], phase[j]);
}

std::vector<VarItem> Detunings::inputs(int first, int width, const char* xlabel, const char* ylabel)
{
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
    const char* cause = nullptr;
    if (pe == 0) cause = "the arm field carries no power";
    else if (rin == 0) cause = "the input mirror reflects nothing";
    else if (rend == 0) cause = "the end mirror reflects nothing";
    if (cause) {
        textio::say((textio::Rec() << "warning: round-trip loss of the " + std::string(path(k).name) +
                                          ", undefined: " + cause + " (value NaN)")
                        .str());
        return std::numeric_limits<double>::quiet_NaN();
    }
    using hilbert::hflip;
    field a = propag::diffract(k, e);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = end.rmapa[i] * a[i];
    field b = propag::diffract(k, hflip(a));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = in.rmapc[i] * b[i];
    const field rt = hflip(b);
    const double den = pe * (rin * rin) * (rend * rend);
    static const double micro = static_cast<double>(1e-6f);
    return (1 - hilbert::power(rt) / den) / micro;
}

void release_results(int ncomp)
{
    using namespace propag::resloc;
    for (int comp = 0; comp < ncomp; ++comp)
        for (int loc : {df, ref, tr1, tr2, nref, wref, rec, srec, rrec, n, w, ntr, wtr})
            propag::releaseres(propag::resfields[static_cast<std::size_t>(loc)][static_cast<std::size_t>(comp)]);
}

KindOps point_ops(Detunings& d, std::function<void()> beam, std::function<void(const char*)> model, int ncomp)
{
    KindOps ops;
    ops.zero_detunings = [&d] { d.zero(); };
    ops.rebuild_beam = std::move(beam);
    ops.kernels = [](const Settings& st) {
        if (st.lockmode == 1) build_kernels();
        else restore_kernels();
    };
    ops.apply_detunings = [&d] { d.apply(); };
    ops.run_model = [model = std::move(model)](const Settings& st) { model(st.lockmode == 1 ? "lock" : "unlock"); };
    ops.release_results = [ncomp] { release_results(ncomp); };
    ops.release_kernels = release_kernels;
    return ops;
}

}  // namespace sulvo::fulldetector
