/*
 * Builds, stores and checks the propagation kernels of the 51-slot table and applies them to
 * fields with four FFT passes. defprop computes a kernel from the grid and its spatial
 * frequencies, and allocprop, buildprop and setprop fill slots. built_slot guards every use by
 * checking the index, presence and grid size. diffract multiplies the forward transform by a
 * slot's kernel, correct_prop rotates a slot's phase, and keepkernel and restorekernel copy slots
 * 1..10 to and from kerncopy. TransformClock times only the outermost propagation while the clock
 * is switched on.
 */
#include "propagation/propag.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

#include "propagation/fft.hpp"
#include "propagation/paths.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/init.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

constexpr double pi = std::numbers::pi;

void check_index(int k, const char* where)
{
    // nslots is 51, so the message's range 0..50 matches the test.
    if (k < 0 || k >= nslots) {
        textio::Rec r;
        r << (std::string("error in ") + where + ": kernel index") << k << "outside 0..50";
        textio::fatal(r.str());
    }
}

// Slot k must hold a kernel of grid size.
const field& built_slot(int k, const char* where)
{
    check_index(k, where);
    const field& kern = kernels[k];
    // An empty slot and a slot built on another grid get separate messages. Both stop the run, so
    // every caller may assume a kernel that matches the current grid.
    if (kern.empty() || kern.size() != hilbert::gridsize()) {
        textio::Rec r;
        if (kern.empty())
            r << (std::string("error in ") + where + ": propagation kernel") << k
              << ("(" + propname(k) + ") used before it is built");
        else
            r << (std::string("error in ") + where + ": propagation kernel") << k
              << ("(" + propname(k) + ") was built on another grid");
        textio::fatal(r.str());
    }
    return kern;
}

void check_copy_index(int k, const char* where)
{
    // Only the ten path slots have a copy in kerncopy; its entry 0 is never used.
    if (k < 1 || k > 10) {
        textio::Rec r;
        r << (std::string("error in ") + where + ": kernel index") << k << "outside 1..10";
        textio::fatal(r.str());
    }
}

}  // namespace

std::string propname(int k)
{
    static const char* const first[11] = {"prop_mc", "prop_1",  "prop_2",  "prop_r3", "prop_4", "prop_5",
                                          "prop_r1", "prop_r2", "prop_s1", "prop_s2", "prop_s3"};
    if (k < 0 || k >= nslots) return "?";
    // Example: k = 37 gives family (37 - 11) / 10 = 2 (prop_qp) and number (37 - 11) % 10 + 1 = 7,
    // so "prop_qp7". k = 20 gives "prop_pp10".
    if (k <= 10) return first[k];
    static const char* const family[4] = {"prop_pp", "prop_pm", "prop_qp", "prop_qm"};
    return std::string(family[(k - 11) / 10]) + std::to_string((k - 11) % 10 + 1);
}

field defprop(double d, double phi)
{
    const int nx = init::ndimx, ny = init::ndimy;
    checkpow2(nx, "ndimx");
    checkpow2(ny, "ndimy");
    const double lambda = init::lambda;
    const init::SpatialFrequency freq = init::spatial_frequency();
    field kern(static_cast<std::size_t>(nx) * ny);
    for (int j = 1; j <= ny; ++j) {
        // Maps 1-based indices to signed FFT frequencies. With ny = 8, j = 1..5 give cj = 0..4 and
        // j = 6..8 give -3, -2, -1.
        const int cj = j <= ny / 2 + 1 ? j - 1 : j - 1 - ny;
        for (int i = 1; i <= nx; ++i) {
            const int ci = i <= nx / 2 + 1 ? i - 1 : i - 1 - nx;
            const double lf2 = freq.lambda2_f2(lambda, ci, cj);
            const double root = 1.0 - lf2;
            // Written as a negated >= so that a NaN stops the run as well as a negative value.
            if (!(root >= 0.0)) {
                // The figure to the digits a report gives: its last places
                // are the rounding of the arithmetic.
                textio::Rec r;
                r << "error in the propagation kernel: grid step too fine for the wavelength,"
                     " lambda**2*(ci**2/fenx**2+cj**2/feny**2)= " +
                         textio::free_real_rounded(lf2, textio::figure_digits) + " exceeds 1";
                textio::fatal(r.str());
            }
            // Uses lambda f^2 / (1 + sqrt(root)), which equals (1 - sqrt(1 - lambda^2 f^2)) /
            // lambda, so small f loses no digits to cancellation.
            const double theta = phi - 2.0 * pi * lambda * d * freq.f2(ci, cj) / (1.0 + std::sqrt(root));
            kern[hilbert::idx(i, j)] = cplx(std::cos(theta), std::sin(theta));
        }
    }
    return kern;
}

bool propallocated(int k) { return k >= 0 && k < nslots && !kernels[k].empty(); }

