// Set-up, sideband kernels, carrier step with its locks and the loop of the
// full detector with audio sidebands on separate fields.
#include "sidebands/pemloasb.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "beams/numguard.hpp"

namespace operators {

namespace asb {

namespace fd = propag::fulldet;

// --- sideband kernels -----------------------------------------------------------

void allocate_kernels()
{
    for (int k : slots) propag::allocprop(k);
}

void release_kernels()
{
    for (int k : slots)
        if (propag::propallocated(k)) propag::releaseprop(k);
}

namespace {

constexpr double twopi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

void copy_kernel(int from, int to)
{
    const field& src = propag::kernel(from);
    field& dst = propag::kernel(to);
    propag::copy_samples(src, dst);
}

// Conversion kernel `slot` from arm kernel k: turned by half the sideband's
// shift phase over the arm (sign of the sideband), scaled by the purely
// imaginary arm factor (sign of the arm: +i north, -i west).
void conversion_kernel(int slot, int k, bool upper, double arm_sign)
{
    const double nug = init::nug;
    const double L = propag::path_length(k);
    copy_kernel(k, slot);
    propag::correct_prop(slot, upper ? ((pi * L) * nug) / init::clight : ((pi * L) * nug) / (-init::clight));
    const double x = ((twopi * nug) * L) / init::clight;
    // sin(x)/x tends to 1 at x = 0 (no signal): the kernel keeps a defined value.
    const double sinc = x == 0 ? 1.0 : std::sin(x) / x;
    const cplx f(0.0, arm_sign * ((pi * L) / init::lambda) * sinc);
    field& kern = propag::kernel(slot);
    propag::each_sample(kern.size(), [&](std::size_t q) { kern[q] = kern[q] * f; });
}

}  // namespace

void build_kernels()
{
    const double nug = init::nug;
    for (int k = 1; k <= 10; ++k) {
        copy_kernel(k, 10 + k);
        propag::correct_prop(10 + k, ((propag::path_length(k) * twopi) * nug) / init::clight);
    }
    for (int k = 1; k <= 10; ++k) {
        copy_kernel(k, 20 + k);
        propag::correct_prop(20 + k, ((propag::path_length(k) * twopi) * nug) / (-init::clight));
    }
    conversion_kernel(31, 1, true, +1.0);
    conversion_kernel(32, 2, true, -1.0);
    conversion_kernel(41, 1, false, +1.0);
    conversion_kernel(42, 2, false, -1.0);
}

// --- decisions of the loop --------------------------------------------------------

bool carrier_step_due(double errrec) { return errrec > sideband_threshold; }

double dc_offset(bool sr)
{
    if (sr) return 3e-5;
    for (const std::string* name : {&mirrors::ndefich12, &mirrors::ndefich22, &mirrors::ndefichc11,
                                    &mirrors::ndefichc21, &mirrors::ndefichcrec, &mirrors::ndefichcsplit,
                                    &mirrors::ndefichcsrec})
        if (!textio::same(*name, "nomap")) return 5e-5;
    return 1e-6;
}

Stop stop_rule(double nug, int it, double errrec, double errnp, double eps_rec)
{
    const bool signal = !(nug == 0.0);  // a NaN frequency counts as a signal
    if (!signal && errrec < eps_rec) return Stop::converged;
    if (signal && errrec < carrier_fraction * eps_rec && errnp < arm_threshold) return Stop::converged;
    if (!signal && it == propag::carrier_pass_limit) return Stop::no_convergence;
    if (signal && it == last_pass) return Stop::no_convergence;
    return Stop::go_on;
}

std::string count_line(double nug, int it)
{
    if (nug == 0.0 && it <= propag::carrier_pass_limit - 1)
        return (textio::Rec() << "Number of iteration for the convergence of the Carrier=" << it).str();
    if (!(nug == 0.0) && it <= last_pass - 1)
        return (textio::Rec() << "Number of iteration for the convergence of the Audio SideBands=" << it).str();
    return "";
}

// --- state -------------------------------------------------------------------------

void SidebandFields::alloc()
{
    for (field* f : {&erecold, &esrecold, &enold, &ewold, &erec, &esrec, &en, &ew, &epr3bs, &esr3bs, &etr1, &etr2,
                     &enback, &ewback, &enref, &ewref, &edfn, &edfw, &erefn, &erefw, &edfarm, &esr1, &edf, &eref,
                     &erecret})
        *f = hilbert::newfield();
}

namespace {

Comp sideband_view(SidebandFields& f, int first_slot, int qn, int qw)
{
    Comp c;
    for (int p = 1; p <= 10; ++p) c.k[static_cast<std::size_t>(p)] = first_slot + p - 1;
    c.qn = qn;
    c.qw = qw;
    c.erecold = &f.erecold;
    c.esrecold = &f.esrecold;
    c.enold = &f.enold;
    c.ewold = &f.ewold;
    c.epr3bs = &f.epr3bs;
    c.esr3bs = &f.esr3bs;
    c.etr1 = &f.etr1;
    c.etr2 = &f.etr2;
    c.enback = &f.enback;
    c.ewback = &f.ewback;
    c.en = &f.en;
    c.ew = &f.ew;
    c.enref = &f.enref;
    c.ewref = &f.ewref;
    c.edfn = &f.edfn;
    c.edfw = &f.edfw;
    c.erefn = &f.erefn;
    c.erefw = &f.erefw;
    c.edfarm = &f.edfarm;
    c.esr1 = &f.esr1;
    c.edf = &f.edf;
    c.esrec = &f.esrec;
    c.eref = &f.eref;
    c.erecret = &f.erecret;
    c.erec = &f.erec;
    return c;
}

}  // namespace

void Run::start(const field& ein)
{
    band = fd::carrier_band();
    maps.make();
    // The 13 carrier result fields (zero), the injection, the recycled field
    // started at the bare injection and both arms started by the first pass.
    fd::start(s, band, ein);
    allocate_kernels();
    for (field* f : {&enback, &ewback, &edfarm, &a, &b, &c}) *f = hilbert::newfield();
    up.alloc();
    lo.alloc();

    using namespace propag;
    car.k = band.path;
    car.inject = &s.e0tr;
    car.erecold = &s.erecold;
    car.esrecold = &s.esrecold;
    car.enold = &s.en;
    car.ewold = &s.ew;
    car.epr3bs = &s.ebs;
    car.esr3bs = &s.esbs;
    car.etr1 = &etr1c;
    car.etr2 = &etr2c;
    car.enback = &enback;
    car.ewback = &ewback;
    car.en = &enc;
    car.ew = &ewc;
    car.enref = &enrefc;
    car.ewref = &ewrefc;
    car.edfn = &s.edfn;
    car.edfw = &s.edfw;
    car.erefn = &s.erefn;
    car.erefw = &s.erefw;
    car.edfarm = &edfarm;
    car.esr1 = &s.esr1;
    car.edf = &edfc;
    car.esrec = &esrecc;
    car.eref = &erefc;
    car.erecret = &s.eret;
    car.erec = &erecc;
    upper = sideband_view(up, 11, 31, 32);
    lower = sideband_view(lo, 21, 41, 42);

    errnp = errwp = errnm = errwm = 0;
    phin = phiw = 0;
}

Run::~Run() { release_kernels(); }

namespace {

struct History {
    textio::HistoryFile pow{init::get_tmp_filename("storypow")};
    textio::HistoryFile arg{init::get_tmp_filename("storyarg")};
    textio::HistoryFile err{init::get_tmp_filename("storyerr")};
    void flush()
    {
        pow.flush();
        arg.flush();
        err.flush();
    }
};

// Records of pass `it` (a multiple of 100); a sideband pass adds its strains
// and sideband errors.
void record(History& h, const Run& r, const field& ein, int it, bool sideband)
{
    using hilbert::power;
    using namespace propag;
    textio::Rec p, a, e;
    p << it << power(erecc) / power(ein) << power(enc) / power(etr1c) << power(ewc) / power(etr2c) << power(edfc);
    a << it << argrec << r.phin << r.phiw << argdf;
    e << it << r.s.recerr << r.s.errn << r.s.errw;
    textio::Rec line;
    line << "Iteration=" << it << ", CAR Recycling Error=" << r.s.recerr;
    if (sideband) {
        p << r.hs1 << r.hs2;
        a << r.hs1 << r.hs2;
        e << r.errnp << r.errnm << r.errwp << r.errwm;
        if (!(init::nug == 0.0)) line << ", ASBp Arm Error=" << r.errnp;
    }
    h.pow.line(p.str());
    h.arg.line(a.str());
    h.err.line(e.str());
    textio::say(line.str());
}

// Stop on a carrier error that is not finite (the pass names the loop).
void carrier_checks(const Run& r, int it, const char* loop)
{
    const auto carried = numguard::Role::carried;
    numguard::pass_error("separate-field ASB", loop, it, "recycled field", r.s.recerr, *r.car.erec);
    numguard::pass_error("separate-field ASB", loop, it, "north arm field", r.s.errn, *r.car.en, carried);
    numguard::pass_error("separate-field ASB", loop, it, "west arm field", r.s.errw, *r.car.ew, carried);
}

// One carrier step (pass `it`); true when the loop ends here.
bool carrier_step(Run& r, int it, bool lock, propag::LockSchedule& locks, History& h, const field& ein)
{
    fd::loop_head(r.s, r.maps);
    if (it % 2 != 0) {
        fd::arm_steps(r.s, r.maps);
        fd::arm_update(r.s);
    } else {
        fd::whole_pass(r.s, r.maps);
        if (lock && locks.step_due(it)) {
            // The recycling lock reads the returned field against the
            // recycled field it went round from, the pass's starting one.
            propag::copy_samples(r.s.erecold, r.s.erecstart);
            locks.step(it);
            r.s.kernels_turned();
            // Frozen once settled on a carrier ready for the sideband passes;
            // then the DC offset.
            locks.freeze_when_settled(r.s.recerr <= sideband_threshold);
        }
        fd::recycle_update(r.s);
    }
    carrier_checks(r, it, "carrier");
    if (it % 100 == 0) record(h, r, ein, it, false);
    if (init::nug == 0.0 && it == propag::carrier_pass_limit) {
        textio::say((textio::Rec() << "No convergence. Recycling Error=" << r.s.recerr << "Arm Error=" << r.s.errn)
                        .str());
        if (lock && !locks.frozen()) locks.say_unsettled();
        textio::say("");
        return true;
    }
    return false;
}

// One audio-sideband pass (pass `it`); true when the loop ends here.
bool audio_pass(Run& r, int it, History& h, const field& ein)
{
    build_kernels();
    sideband_pass(r);
    carrier_checks(r, it, "carrier (sideband pass)");
    if (!(init::nug == 0.0)) {
        // The sidebands are made on the round trips of the arms: a north arm
        // that is no cavity holds none at the first sideband pass.
        const std::string mirror = std::isnan(r.errnp) ? mirrors::nonreflecting_arm_mirror(1) : std::string();
        const std::string dark =
            mirror.empty() ? mirror : mirror + ": the north arm is no cavity and makes no sidebands";
        numguard::pass_error("separate-field ASB", "sideband +nug", it, "north arm field", r.errnp, *r.upper.en,
                             numguard::Role::stop_test, dark);
        numguard::pass_error("separate-field ASB", "sideband +nug", it, "west arm field", r.errwp, *r.upper.ew,
                             numguard::Role::carried);
        numguard::pass_error("separate-field ASB", "sideband -nug", it, "north arm field", r.errnm, *r.lower.en,
                             numguard::Role::carried);
        numguard::pass_error("separate-field ASB", "sideband -nug", it, "west arm field", r.errwm, *r.lower.ew,
                             numguard::Role::carried);
    }
    if (it % 100 == 0) record(h, r, ein, it, true);
    switch (stop_rule(init::nug, it, r.s.recerr, r.errnp, init::eps_rec)) {
    case Stop::converged: return true;
    case Stop::no_convergence:
        if (init::nug == 0.0)
            textio::say((textio::Rec() << "No convergence for the CAR. Recycling Error=" << r.s.recerr
                                       << "North Arm Error=" << r.s.errn << "West Arm Error=" << r.s.errw)
                            .str());
        else
            textio::say((textio::Rec() << "No convergence for the ASBs. Recycling Error=" << r.s.recerr
                                       << "ASB Arm Error=" << r.errnp)
                            .str());
        textio::say("");
        return true;
    case Stop::go_on: break;
    }
    carry_over(r);
    return false;
}

}  // namespace

}  // namespace asb

void pemloasb(const field& ein, const std::string& mode, double& hs1, double& hs2)
{
    using namespace asb;
    // Refused before anything is allocated: a beam that is not a number
    // everywhere (it would make every field and error undefined and run all
    // 20000 passes), and a results file that the report could not reach.
    for (const cplx& z : ein)
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
            textio::fatal(" pemloasb: the input beam holds a value that is not a finite number");
    if (ein.size() != hilbert::gridsize())
        textio::fatal(" pemloasb: the input beam does not have the size of the simulation grid");
    { init::Results check; }
    for (int k = 1; k <= 10; ++k) propag::kernel(k);

    propag::argn = propag::argw = propag::argdf = propag::argrec = 0;
    Run r;
    r.start(ein);
    r.hs1 = hs1;
    r.hs2 = hs2;
    History h;
    // With a signal, the freeze of the locks ends with the differential DC offset of the arms.
    std::vector<std::pair<int, double>> offset;
    if (!(init::nug == 0.0)) {
        const double d = dc_offset(r.maps.sr);
        offset = {{1, d}, {2, -d}};
    }
    propag::LockSchedule locks = propag::fulldet::carrier_locks(r.s, r.phin, r.phiw, std::move(offset));
    const bool lock = textio::is_lock(mode);

    int it = 1;
    for (; it <= last_pass; ++it) {
        // The carrier steps go on while the locks have not settled: the
        // sideband passes run on the frozen kernels.
        const bool locking = lock && !locks.frozen();
        const bool end = carrier_step_due(r.s.recerr) || locking ? carrier_step(r, it, lock, locks, h, ein)
                                                                 : audio_pass(r, it, h, ein);
        if (end) break;
    }
    // The pass budget spent on carrier steps: the sideband passes never began.
    if (it > last_pass) {
        textio::say((textio::Rec() << "No convergence for the CAR (carrier passes). Recycling Error=" << r.s.recerr
                                   << "North Arm Error=" << r.s.errn << "West Arm Error=" << r.s.errw)
                        .str());
        if (lock && !locks.frozen()) locks.say_unsettled();
        textio::say("");
    }
    h.flush();
    const std::string count = count_line(init::nug, it);
    if (!count.empty()) {
        textio::say(count);
        textio::say("");
    }
    hs1 = r.hs1;
    hs2 = r.hs2;
    results(r, ein, it);
    h.flush();
}

}  // namespace operators
