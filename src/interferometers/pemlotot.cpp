// The full detector with video sidebands: the component table, the run
// sequence, the sideband set-up and the sideband iteration.
//
// A sideband at frequency f from the carrier sees every path of length L with
// the extra phase -/+ 2 pi f L / c (lower / upper), and no lock: it converges
// on the carrier's locked kernels so detuned. Its iteration takes, in every
// pass while the recycled field still moves, the minimal-residual step on both
// arms together with the whole road through the beam splitter and the
// recycling cavities; once settled, every pass is a plain fixed-point pass.
#include "interferometers/pemlotot.hpp"

#include <cmath>

#include "interferometers/fulldetector_stages.hpp"
#include "interferometers/pemlotot_report.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/paths.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "propagation/rowblocks.hpp"
#include "beams/init.hpp"
#include "beams/numguard.hpp"
#include "files/textio.hpp"

namespace propag {

namespace vsb {

namespace {

// Thresholds of the recycling error below which every pass is a full pass,
// single-precision values as the iterations have always used them.
const double carrier_threshold = static_cast<double>(5e-8f);
const double pair1_threshold = static_cast<double>(2e-7f);
const double pair23_threshold = static_cast<double>(1e-7f);

// Report lines of the carrier ({S}: the component's suffix); the sidebands
// read the same lines unless listed below.
const std::vector<std::pair<int, const char*>> carrier_labels = {
    {10, "***** X arm *****"},
    {11, "Power of the beam before input mirror  P(etr1{S})="},
    {12, "Intracavity beam power  P(eX{S})="},
    {13, "Power enhancement Qx="},
    {14, "Reflected beam power  P(eXref{S})="},
    {15, "Power of the beam transmitted by end mirror  P(eXtr{S})="},
    {16, "Losses Lx=(P(etr1{S})-P(eXref{S}))="},
    {17, "Losses during a round trip (mirror losses not included)  LXrd{S}="},
    {18, "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))="},
    {19, "screening ScETMx="},
    {20, "screening ScITMx="},
    {21, "1-Coupling(e(n),e(n+1)) 1-CXrd{S}="},
    {22, "1-Coupling(eX{S},etr1{S}_tr)="},
    {23, "coupling defect (ETMx) defcoupETMx="},
    {24, "coupling defect (ITMx) defcoupITMx="},
    {25, "other method of round trip losses p11c+p12+ScETMx+ScITMx+t12**2+defcoupETMx+defcoupITMx="},
    {26, "Arm reflectivity P(eXref{S})/P(etr1{S})="},
    {28, "***** Y arm *****"},
    {29, "Power of the beam before input mirror  P(etr2{S})="},
    {30, "Intracavity beam power  P(eY{S})="},
    {31, "Power enhancement Qy="},
    {32, "Reflected beam power  P(eYref{S})="},
    {33, "Power of the beam transmitted by end mirror  P(eYtr{S})="},
    {34, "Losses Ly=(P(etr2{S})-P(eWref{S})))="},
    {35, "Losses during a round trip (mirror losses not included)  LYrd{S}="},
    {36, "RTL ((P(Ein)-(P(Eref)+P(Etr)))/P(Ecav))="},
    {37, "screening ScETMy="},
    {38, "screening ScITMy="},
    {39, "1-Coupling(e(n),e(n+1)) 1-CYrd{S}="},
    {40, "1-Coupling(eY{S},etr2{S}_tr)="},
    {41, "coupling defect (ETMy) defcoupETMy="},
    {42, "coupling defect (ITMy) defcoupITMy="},
    {43, "other method of round trip losses p21c+p22+ScETMy+ScITMy+t22**2+defcoupETMy+defcoupITMy="},
    {44, "Arm reflectivity P(eYref{S})/P(etr2{S})="},
    {46, "Dark fringe power  P(edf{S})="},
    {47, "Contrast defect  2P(edf{S})/P(erec{S})="},
    {48, "Dark fringe power(after OMC)="},
    {49, "Contrast defect(after OMC)="},
    {50, "Power of the beam reflected to the recycling mirror  P(eref{S})="},
    {51, "Recycled beam power  P(erec{S})="},
    {52, "Recycling gain  P(erec{S})/P(ein)="},
    {53, "1-Coupling(erec{S},ein_tr)="},
    {54, "Power of the beam reflected to the laser  P(eRrec{S})="},
    {55, "Michelson reflectivity P(eref{S})/P(erec{S})="},
    {56, "Interferometer reflectivity P(eRrec{S})/P(ein)="},
    {58, "Energy losses"},
    {59, "P(erec{S})-P(eref{S})-P(edf{S})-Lx-Ly="},
    {61, "Number of iteration="},
};

// Lines every sideband writes differently from the carrier.
const std::vector<std::pair<int, const char*>> sideband_labels = {
    {17, "Losses during a round trip (mirror losses not included) LXrd{S}="},
    {19, "screening ScETMx{S}="},
    {20, "screening ScITMx{S}="},
    {22, "1-Coupling(eX{S},etr1{S})="},
    {23, "coupling defect (ETMx) defcoupETMx{S}="},
    {24, "coupling defect (ITMx) defcoupITMx{S}="},
    {25, "other method of round trip losses p11c+p12+ScETMx{S}+ScITMx{S}+t12**2+defcoupETMx{S}+defcoupITMx{S}="},
    {34, "Losses Ly=(P(etr2{S})-P(eYref{S}))="},
    {35, "Losses during a round trip (mirror losses not included) LYrd{S}="},
    {37, "screening ScETMy{S}="},
    {38, "screening ScITMy{S}="},
    {40, "1-Coupling(eY{S},etr2{S})="},
    {41, "coupling defect (ETMy) defcoupETMy{S}="},
    {42, "coupling defect (ITMy) defcoupITMy{S}="},
    {43, "other method of round trip losses p21c+p22+ScETMy{S}+ScITMy{S}+t22**2+defcoupETMy{S}+defcoupITMy{S}="},
    {53, "1-Coupling(erec{S},ein)="},
};

// Mirror names of the coupling-defect lines of pairs 2 and 3's lower sidebands.
const std::vector<std::pair<int, const char*>> mirror_code_labels = {
    {23, "coupling defect (ETMx) defcoupNE{S}="},
    {24, "coupling defect (ITMx) defcoupNI{S}="},
    {41, "coupling defect (ETMy) defcoupWE{S}="},
    {42, "coupling defect (ITMy) defcoupWI{S}="},
};

const char* find(const std::vector<std::pair<int, const char*>>& table, int line)
{
    for (const auto& [l, text] : table)
        if (l == line) return text;
    return nullptr;
}

}  // namespace

const std::array<Component, 7>& components()
{
    using namespace rescomp;
    static const std::array<Component, 7> table = {{
        // comp, name, suffix, title,
        //   frequency, power, divisor of the detuning, opens its pair, full-scheme threshold,
        //   surt start, arm couplings with the ITM map, recycled coupling with the PR1 map, history,
        //   label overrides
        {c, "Carrier", "C", "*************** CARRIER ***************",
         nullptr, &init::p0, 0.0, false, carrier_threshold,
         false, true, true, "",
         {}},
        {lsb, "LSB", "LSB", "*************** LOWER SIDEBAND ***************",
         &init::fm, &init::pbl, -init::clight, true, pair1_threshold,
         true, false, true, "storyLSB",
         {{16, "Losses Ln=(P(etr1{S})-P(eXref{S}))="}}},
        {usb, "USB", "USB", "*************** UPPER SIDEBAND ***************",
         &init::fm, &init::pbl, init::clight, false, pair1_threshold,
         true, true, true, "storyUSB",
         {{10, "***** X Arm *****"},
          {22, "1-Coupling(eX{S},etr1{S}_tr)="},
          {23, "coupling defect (ETMx) defcoupNE{S}="},
          {24, "coupling defect (ITMx) defcoupNI{S}="},
          {28, "***** Y Arm *****"},
          {40, "1-Coupling(eY{S},etr2{S}_tr)="},
          {59, "P(erec{S})-P(eref{S})-P(edf{S})-Ln-Lw="}}},
        {lsb2, "LSB2", "LSB2", "*************** LOWER SIDEBAND 2***************",
         &init::fm2, &init::pbl2, -init::clight, true, pair23_threshold,
         false, false, false, "storyLSB2",
         mirror_code_labels},
        {usb2, "USB2", "USB2", "*************** UPPER SIDEBAND 2 ***************",
         &init::fm2, &init::pbl2, init::clight, false, pair23_threshold,
         false, false, false, "storyUSB2",
         {{31, "Power enhancement QY="}}},
        {lsb3, "LSB3", "LSB3", "*************** LOWER SIDEBAND 3***************",
         &init::fm3, &init::pbl3, -init::clight, true, pair23_threshold,
         false, false, false, "storyLSB3",
         mirror_code_labels},
        {usb3, "USB3", "USB3", "*************** UPPER SIDEBAND 3 ***************",
         &init::fm3, &init::pbl3, init::clight, false, pair23_threshold,
         false, false, false, "storyUSB3",
         {{31, "Power enhancement QY="}}},
    }};
    return table;
}

bool runs(const Component& c)
{
    return !c.frequency || (*c.frequency != 0.0 && *c.power != 0.0);
}

std::string label(const Component& c, int line)
{
    const char* t = find(c.labels, line);
    if (!t && c.comp != rescomp::c) t = find(sideband_labels, line);
    if (!t) t = find(carrier_labels, line);
    if (!t) return " ";
    std::string s = t;
    for (std::size_t at; (at = s.find("{S}")) != std::string::npos;) s.replace(at, 3, c.suffix);
    return s;
}

namespace {

using fulldet::BandState;
using fulldet::Maps;

// The pass limit of a sideband's iteration.
constexpr int sideband_pass_limit = 10000;

// Fields of the sideband step besides those of the state: the leakage of the
// estimate and of its plain update through each input mirror.
struct LeakWork {
    field en, fn, ew, fw;
    void alloc()
    {
        for (field* f : {&en, &fn, &ew, &fw}) *f = hilbert::newfield();
    }
};

// Minimal-residual step of one arm from the estimate E (as fulldet::arm_steps),
// which also forms the arm's return toward the beam splitter from the state
// the pass ends with: eref = hflip(itm.rmapa etr) + x1 leak(E) + x2 leak(F).
// leak(x) = hflip(itm.tmap) times x carried to the end mirror and back, the
// half round trip that RT(x) reflects on the input mirror, so the two leakages
// come out of the step's two round trips.
MrStep arm_step(int k, const mirrors::mirtype& itm, const mirrors::mirtype& etm, const field& tflip,
                const field& E, const field& etr, ArmWork& w, field& F, field& leakE, field& leakF, field& eref,
                cplx& x1, cplx& x2, double& err)
{
    const std::size_t n = E.size();
    rt_into(k, itm.rmapc, etm.rmapa, E, w.R, w.s1, w.s2);
    each_sample(n, [&](std::size_t q) {
        leakE[q] = tflip[q] * w.s1[q];
        F[q] = w.T[q] + w.R[q];
        w.D1[q] = E[q] - w.R[q];
    });
    rt_into(k, itm.rmapc, etm.rmapa, F, w.D2, w.s1, w.s2);
    each_sample(n, [&](std::size_t q) {
        leakF[q] = tflip[q] * w.s1[q];
        w.D2[q] = F[q] - w.D2[q];
    });
    const MrStep step = mr_coefficients(w.D1, w.D2, w.T, x1, x2);
    err = relerr(E, F, hilbert::power(E));
    flipmul(itm.rmapa, etr, eref);
    if (step == MrStep::plain) {
        each_sample(n, [&](std::size_t q) { eref[q] = leakF[q] + eref[q]; });
    } else {
        each_sample(n, [&](std::size_t q) { eref[q] = (x1 * leakE[q] + x2 * leakF[q]) + eref[q]; });
    }
    return step;
}

// Alternating pass of a sideband after its head: both arm steps, then the
// beam splitter, the dark port and the recycling cavities from the arm
// returns of the advanced states.
void sideband_pass(BandState& s, const Maps& m, LeakWork& lw)
{
    using namespace resloc;
    s.stepn = arm_step(s.k(1), mirrors::m11, mirrors::m12, m.t11flip, s.en, s.res(tr1), s.armn, s.res(n), lw.en,
                       lw.fn, s.res(nref), s.xn1, s.xn2, s.errn);
    s.stepw = arm_step(s.k(2), mirrors::m21, mirrors::m22, m.t21flip, s.ew, s.res(tr2), s.armw, s.res(w), lw.ew,
                       lw.fw, s.res(wref), s.xw1, s.xw2, s.errw);
    fulldet::recombine(s, m);
}

// Set-up of a sideband: kernels 1..10 copied back from the carrier's and
// detuned over each path's real length, injection of the (rescaled) input,
// recycled field and arm estimates started by one pass from PR1.
void setup_sideband(BandState& s, const Component& c, const field& ein, const std::array<field, 11>& kept)
{
    for (int k = 1; k <= 10; ++k) kernel(k) = kept[static_cast<std::size_t>(k)];
    fulldet::inject(s, ein);
    if (c.surt_start) {
        const std::size_t n = ein.size();
        each_sample(n, [&](std::size_t q) { s.erecold[q] = (mirrors::surt * mirrors::prm1.tmap[q]) * ein[q]; });
    } else {
        copy_samples(s.e0tr, s.erecold);
    }
    s.recerr = 1.0;
    const double f = *c.frequency;
    for (int k = 1; k <= 10; ++k)
        correct_prop(k, ((path_length(k) * 6.283185307179586) * f) / c.c_signed);
    // The stored signal-recycling field is the previous component's: only the
    // fixed point matters, and it is the same from any start.
    if (c.surt_start) fulldet::first_pass(s, 1.0, 1.0);
    else fulldet::first_pass(s, mirrors::sic1, mirrors::sic2);
}

// Iteration of a set-up sideband; returns its last pass, and in `stop` its
// recycling error when it stopped at its pass limit (nothing when it
// converged).
int iterate_sideband(BandState& s, const Maps& m, const Component& c, const field& ein, LeakWork& lw,
                     PassLimit& stop)
{
    textio::HistoryFile hist(init::get_tmp_filename(c.history));
    const double pein = hilbert::power(ein);
    const std::string progress = std::string(", ") + c.name + " Recycling Error=";
    int it = 1;
    for (;; ++it) {
        fulldet::loop_head(s, m);
        const bool alternating = s.recerr > c.threshold;
        if (alternating) {
            sideband_pass(s, m, lw);
        } else {
            fulldet::whole_pass(s, m);
            fulldet::arm_errors(s);
        }
        numguard::pass_error("Main&VSB", c.name, it, "recycled field", s.recerr, s.res(resloc::rec));
        numguard::pass_error("Main&VSB", c.name, it, "north arm field", s.errn, s.res(resloc::n),
                             numguard::Role::carried);
        numguard::pass_error("Main&VSB", c.name, it, "west arm field", s.errw, s.res(resloc::w),
                             numguard::Role::carried);
        if (it % 100 == 0) {
            hist.line((textio::Rec() << it << s.recerr << s.errn << s.errw
                                     << hilbert::power(s.res(resloc::rec)) / pein)
                          .str());
            textio::say((textio::Rec() << "Iteration=" << it << progress << s.recerr).str());
        }
        if (alternating) {
            fulldet::recycle_update(s);
            fulldet::arm_update(s);
        } else {
            fulldet::full_update(s);
        }
        if (init::eps_rec > s.recerr) break;
        if (it == sideband_pass_limit) {
            stop.stop(it, {{std::string(c.name) + " recycling error", s.recerr, init::eps_rec}});
            textio::say((textio::Rec() << std::string("No convergence for the ") + c.name + ". Recyc Error="
                                       << s.recerr)
                            .str());
            textio::say("");
            break;
        }
    }
    hist.flush();
    if (it <= sideband_pass_limit - 1) {
        textio::say((textio::Rec() << std::string("Number of iterations for the convergence of the ") + c.name + "="
                                   << it)
                        .str());
        textio::say("");
    }
    return it;
}

}  // namespace

}  // namespace vsb

void pemlotot(field& ein, const std::string& mode, int last_pass)
{
    using vsb::Component;
    fulldet::Maps maps;
    maps.make();
    // Every path is detuned for the sidebands: all ten kernels must be built
    // before anything is allocated.
    for (int k = 1; k <= 10; ++k) kernel(k);

    // The 91 result fields, zero, location by location.
    {
        using namespace resloc;
        for (int loc : {df, ref, tr1, tr2, nref, wref, rec, srec, rrec, n, w, ntr, wtr})
            for (int comp = 0; comp < rescomp::count; ++comp) {
                numguard::pass_start("Main&VSB");
                allocres(loc, comp);
            }
    }

    const auto& comps = vsb::components();
    std::array<fulldet::Band, 7> bands;
    for (std::size_t j = 0; j < comps.size(); ++j) {
        bands[j] = fulldet::carrier_band();
        bands[j].comp = comps[j].comp;
        bands[j].suffix = comps[j].suffix;
        bands[j].title = comps[j].title;
    }

    // Work fields of the whole run, allocated once.
    fulldet::BandState s;
    s.band = &bands[0];
    fulldet::alloc_work(s);
    vsb::LeakWork leaks;
    numguard::pass_start("Main&VSB");
    leaks.alloc();
    std::array<field, 11> kept;
    for (int k = 1; k <= 10; ++k) {
        numguard::pass_start("Main&VSB");
        kept[static_cast<std::size_t>(k)] = hilbert::newfield();
    }
    numguard::pass_start("Main&VSB");

    // Carrier: the injection carried once into the arms with their build-ups.
    s.recerr = s.errn = s.errw = 1.0;
    s.xn1 = s.xn2 = s.xw1 = s.xw2 = cplx(0, 0);
    argn = argw = argdf = argrec = 0;
    fulldet::inject(s, ein);
    copy_samples(s.e0tr, s.erecold);
    fulldet::first_pass(s, mirrors::sic1, mirrors::sic2);
    const fulldet::CarrierTexts texts{{"storypowC", "storyargC", "storyerrC"},
                                      "No convergence. Recycling Error=",
                                      "No convergence for the Carrier. Recyc Error=",
                                      "Main&VSB"};
    const fulldet::CarrierEnd end = fulldet::iterate_carrier(s, maps, ein, textio::is_lock(mode), texts, last_pass);

    // The report is whole with the block of the last component the run computes.
    std::size_t last = 0;
    for (std::size_t j = 0; j < comps.size(); ++j)
        if (vsb::runs(comps[j])) last = j;
    vsb::finish(s, maps, comps[0], ein, end.it, end.stop, last == 0);

    for (int k = 1; k <= 10; ++k) kept[static_cast<std::size_t>(k)] = kernel(k);

    // Each pair whose frequency is not exactly 0, lower then upper sideband;
    // the input beam goes from the power of the last component to the pair's.
    double pin = init::p0;
    // A pair of zero power leaves the input beam at zero, from which no later
    // power can be restored by rescaling: the next pair then starts again from
    // the carrier's input beam.
    const field ein_carrier = ein;
    for (std::size_t pair = 0; pair < 3; ++pair) {
        // A pair that does not run keeps its fields at zero, and its files
        // say so: none keeps what an earlier run computed.
        if (!vsb::runs(comps[1 + 2 * pair])) {
            for (std::size_t j : {1 + 2 * pair, 2 + 2 * pair}) vsb::finish_idle(comps[j]);
            continue;
        }
        for (std::size_t j : {1 + 2 * pair, 2 + 2 * pair}) {
            const Component& c = comps[j];
            if (c.opens_pair) {
                const double to = std::sqrt(*c.power);
                if (pin != 0) {
                    const double from = std::sqrt(pin);
                    each_sample(ein.size(), [&](std::size_t q) { ein[q] = (ein[q] / from) * to; });
                } else {
                    const double from = std::sqrt(init::p0);
                    each_sample(ein.size(), [&](std::size_t q) { ein[q] = (ein_carrier[q] / from) * to; });
                }
                pin = *c.power;
            }
            s.band = &bands[j];
            vsb::setup_sideband(s, c, ein, kept);
            PassLimit stop;
            const int n = vsb::iterate_sideband(s, maps, c, ein, leaks, stop);
            vsb::finish(s, maps, c, ein, n, stop, j == last);
        }
    }

    for (int k = 1; k <= 10; ++k) kernel(k) = kept[static_cast<std::size_t>(k)];
}

}  // namespace propag