namespace {

// A stop is looked for before each kernel is allocated or built: on a large
// grid each takes a while (a kernel of 1024 x 1024 about 0.04 s on one
// thread), and a run builds ten of them. `what` is the step ("the building").
void look(const char* what, int k)
{
    // Returns at once when no stop is pending, so the message is built only when a stop will
    // happen.
    if (!stopsignal::pending()) return;
    // Path slots 1..10 are named by their path, the others by their slot name.
    const std::string kernel = k >= 1 && k <= 10 ? "of path " + std::to_string(k) + " (" + path_name(k) + ")"
                                                 : propname(k);
    stopsignal::stop(std::string(what) + " of the propagation kernel " + kernel);
}

}  // namespace

void allocprop(int k)
{
    check_index(k, "allocprop");
    look("the allocation", k);
    allocfield(kernels[k], propname(k));
}

void buildprop(int k, double d, double phi)
{
    check_index(k, "buildprop");
    look("the building", k);
    // The new kernel replaces whatever the slot held, whether it was allocated or not.
    kernels[k] = defprop(d, phi);
}

void setprop(int k, const field& kern)
{
    check_index(k, "setprop");
    kernels[k] = kern;
}

void releaseprop(int k)
{
    check_index(k, "releaseprop");
    hilbert::release(kernels[k]);
}

field& kernel(int k)
{
    built_slot(k, "kernel");
    return kernels[k];
}

namespace {
// Clocks inside a clocked propagation (ope along a path calls diffract) add
// nothing: only the outermost one counts.
int clock_depth = 0;
}  // namespace

TransformClock::TransformClock()
{
    if (!transform_clock_on) return;
    on_ = true;
    // Only the outermost clock reads the start time; nested clocks only raise the depth.
    if (clock_depth++ == 0) t0_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

TransformClock::~TransformClock()
{
    // on_ is captured at construction, so switching transform_clock_on while a clock is alive
    // keeps the depth balanced.
    if (!on_ || --clock_depth > 0) return;
    const long long t1 = std::chrono::steady_clock::now().time_since_epoch().count();
    // The tick difference times the clock period num/den gives seconds.
    transform_seconds += static_cast<double>(t1 - t0_) * std::chrono::steady_clock::period::num /
                         std::chrono::steady_clock::period::den;
}

void diffract(int k, const field& e, field& out)
{
    const TransformClock clock;
    if (!textio::same(init::kindfft, "fft2d")) textio::fatal(" error in the kind of fft");
    const field& kern = built_slot(k, "diffract");
    const int nx = init::ndimx, ny = init::ndimy;
    if (e.size() != kern.size()) {
        textio::Rec r;
        r << "error in diffract: field of" << static_cast<long long>(e.size()) << "samples on a grid of"
          << static_cast<long long>(kern.size());
        textio::fatal(r.str());
    }
    // out is resized only after every check has passed. The first y pass reads e and writes out,
    // and every later pass works in place on out, which is why out may be e.
    out.resize(kern.size());
    ++diffract_calls;
    // Forward transform (+1) along y then along x, the kernel product fused
    // into the x pass, then the inverse transform (-1) along y then x.
    fft_ypass(e.data(), out.data(), nx, ny, +1);
    // The kernel is multiplied in during the forward x pass, so no separate product sweep is
    // needed.
    fft_xpass(out.data(), nx, ny, +1, kern.data());
    fft_ypass(out.data(), out.data(), nx, ny, -1);
    fft_xpass(out.data(), nx, ny, -1);
}

field diffract(int k, const field& e)
{
    field out;
    diffract(k, e, out);
    return out;
}

void correct_prop(int k, double phi)
{
    // An index outside the table returns silently, before built_slot could stop the run. A valid
    // index on an unbuilt slot still stops it.
    if (k < 0 || k >= nslots) return;
    // The const_cast is needed only because built_slot returns a const reference; the slot itself
    // is the non-const kernels[k].
    field& kern = const_cast<field&>(built_slot(k, "correct_prop"));
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    over_samples(kern.size(), [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) {
            const double re = kern[q].real(), im = kern[q].imag();
            // Multiplies each element by exp(i phi); e.g. phi = pi/2 turns 1 + 0i into 0 + 1i.
            kern[q] = cplx(c * re - s * im, s * re + c * im);
        }
    });
}

void keepkernel(int k)
{
    // The 1..10 check comes first, so an index such as 20 gets the copy-table message rather than
    // a built_slot error.
    check_copy_index(k, "keepkernel");
    copy_samples(built_slot(k, "keepkernel"), kerncopy[k]);
}

void restorekernel(int k)
{
    check_copy_index(k, "restorekernel");
    if (kerncopy[k].empty()) {
        textio::Rec r;
        r << "error in restorekernel: no copy kept of kernel" << k << ("(" + propname(k) + ")");
        textio::fatal(r.str());
    }
    // copy_samples resizes the slot to the copy's size, so a released slot is refilled as well.
    copy_samples(kerncopy[k], kernels[k]);
}

bool haskernelcopy(int k) { return k >= 1 && k <= 10 && !kerncopy[k].empty(); }

void releasekerncopy()
{
    for (field& f : kerncopy) hilbert::release(f);
}

}  // namespace propag
