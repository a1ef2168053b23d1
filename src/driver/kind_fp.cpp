// Kind "FP": the X (north) arm alone, a Fabry-Perot cavity between ITMx and
// ETMx fed through ITMx, with its variation tables.
#include <cmath>

#include "driver/dialogue.hpp"
#include "driver/kinds.hpp"
#include "driver/timefmt.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "beams/init.hpp"

namespace sulvo {

namespace {

// This is the arm detuning (rad) of a point. Input item 8 sets it, it is zeroed at start and by
// zero_detunings, and apply_detunings adds it to kernel 1.
double xarm_detuning = 0;

// Round-trip loss of the arm field beyond the two mirror reflectivities, in ppm.
double roundtrip_loss_ppm()
{
    using hilbert::hflip;
    // This reads the arm field and kernel 1 as the last model run left them, including any lock
    // and detuning.
    const field& e = propag::enc;
    field a = propag::diffract(1, e);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = mirrors::m12.rmapa[k] * a[k];
    field b = propag::diffract(1, hflip(a));
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = mirrors::m11.rmapc[k] * b[k];
    const field rt = hflip(b);
    // r2 is the product of the two power reflectivities. For example, r11c = r12 = 0.99 gives r2 ≈
    // 0.9606.
    const double r2 = (mirrors::r11c * mirrors::r11c) * (mirrors::r12 * mirrors::r12);
    // This is the fraction of power lost beyond r2, in ppm. A ratio power(rt)/(r2·power(e)) of
    // 0.99995 gives about 50 ppm.
    return (1 - hilbert::power(rt) / (r2 * hilbert::power(e))) / static_cast<double>(1e-6f);
}

// Matching of the arm field with the input beam transmitted by ITMx, in percent.
double tem00_matching()
{
    // This copies the input beam and multiplies it element by element by ITMx's transmission map,
    // which gives the beam that enters the arm.
    field t = init::e0;
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = t[k] * mirrors::m11.tmap[k];
    // The coupling is scaled to percent, so a coupling of 0.97 is reported as 97.
    return 100 * hilbert::coupl(t, propag::enc);
}

using validate::Domain;

// The getter and setter bind v by reference, so v must outlive the table; here v is always a
// namespace-scope variable. An empty domain is used when none is given.
VarItem var(const char* line, const char* label, double& v, std::function<Domain()> domain = {})
{
    return {line, label, [&v] { return v; }, [&v](double x) { v = x; }, std::move(domain)};
}

// This wraps a plain domain function so that the domain is computed each time it is asked for.
std::function<Domain()> fixed_domain(Domain (*d)()) { return [d] { return d(); }; }

KindTables fp_tables()
{
    KindTables t;
    t.input_title = "->Choice of the Input variable:";
    // The seven beam variables are items 1 to 7 and the arm detuning is item 8. Only the waist and
    // the wavelength carry a domain, validate::positive.
    t.inputs = {
        var("Beam Waist (m):                 1", "Beam Waist (m)", init::w0, fixed_domain(validate::positive)),
        var("Beam waist position (m):        2", "Beam waist position (m)", init::posit),
        var("Beam Tilt angle (rad):          3", "Beam Tilt angle (ra)", init::tete0),
        var("Beam Tilt orientation (0->2pi): 4", "Beam Tilt orient. (rad)", init::phie0),
        var("Beam offset in x (m):           5", "Beam offset in x (m)", init::txe0),
        var("Beam offset in y (m):           6", "Beam offset in y (m)", init::tye0),
        var("Beam Wavelenght (m):            7", "Beam Wavelenght (m)", init::lambda,
            fixed_domain(validate::positive)),
        var("Long arm detuning (rad):        8", "Long arm detuning (rad)", xarm_detuning),
    };
    t.mirrors = mirror_menus({"ITMx", "ETMx"}, 28);
    t.results = {"FP Cavity Power (W)",        "FP Cavity and TEM00 Matching (%)", "FP Cavity Field",
                 "Reflected Beam Power (W)",   "Reflected Beam Field",             "Transmitted Beam Power (W)",
                 "Transmitted Beam Field",     "Round Trip Losses (ppm)"};
    t.plots = {
        value_item("FP Cavity Power (W):              1", "FP Cavity Power (W)", [] { return hilbert::power(propag::enc); }),
        value_item("FP Cavity and TEM00 Matching (%): 2", "FP Cav. & TEM00 Match. (%)", tem00_matching),
        field_item("FP Cavity Field:                  3", propag::enc, "eXC_"),
        value_item("Reflected Beam Power (W):         4", "Reflected Beam Power (W)",
              [] { return hilbert::power(propag::enrefc); }),
        field_item("Reflected Beam Field:             5", propag::enrefc, "eXrefC_"),
        value_item("Transmitted Beam Power (W):       6", "Transmitted Beam Power (W)",
              [] { return hilbert::power(propag::entrc); }),
        field_item("Transmitted Beam Field:           7", propag::entrc, "eXtrC_"),
        value_item("Round Trip Losses (ppm):          8", "Round Trip Losses (ppm)", roundtrip_loss_ppm),
    };
    t.silent_reask_slots34 = true;
    return t;
}

void release_fp_results()
{
    propag::releaseres(propag::etr1c);
    propag::releaseres(propag::enc);
    propag::releaseres(propag::enrefc);
    propag::releaseres(propag::entrc);
}

}  // namespace

int kind_fp()
{
    xarm_detuning = 0;
    // An unstable arm is refused before any pass: it has no resonance to lock.
    check_arm_cavity();
    // Kernel 1 is built over init::brasn after the arm check has passed.
    build_kernel(1, init::brasn);

    const FirstRun fr = first_run("Simulation of the Fabry-Perot cavity, X Arm in progress...",
                                  [&] { propag::cav(1, "lock", init::e0); });
    // The copy holds kernel 1 as the locked first run left it. Points with lockmode other than 1
    // restore it.
    propag::keepkernel(1);
    release_fp_results();

    KindOps ops;
    ops.zero_detunings = [] { xarm_detuning = 0; };
    // A point that varies a mirror's radius builds the mirrors anew: its arm
    // is checked as the first run's was.
    ops.rebuild_beam = [] {
        check_arm_cavity();
        build_beam(init::w0, init::posit);
    };
    ops.kernels = [](const Settings& st) {
        // Lockmode 1 rebuilds kernel 1 so that the model locks it again. Any other value reuses
        // the locked copy, so the arm runs free on the first run's tuning.
        if (st.lockmode == 1) build_kernel(1, init::brasn);
        else propag::restorekernel(1);
    };
    ops.apply_detunings = [] { propag::correct_prop(1, xarm_detuning); };
    // The mode string follows the same rule as the kernel step: only lockmode 1 locks.
    ops.run_model = [](const Settings& st) { propag::cav(1, st.lockmode == 1 ? "lock" : "unlock", init::e0); };
    ops.release_results = release_fp_results;
    // This frees kernel 1 and then the whole kernel copy, including the slot that keepkernel(1)
    // filled.
    ops.release_kernels = [] {
        propag::releaseprop(1);
        propag::releasekerncopy();
    };
    return variation(fp_tables(), ops, fr);
}

}  // namespace sulvo
