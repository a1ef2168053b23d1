// The single-recycling-mirror detector: the locked arm and the locked
// recycling cavity against the plane-wave gains, a loss on either input
// mirror as mirror images, the energy balance, the arm figures, the TEM00 analysis against the
// ideal two-mirror cavity, the sidebands against the carrier, the kernels
// after return, the layout of the results file and the dumps, the verdicts
// and the failure cases, the sign of the sideband detuning, the run with the
// Laguerre-Gauss form "sin", and the agreement with a plain transcription on
// a grid without symmetry.
#include "interferometers/pemlolock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/armstep.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/plainfield.hpp"
#include "support/report_end.hpp"
#include "support/testenv.hpp"
#include "beams/cavparam.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "mirrors/omc.hpp"
#include "threads/parallel.hpp"
#include "beams/refmodes.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;
namespace rl = propag::resloc;
namespace rc = propag::rescomp;

double pw(const field& f) { return hilbert::power(f); }
const field& res(int loc, int comp) { return propag::resfields[loc][comp]; }

// Relative distance of two fields.
double reldist(const field& a, const field& b) { return hilbert::disth(a, b) / std::sqrt(pw(b)); }

std::vector<std::string> items(const std::string& l)
{
    std::istringstream s(l);
    std::vector<std::string> v;
    for (std::string t; s >> t;) v.push_back(t);
    return v;
}

double real_of(const std::string& t)
{
    double v = 0;
    EXPECT_TRUE(textio::parse_real(t, v)) << t;
    return v;
}

// Uniform field of power p.
field uniform(double p)
{
    field e = hilbert::newfield();
    const double a = std::sqrt(p / (init::fenx * init::feny));
    for (cplx& v : e) v = a;
    return e;
}

// The carrier report, record by record: label and form (f free-format
// record, A value with the unit W, B value alone).
struct Label {
    const char* text;
    char form;
};
const Label carrier_report[] = {
    {" ", 'f'},
    {" ", 'f'},
    {" ", 'f'},
    {"***************************************", 'f'},
    {"*************** RESULTS ***************", 'f'},
    {"***************************************", 'f'},
    {" ", 'f'},
    {"*************** CARRIER ***************", 'f'},
    {" ", 'f'},
    {"***** X arm *****", 'f'},
    {"Power of the beam before input mirror  P(etr1C)=", 'A'},
    {"Intracavity beam power  P(eNC)=", 'A'},
    {"Power enhancement Qn=", 'B'},
    {"Reflected beam power  P(eNrefC)=", 'A'},
    {"Power of the beam transmitted by end mirror  P(eNtrC)=", 'A'},
    {"Losses Ln=(P(etr1C)-P(eNrefC))=", 'A'},
    {"Losses during a round trip (mirror losses not included)  LNrdC=", 'B'},
    {"screening ScNEC=", 'B'},
    {"screening ScNIC=", 'B'},
    {"1-Coupling(e(n),e(n+1)) 1-CNrdC=", 'B'},
    {"1-Coupling(eNC,etr1C)=", 'B'},
    {"coupling defect (NE) defcoupNEC=", 'B'},
    {"coupling defect (NI) defcoupNIC=", 'B'},
    {"other method of round trip losses p11c+p12+ScNEC+ScNIC+t12**2+defcoupNEC+defcoupNIC=", 'B'},
    {"Arm reflectivity P(eNrefC)/P(etr1C)=", 'B'},
    {" ", 'f'},
    {"***** Y arm *****", 'f'},
    {"Power of the beam before input mirror  P(etr2C)=", 'A'},
    {"Intracavity beam power  P(eWC)=", 'A'},
    {"Power enhancement Qw=", 'B'},
    {"Reflected beam power  P(eWrefC)=", 'A'},
    {"Power of the beam transmitted by end mirror  P(eWtrC)=", 'A'},
    {"Losses Lw(P(etr2C)-P(eWrefC)))=", 'A'},
    {"Losses during a round trip (mirror losses not included)  LWrdC=", 'B'},
    {"screening ScWEC=", 'B'},
    {"screening ScWIC=", 'B'},
    {"1-Coupling(e(n),e(n+1)) 1-CWrdC=", 'B'},
    {"1-Coupling(eWC,etr2C)=", 'B'},
    {"coupling defect (WE) defcoupWEC=", 'B'},
    {"coupling defect (WI) defcoupWIC=", 'B'},
    {"other method of round trip losses p21c+p22+ScWEC+ScWIC+t22**2+defcoupWEC+defcoupWIC=", 'B'},
    {"Arm reflectivity P(eWrefC)/P(etr2C)=", 'B'},
    {" ", 'f'},
    {"Dark fringe power  P(edfC)=", 'A'},
    {"Contrast defect  2P(edfC)/P(erecC)=", 'B'},
    {"Dark fringe power(after OMC)=", 'A'},
    {"Contrast defect(after OMC)=", 'B'},
    {"Power of the beam reflected to the recycling mirror  P(erefC)=", 'A'},
    {"Recycled beam power  P(erecC)=", 'A'},
    {"Recycling gain  P(erecC)/P(ein)=", 'B'},
    {"1-Coupling(erecC,ein)=", 'B'},
    {"Power of the beam reflected to the laser  P(eRrecC)=", 'A'},
    {"Michelson reflectivity P(erefC)/P(erecC)=", 'B'},
    {"Interferometer reflectivity P(eRrec)/P(ein)=", 'B'},
    {" ", 'f'},
    {"Energy losses", 'f'},
    {"P(erecC)-P(erefC)-P(edfC)-Ln-Lw=", 'A'},
    {" ", 'f'},
    {" ", 'f'},
};

// The lower sideband's report labels; the forms are those of carrier records
// 11 to 59 after five free-format records.
const char* const lower_report[] = {
    " ",
    " ",
    "*************** LOWER SIDEBAND ***************",
    " ",
    "***** North arm *****",
    "Power of the beam before input mirror  P(etr1LSB)=",
    "Intracavity beam power  P(eNLSB)=",
    "Power enhancement Qn=",
    "Reflected beam power  P(eNrefLSB)=",
    "Power of the beam transmitted by end mirror  P(eNtrLSB)=",
    "Losses Ln=(P(etr1LSB)-P(eNrefLSB))=",
    "Losses during a round trip (mirror losses not included) LNrdLSB=",
    "screening ScNELSB=",
    "screening ScNILSB=",
    "1-Coupling(e(n),e(n+1)) 1-CNrdLSB=",
    "1-Coupling(eNLSB,etr1LSB)=",
    "coupling defect (NE) defcoupNELSB=",
    "coupling defect (NI) defcoupNILSB=",
    "other method of round trip losses p11c+p12+ScNELSB+ScNILSB+t12**2+defcoupNELSB+defcoupNILSB=",
    "Arm reflectivity P(eNrefLSB)/P(etr1LSB)=",
    " ",
    "***** West arm *****",
    "Power of the beam before input mirror  P(etr2LSB)=",
    "Intracavity beam power  P(eWLSB)=",
    "Power enhancement Qw=",
    "Reflected beam power  P(eWrefLSB)=",
    "Power of the beam transmitted by end mirror  P(eWtrLSB)=",
    "Losses Lw=(P(etr2LSB)-P(eWrefLSB))=",
    "Losses during a round trip (mirror losses not included)LWrdLSB=",
    "screening ScWELSB=",
    "screening ScWILSB=",
    "1-Coupling(e(n),e(n+1)) 1-CWrdLSB=",
    "1-Coupling(eWLSB,etr2LSB)=",
    "coupling defect (WE) defcoupWELSB=",
    "coupling defect (WI) defcoupWILSB=",
    "other method of round trip losses p21c+p22+ScWELSB+ScWILSB+t22**2+defcoupWELSB+defcoupWILSB=",
    "Arm reflectivity P(eWrefLSB)/P(etr2LSB)=",
    " ",
    "Dark fringe power  P(edfLSB)=",
    "Contrast defect  2P(edfLSB)/P(erecLSB)=",
    "Dark fringe power(after OMC)=",
    "Contrast defect(after OMC)=",
    "Power of the beam reflected to the recycling mirror  P(erefLSB)=",
    "Recycled beam power  P(erecLSB)=",
    "Recycling gain  P(erecLSB)/P(ein)=",
    "1-Coupling(erecLSB,ein)=",
    "Power of the beam reflected to the laser  P(eRrecLSB)=",
    "Michelson reflectivity P(erefLSB)/P(erecLSB)=",
    "Interferometer reflectivity P(eRrecLSB)/P(ein)=",
    " ",
    "Energy losses",
    "P(erecLSB)-P(erefLSB)-P(edfLSB)-Ln-Lw=",
    " ",
    " ",
};

// ---------------------------------------------------------------------------
// Plain transcription of one component of the model, formula by formula,
// every operation a new field: the reference for the mirroring, the order of
// the pass and the sideband detuning.
// ---------------------------------------------------------------------------
namespace plain {

using namespace plainf;

struct Result {
    field etr1, etr2, en, ew, enref, ewref, edf, eref, erec, entr, ewtr, errec;
    double errrec = 0, errn = 0, errw = 0;
    // lnrd, lwrd, scne, scwe, scni, scwi, cnrd, cwrd, defcoupne, defcoupwe, defcoupni, defcoupwi
    std::array<double, 12> fig{};
    std::vector<double> errors;  // errrec of every pass
};

// One component fed by ein: the carrier (with the arm and recycling lock
// steps of every fourth pass when `lock`) or a sideband of detuning sign s (+1 upper, -1 lower), at most
// `passes` passes (the exit test on eps_rec), then the end-mirror
// transmissions, the field toward the laser and the arm figures.
Result component(const field& ein, bool carrier, bool lock, double s, int passes)
{
    using namespace mirrors;
    Result r;
    field erecold, e0tr, enold, ewold;
    if (carrier) {
        erecold = scale(surt, ein);
        e0tr = mul(recyc.tmap, ein);
        enold = scale(sic1, D(4, mul(split.tmapn, D(3, erecold))));
        ewold = scale(sic2, D(5, fl(mul(split.rmapc, D(3, erecold)))));
    } else {
        e0tr = mul(recyc.tmap, ein);
        erecold = scale(std::sqrt(surt), ein);
        const double L[] = {0, init::brasn, init::brasw, init::prbs, init::bsni, init::bswi};
        for (int k = 1; k <= 5; ++k)
            propag::correct_prop(k, ((2 * 3.141592653589793 * L[k]) * init::fm) / (s * 299792458.0));
        enold = D(4, mul(split.tmapn, D(3, erecold)));
        ewold = D(5, fl(mul(split.rmapc, D(3, erecold))));
    }
    auto R1 = [](const field& x) { return D(1, fl(mul(m12.rmapa, D(1, x)))); };
    auto R2 = [](const field& x) { return D(2, fl(mul(m22.rmapa, D(2, x)))); };
    for (int it = 0; it < passes; ++it) {
        r.etr1 = D(4, mul(split.tmapn, D(3, erecold)));
        r.etr2 = D(5, fl(mul(split.rmapc, D(3, erecold))));
        r.en = add(mul(m11.tmap, r.etr1), fl(mul(m11.rmapc, R1(enold))));
        r.ew = add(mul(m21.tmap, r.etr2), fl(mul(m21.rmapc, R2(ewold))));
        const field enleak = mul(fl(m11.tmap), R1(enold));
        const field ewleak = mul(fl(m21.tmap), R2(ewold));
        r.enref = add(fl(mul(m11.rmapa, r.etr1)), enleak);
        r.ewref = add(fl(mul(m21.rmapa, r.etr2)), ewleak);
        const field edfn = fl(mul(split.rmapa, D(4, r.enref)));
        const field edfw = mul(split.tmapw, D(5, r.ewref));
        r.edf = sub(edfn, edfw);
        const field erefn = mul(fl(split.tmapn), D(4, r.enref));
        const field erefw = fl(mul(split.rmapc, D(5, r.ewref)));
        r.eref = sub(erefn, erefw);
        const field erecret = fl(mul(recyc.rmapc, D(3, r.eref)));
        r.erec = add(erecret, e0tr);
        r.errrec = hilbert::disth(r.erec, erecold) / std::sqrt(P(erecold));
        r.errn = hilbert::disth(r.en, enold) / std::sqrt(P(enold));
        r.errw = hilbert::disth(r.ew, ewold) / std::sqrt(P(ewold));
        r.errors.push_back(r.errrec);
        // Lock steps after the pass, every fourth pass: both arms onto the
        // resonance of the fields the pass started from, then kernel 3 by half
        // the phase of the returned field against the recycled field it went
        // round from.
        if (lock && it % 4 == 0) {
            propag::tunecav_wav(1, enold);
            propag::tunecav_wav(2, ewold);
            propag::correct_prop(3, 0.5 * hilbert::argument(hilbert::hprod(erecret, erecold)));
        }
        erecold = r.erec;
        enold = r.en;
        ewold = r.ew;
        if (r.errrec < init::eps_rec) break;
    }
    // After the iteration.
    r.entr = mul(m12.tmap, D(1, r.en));
    r.ewtr = mul(m22.tmap, D(2, r.ew));
    r.errec = add(mul(fl(recyc.tmap), D(3, r.eref)), fl(mul(recyc.rmapa, ein)));
    const field aN = D(1, r.en), bN = D(1, fl(mul(m12.rmapa, aN))), RTN = fl(mul(m11.rmapc, bN));
    const field aW = D(2, r.ew), bW = D(2, fl(mul(m22.rmapa, aW))), RTW = fl(mul(m21.rmapc, bW));
    r.fig = {1.0 - P(RTN) / (P(r.en) * (r11c * r11c) * (r12 * r12)),
             1.0 - P(RTW) / (P(r.ew) * (r21c * r21c) * (r22 * r22)),
             1.0 - P(fl(mul(m12.rmapa, aN))) / (P(aN) * (r12 * r12)),
             1.0 - P(fl(mul(m22.rmapa, aW))) / (P(aW) * (r22 * r22)),
             1.0 - P(RTN) / (P(bN) * (r11c * r11c)),
             1.0 - P(RTW) / (P(bW) * (r21c * r21c)),
             hilbert::coupl(RTN, r.en),
             hilbert::coupl(RTW, r.ew),
             utilities::defcoup(aN, "NE"),
             utilities::defcoup(aW, "WE"),
             utilities::defcoup(bN, "NI"),
             utilities::defcoup(bW, "WI")};
    return r;
}

}  // namespace plain

class PemlolockTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    // Plane waves on an n x n periodic grid: flat mirrors without apertures and
    // a uniform input beam, so every field stays uniform and the detector is
    // the scalar network. Arms of finesse about 120 (ITM T 0.05, ETM T 0.001),
    // under-coupled, so that the Michelson reflects most of the light.
    static Detector plane(int n)
    {
        Detector d;
        const std::string s = std::to_string(n);
        d.param("ndimx", s).param("ndimy", s).param("fenx", "0.04").param("feny", "0.04");
        d.param("eps_rec", "1e-10").param("pbl", "0.25");
        for (const char* r : {"rm11", "rm12", "rm21", "rm22", "rms"}) d.mirror(r, "1.0");
        for (const char* r : {"rayc1", "rayc2", "rayc11", "rayc21"}) d.mirror(r, "1e12");
        d.mirror("t11", "0.05").mirror("t21", "0.05").mirror("t12", "0.001").mirror("t22", "0.001");
        return d;
    }
    // The example's Gaussian beam, matched to the arms, on 16 x 16 over 0.4 m
    // with arms of finesse about 60.
    static Detector gauss()
    {
        Detector d;
        d.param("ndimx", "16").param("ndimy", "16").param("eps_rec", "1e-11").param("pbl", "0.25");
        d.mirror("t11", "0.05").mirror("t21", "0.05");
        return d;
    }
    // With uniform_beam, a uniform input beam and every map of the layout made
    // uniform with its value on the axis (the recycling mirror is built with a
    // fixed curvature radius): the fields stay uniform.
    void load(Detector d, bool uniform_beam)
    {
        d.load();
        if (uniform_beam) {
            init::e0 = uniform(init::p0);
            const std::size_t c = hilbert::idx(init::ndimx / 2 + 1, init::ndimy / 2 + 1);
            using namespace mirrors;
            for (field* f : {&m11.tmap, &m11.rmapa, &m11.rmapc, &m21.tmap, &m21.rmapa, &m21.rmapc, &m12.tmap,
                             &m12.rmapa, &m22.tmap, &m22.rmapa, &recyc.tmap, &recyc.rmapa, &recyc.rmapc,
                             &split.tmapn, &split.tmapw, &split.rmapa, &split.rmapc}) {
                const cplx v = (*f)[c];
                for (cplx& x : *f) x = v;
            }
        }
        Detector::single_mirror_kernels(d3);
    }
    // The whole model; returns what it printed.
    std::string run(const char* mode)
    {
        ::testing::internal::CaptureStdout();
        try {
            pemlo::pemlolock(init::e0, mode);
        } catch (...) {
            last_out = ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    // The carrier iteration alone (no reference modes are needed, so it also
    // runs on a 1 x 1 grid).
    pemlo::Outcome carrier_only(const char* mode)
    {
        pemlo::allocate_fields();
        pemlo::Work w;
        w.alloc();
        const pemlo::Component& c = pemlo::carrier();
        pemlo::start(c, w, init::e0);
        textio::HistoryFile story(init::get_tmp_filename(c.story));
        return pemlo::iterate(c, w, textio::is_lock(mode), story);
    }
    // Turns kernel 3 by what is left of the recycling resonance after a locked
    // carrier run (the field returned after a round trip against the recycled
    // field it came from: within the lock's tolerance), whose result fields are
    // then released.
    void resonant_recycling()
    {
        carrier_only("lock");
        field ret = propag::erecc;
        for (std::size_t q = 0; q < ret.size(); ++q) ret[q] -= mirrors::recyc.tmap[q] * init::e0[q];
        propag::correct_prop(3, -0.5 * std::arg(hilbert::hprod(propag::erecc, ret)));
        propag::release_results();
    }
    std::string results_text() const { return testenv::read_file(init::results_path()); }
    std::string story(const char* name) const { return dir.results() + "/" + name; }

    const double d3 = 20.0;  // recycling mirror to beam splitter (m)
    std::string last_out;
    testenv::ScratchDir dir;
};

}  // namespace


// The arms of the plane-wave network, detuned by 0.3 rad: a pass counter that
// is a multiple of 100 locks them when the mode is "lock" (trailing blanks
// dropped, letter case kept), and the locked arm gain P(eNC)/P(etr1C) is the
// resonant gain t11^2/(1 - r11c r12)^2 of the two-mirror cavity. In any other
// mode the kernels stay as built and the gain is that of the detuned arm.
TEST_F(PemlolockTest, LockedArmGainIsTheResonantTwoMirrorGain)
{
    for (const char* mode : {"lock", "lock   ", "LOCK", "unlock", ""}) {
        SCOPED_TRACE(std::string("mode \"") + mode + "\"");
        load(plane(1), true);
        propag::correct_prop(1, 0.3);
        propag::correct_prop(2, 0.3);
        const field k1 = propag::kernel(1), k2 = propag::kernel(2);
        const pemlo::Outcome o = carrier_only(mode);
        ASSERT_TRUE(o.converged);
        using namespace mirrors;
        const double gn = (t11 * t11) / ((1 - r11c * r12) * (1 - r11c * r12));
        const double gw = (t21 * t21) / ((1 - r21c * r22) * (1 - r21c * r22));
        const double qn = pw(propag::enc) / pw(propag::etr1c), qw = pw(propag::ewc) / pw(propag::etr2c);
        if (textio::is_lock(mode)) {
            EXPECT_NEAR(qn / gn, 1.0, 1e-3);
            EXPECT_NEAR(qw / gw, 1.0, 1e-3);
            EXPECT_NE(propag::kernel(1), k1);
        } else {
            EXPECT_LT(qn, 0.5 * gn);
            EXPECT_LT(qw, 0.5 * gw);
            EXPECT_EQ(propag::kernel(1), k1);
            EXPECT_EQ(propag::kernel(2), k2);
        }
        Detector::release();
    }
}

// Where the locks leave the plane-wave detector, its kernels first turned off
// every resonance (arms by 0.3 and -0.2 rad, the recycling path by 1 rad).
// Every reflection carries the factor i and every transmission is real, so
// each arm seen from the splitter reflects -i r_arm with
//   r_arm = t_i^2 r_e / (1 - r_ic r_e) - r_ia
// and the field inside the recycling mirror meets, per round trip, its coated
// face once and the Michelson, which returns t_bs^2 r_armN + r_bs^2 r_armW
// (the dark port dark for equal arms): rho = r_rec (t_bs^2 r_armN + r_bs^2
// r_armW). With all three cavities resonant, the recycling gain is
// T_rec / (1 - rho)^2 and each arm's gain t_i^2 / (1 - r_ic r_e)^2. The
// amplitudes are the moduli of the built maps. A loss on the north input
// mirror against the same loss on the west one gives the arm powers exchanged
// and the same recycled power.
TEST_F(PemlolockTest, LockedRecyclingGainIsThePlaneWaveGain)
{
    struct Case {
        const char* what;
        const char* loss;  // mirror record given 0.01
        double gain;       // the plane-wave gain, a guard on the amplitudes
    };
    struct Powers {
        double rec, n, w;
    };
    std::vector<Powers> got;
    for (const Case& c : {Case{"lossless", nullptr, 10.0273}, Case{"loss on ITMx", "p11c", 0.680255},
                          Case{"loss on ITMy", "p21c", 0.680219}}) {
        SCOPED_TRACE(c.what);
        Detector d = plane(1);
        if (c.loss) d.mirror(c.loss, "0.01");
        load(d, true);
        propag::correct_prop(1, 0.3);
        propag::correct_prop(2, -0.2);
        propag::correct_prop(3, 1.0);
        const pemlo::Outcome o = carrier_only("lock");
        ASSERT_TRUE(o.converged);
        EXPECT_TRUE(o.locks_settled);
        using namespace mirrors;
        auto a = [](const field& m) { return std::abs(m[0]); };
        auto r_arm = [&](const mirtype& i, const mirtype& e) {
            return a(i.tmap) * a(i.tmap) * a(e.rmapa) / (1 - a(i.rmapc) * a(e.rmapa)) - a(i.rmapa);
        };
        auto arm_gain = [&](const mirtype& i, const mirtype& e) {
            const double den = 1 - a(i.rmapc) * a(e.rmapa);
            return a(i.tmap) * a(i.tmap) / (den * den);
        };
        const double tb = a(split.tmapn), rb = a(split.rmapc);
        const double rho = a(recyc.rmapc) * (tb * tb * r_arm(m11, m12) + rb * rb * r_arm(m21, m22));
        const double gain = a(recyc.tmap) * a(recyc.tmap) / ((1 - rho) * (1 - rho));
        ASSERT_NEAR(gain, c.gain, 1e-5 * c.gain);
        const double prec = pw(propag::erecc) / pw(init::e0);
        EXPECT_NEAR(prec, gain, 1e-5 * gain);
        EXPECT_NEAR(pw(propag::enc) / pw(propag::etr1c), arm_gain(m11, m12), 1e-6 * arm_gain(m11, m12));
        EXPECT_NEAR(pw(propag::ewc) / pw(propag::etr2c), arm_gain(m21, m22), 1e-6 * arm_gain(m21, m22));
        got.push_back({prec, pw(propag::enc), pw(propag::ewc)});
        Detector::release();
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NEAR(got[1].rec, got[2].rec, 1e-4 * got[2].rec);
    EXPECT_NEAR(got[1].n, got[2].w, 1e-4 * got[2].w);
    EXPECT_NEAR(got[1].w, got[2].n, 1e-4 * got[2].n);
}

// Exit test and verdict: an error equal to eps_rec goes on (strict test), the
// next double above it stops an unlocked run at pass 0 and the verdict prints
// 0. A locked run cannot stop there: its first lock step (after pass 0) turns
// the detuned arm and has not settled, so the run goes on until its locks
// have. The history holds (it, errn, errw, errrec) for every pass index that
// is a multiple of 100.
TEST_F(PemlolockTest, ExitTestVerdictAndHistory)
{
    load(plane(1), true);
    propag::correct_prop(1, 0.3);
    const pemlo::Outcome first = carrier_only("lock");
    ASSERT_TRUE(first.converged);
    EXPECT_TRUE(first.locks_settled);
    ASSERT_GT(first.it, 200);
    const auto h = testenv::read_lines(story("storyC"));
    ASSERT_EQ(h.size(), static_cast<std::size_t>(first.it / 100 + 1));
    for (std::size_t k = 0; k < h.size(); ++k) {
        const auto v = items(h[k]);
        ASSERT_EQ(v.size(), 4u) << h[k];
        EXPECT_EQ(v[0], std::to_string(100 * k));
    }
    const auto last = items(h.back());
    if (first.it % 100 == 0) {
        EXPECT_EQ(real_of(last[3]), first.errrec);
    }
    const double err0 = real_of(items(h[0])[3]);
    ASSERT_GT(err0, 0.0);
    Detector::release();

    struct Case {
        double eps;
        const char* mode;
        bool stops_at_0;
    };
    const double above = std::nextafter(err0, HUGE_VAL);
    for (const Case& c : {Case{err0, "unlock", false}, Case{above, "unlock", true}, Case{above, "lock", false}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.eps));
        load(plane(1), true);
        propag::correct_prop(1, 0.3);
        const field k1 = propag::kernel(1);
        init::eps_rec = c.eps;
        const pemlo::Outcome o = carrier_only(c.mode);
        ASSERT_TRUE(o.converged);
        if (textio::is_lock(c.mode)) {
            EXPECT_NE(propag::kernel(1), k1);
        } else {
            EXPECT_EQ(propag::kernel(1), k1);
        }
        if (c.stops_at_0) {
            EXPECT_EQ(o.it, 0);
            EXPECT_EQ(o.errrec, err0);
            textio::HistoryFile story(init::get_tmp_filename("storyC"));
            ::testing::internal::CaptureStdout();
            pemlo::verdict(pemlo::carrier(), o, story);
            const auto out = ::testing::internal::GetCapturedStdout();
            std::ostringstream want;
            want << " number of iterations for the convergence of the carrier= 0\n convergence errors= "
                 << textio::free_real(o.errn) << " " << textio::free_real(o.errw) << " " << textio::free_real(o.errrec)
                 << "\n";
            EXPECT_EQ(out, want.str());
        } else {
            EXPECT_GT(o.it, 0);
        }
        Detector::release();
    }
}

// A zero input beam leaves every field without power: every error is 0/0,
// never below eps_rec, so the carrier's first pass stops the run, saying that
// no light enters, status 1, with nothing written to the history or the
// results file.
TEST_F(PemlolockTest, ZeroInputBeamEndsWithoutConvergence)
{
    load(plane(1), true);
    for (cplx& v : init::e0) v = 0;
    const std::string before = results_text();
    try {
        run("lock");
        ADD_FAILURE() << "no error";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(std::string(e.what()).rfind(" single recycling mirror, carrier: no light enters the recycled field "
                                              "(its power stays 0 at pass 0)", 0), 0u) << e.what();
    }
    EXPECT_EQ(last_out, "");
    EXPECT_TRUE(testenv::read_lines(story("storyC")).empty());
    EXPECT_EQ(results_text(), before);
    EXPECT_FALSE(std::filesystem::exists(story("storyLSB")));
}

// The results file is opened for the carrier report, as an existing file: a
// missing one ends the run with status 2 and a message naming it.
TEST_F(PemlolockTest, MissingResultsFile)
{
    load(plane(8), true);
    std::filesystem::remove(init::results_path());
    try {
        run("lock");
        ADD_FAILURE() << "no error";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find(init::results_path()), std::string::npos) << e.what();
    }
}

// A kernel of the layout that is not built stops the run before anything is
// allocated or written.
TEST_F(PemlolockTest, MissingKernelIsFatalBeforeAnything)
{
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        load(plane(1), true);
        propag::releaseprop(k);
        try {
            run("lock");
            ADD_FAILURE() << "no error";
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 1);
            EXPECT_NE(std::string(e.what()).find(propag::propname(k)), std::string::npos) << e.what();
        }
        EXPECT_TRUE(propag::enc.empty());
        EXPECT_FALSE(std::filesystem::exists(story("storyC")));
        Detector::release();
    }
}

// Arm figures of every component on a Gaussian beam, with and without
// apertures: propagation keeps the power, so the round-trip loss of an arm
// factors into its two screenings; mirrors wider than the window screen
// nothing. With a lossless splitter the recycled power is accounted
// for by the Michelson's return, the dark port and the two arm losses (report
// record 57 near 0).
TEST_F(PemlolockTest, ArmFiguresAndEnergyBalance)
{
    struct Case {
        const char* what;
        const char* radius;  // end-mirror radius (m)
        bool clipped;
    };
    for (const Case& c : {Case{"no aperture", "1.0", false}, Case{"clipping end mirrors", "0.05", true}}) {
        SCOPED_TRACE(c.what);
        Detector d = gauss();
        d.mirror("rm12", c.radius).mirror("rm22", c.radius).mirror("psc", "0.0").mirror("psa", "0.0");
        d.mirror("rsc", "0.5").mirror("rms", "1.0");
        if (!c.clipped) d.mirror("rm11", "1.0").mirror("rm21", "1.0");
        load(d, false);
        run("lock");
        for (int comp : {rc::c, rc::lsb, rc::usb}) {
            SCOPED_TRACE(comp);
            using namespace propag::armfam;
            auto fig = [&](int fam) { return propag::armfig[fam][comp]; };
            EXPECT_NEAR(1 - fig(lnrd), (1 - fig(scne)) * (1 - fig(scni)), 1e-12);
            EXPECT_NEAR(1 - fig(lwrd), (1 - fig(scwe)) * (1 - fig(scwi)), 1e-12);
            if (c.clipped) {
                EXPECT_GT(fig(scne), 1e-4);
                EXPECT_GT(fig(scwe), 1e-4);
            } else {
                for (int f : {scne, scni, scwe, scwi}) EXPECT_LT(std::fabs(fig(f)), 1e-12) << f;
            }
            const double prec = pw(res(rl::rec, comp));
            const double balance = prec - pw(res(rl::ref, comp)) - pw(res(rl::df, comp)) - pw(res(rl::tr1, comp)) +
                                   pw(res(rl::nref, comp)) - pw(res(rl::tr2, comp)) + pw(res(rl::wref, comp));
            EXPECT_LT(std::fabs(balance), 1e-8 * prec);
        }
        Detector::release();
    }
}

// The video sidebands at fm = 0 run on the carrier's final kernels: the same
// linear fixed point fed by the input beam scaled to pbl, so every field of
// both sidebands is the carrier's scaled by sqrt(pbl/p0), to the convergence
// of the runs.
TEST_F(PemlolockTest, SidebandsAtZeroFrequencyAreTheScaledCarrier)
{
    Detector d = gauss();
    d.param("fm", "0.0");
    load(d, false);
    run("lock");
    EXPECT_NEAR(pw(init::e0), init::pbl, 1e-12 * init::pbl);  // ein scaled in place
    const double s = std::sqrt(init::pbl / init::p0);
    for (int loc : {rl::rec, rl::rrec, rl::ref, rl::df, rl::tr1, rl::tr2, rl::n, rl::w, rl::nref, rl::wref, rl::ntr,
                    rl::wtr}) {
        field scaled = res(loc, rc::c);
        for (cplx& v : scaled) v *= s;
        for (int comp : {rc::lsb, rc::usb}) {
            EXPECT_LT(reldist(res(loc, comp), scaled), 10 * init::eps_rec) << propag::resname(loc, comp);
        }
    }
}

// A plane wave on the periodic grid with uniform maps is an eigenmode of
// every round trip: each
// arm field couples to its own round trip with 1 (the report's 1 - CNrdC is 0
// to rounding), and a real aperture makes the Gaussian arm field of the
// clipped arm leave that mode visibly.
TEST_F(PemlolockTest, EigenmodeCouplesToItsRoundTrip)
{
    load(plane(8), true);
    {
        // The report, three blocks, is noted whole where the upper sideband's ends.
        const testenv::ReportEnds ends;
        run("lock");
        EXPECT_TRUE(ends.whole_at_end()) << ends.sizes.size();
    }
    for (int comp : {rc::c, rc::lsb, rc::usb}) {
        EXPECT_NEAR(propag::armfig[propag::armfam::cnrd][comp], 1.0, 1e-12) << comp;
        EXPECT_NEAR(propag::armfig[propag::armfam::cwrd][comp], 1.0, 1e-12) << comp;
    }
    Detector::release();
    Detector d = gauss();
    d.mirror("rm12", "0.05");
    load(d, false);
    run("lock");
    EXPECT_LT(propag::armfig[propag::armfam::cnrd][rc::c], 1 - 1e-3);
}


// The results file after a complete run: the carrier's 59-record report, the
// "Perfect modes" line and 17 TEM00 records, the 160-record field analysis;
// then per sideband 54 + 1 + 14 + 160 records; 695 in all when every
// search of the TEM00 analyses succeeds. Labels are checked
// record by record, with their forms (ES13.6, the unit W); the label quirks
// of both reports stand as they are. At 6.26 MHz the sidebands are far off
// resonance in the recycling cavity: no ideal cavity shows their gain and
// reflectivity, so each sideband's recycling search fails and its one message
// takes the place of "TPR00=" and "Tmich00=" (693 records), and the run goes on.
TEST_F(PemlolockTest, ResultsFileLayout)
{
    load(plane(8), true);
    resonant_recycling();
    const std::size_t n0 = testenv::read_lines(init::results_path()).size();
    run("lock");
    const auto all = testenv::read_lines(init::results_path());
    ASSERT_EQ(all.size() - n0, 693u);
    const std::vector<std::string> l(all.begin() + static_cast<long>(n0), all.end());

    auto check_label = [&](std::size_t at, const std::string& label, char form) {
        const std::string& line = l.at(at);
        if (form == 'f') {
            EXPECT_EQ(line, " " + label) << at;
        } else {
            ASSERT_EQ(line.rfind(label, 0), 0u) << at << ": " << line;
            EXPECT_EQ(line.size(), label.size() + 13 + (form == 'A' ? 1 : 0)) << line;
            if (form == 'A') {
                EXPECT_EQ(line.back(), 'W') << line;
            }
            double v = 0;
            EXPECT_TRUE(textio::parse_real(items(line.substr(label.size(), 13)).at(0), v)) << line;
        }
    };
    // Carrier report.
    for (std::size_t k = 0; k < 59; ++k) check_label(k, carrier_report[k].text, carrier_report[k].form);
    // Sideband reports: the lower labels, the upper ones with USB/UPPER, except
    // record 29 with one blank before LWrd.
    auto sideband = [](const std::string& lower, bool upper) {
        if (!upper) return lower;
        if (lower == "Losses during a round trip (mirror losses not included)LWrdLSB=")
            return std::string("Losses during a round trip (mirror losses not included) LWrdUSB=");
        std::string s = lower;
        for (const auto& [a, b] : {std::pair<std::string, std::string>{"LSB", "USB"}, {"LOWER", "UPPER"}})
            for (std::size_t p = s.find(a); p != std::string::npos; p = s.find(a, p)) s.replace(p, a.size(), b);
        return s;
    };
    const std::size_t car_end = 59 + 18 + 160;
    for (int u = 0; u <= 1; ++u) {
        const std::size_t base = car_end + static_cast<std::size_t>(u) * (54 + 14 + 160);
        for (std::size_t k = 0; k < 54; ++k)
            check_label(base + k, sideband(lower_report[k], u == 1), k < 5 ? 'f' : carrier_report[k + 5].form);
    }
    // TEM00 blocks.
    const std::string perfect0 = "Perfect modes = TEM(m,n,z=      0.000m) of width       0.008m in z=0";
    const std::string perfect3 = "Perfect modes = TEM(m,n,z=   2999.900m) of width       0.008m in z=0";
    const std::vector<std::string> car_tem = {"*************** Analyzis of the carrier ***************", " ",
                                              "CARRIER CALCULATIONS", "Rnord00=", "Gnord00=", "TNI00=", "TNE00=",
                                              "Rwest00=", "Gwest00=", "TWI00=", "TWE00=", "Rrec00=", "Grec00=",
                                              "Rmich00=", "1-C(TEM00)=", "TPR00=", "Tmich00="};
    EXPECT_EQ(l[59], perfect0);
    for (std::size_t k = 0; k < car_tem.size(); ++k) {
        const auto it = items(l[60 + k]);
        if (k < 3) {
            EXPECT_EQ(l[60 + k], " " + car_tem[k]);
        } else {
            ASSERT_EQ(it.size(), 2u) << l[60 + k];
            EXPECT_EQ(it[0], car_tem[k]);
            real_of(it[1]);
        }
    }
    for (int u = 0; u <= 1; ++u) {
        const std::size_t at = car_end + static_cast<std::size_t>(u) * (54 + 14 + 160) + 54;
        EXPECT_EQ(l[at], perfect0);
        const std::string Lo = u ? "Upper" : "Lower", LO = u ? "UPPER" : "LOWER";
        EXPECT_EQ(l[at + 1], " *************** Analyzis of the " + Lo + " Sideband ***************");
        EXPECT_EQ(l[at + 3], " " + LO + " SIDEBAND CALCULATIONS");
        const std::vector<std::string> names = {"Rnord00=", "Gnord00=", "TNI00=", "TNE00=", "Rwest00=", "Gwest00=",
                                                "TWI00=", "TWE00=", "1-C(TEM00)="};
        for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(items(l[at + 4 + k]).at(0), names[k]);
        EXPECT_EQ(l[at + 13], " no convergence for the recycling cavity calculations");
    }
    // Field analyses: a separator, nine blocks of title + 11 + two separators,
    // the far "Perfect modes" line, then the two propagated arm fields and the
    // three couplings.
    for (int comp = 0; comp < 3; ++comp) {
        const std::size_t a = comp == 0 ? 77 : car_end + static_cast<std::size_t>(comp - 1) * 228 + 68;
        const std::string S = comp == 0 ? "C" : comp == 1 ? "LSB" : "USB";
        EXPECT_EQ(l[a], "  ");
        for (std::size_t b = 0; b < 9; ++b) {
            const std::size_t t = a + 1 + 14 * b;
            EXPECT_EQ(l[t].rfind(" ***** ", 0), 0u) << l[t];
            EXPECT_EQ(l[t + 1], " ***Coupling with perfect modes***");
            EXPECT_EQ(l[t + 11].rfind("ymoy=", 0), 0u);
            EXPECT_EQ(l[t + 12], "  ");
            EXPECT_EQ(l[t + 13], "  ");
        }
        EXPECT_EQ(l[a + 1], " ***** Dark fringe before OMC : edf" + S + " *****");
        EXPECT_EQ(l[a + 127], perfect3);
        EXPECT_EQ(l[a + 128], "  ");
        const std::string words = comp == 0 ? "carrier" : comp == 1 ? "lower sideband" : "upper sideband";
        if (comp == 0) {
            EXPECT_EQ(l[a + 1 + 14 * 5], " ***** X arm intracavity field : eXC *****");
            EXPECT_EQ(l[a + 129], " ***** X arm intracavity field at 3km : diffract(1,eXC) *****");
            EXPECT_EQ(l[a + 143], " ***** Y arm intracavity field at 3km : diffract(2,eYC) *****");
        } else {
            EXPECT_EQ(l[a + 1 + 14 * 2], " ***** Recycled field on the North Input Mirror : etr1" + S + " *****");
            EXPECT_EQ(l[a + 129], " ***** North intracavity field at 3km : diffract(1,eN" + S + ") *****");
            EXPECT_EQ(l[a + 143], " ***** West intracavity field at 3km : diffract(2,eW" + S + ") *****");
        }
        EXPECT_EQ(l[a + 155], "  ");
        EXPECT_EQ(l[a + 156], "  ");
        check_label(a + 157, "1-Coupling(North intracavity " + words + "," + words + " before north input)=", 'B');
        check_label(a + 158, "1-Couplin(West intracavity " + words + "," + words + " before west input)=", 'B');
        check_label(a + 159, "1-Coupling(North intracavity " + words + ",West intracavity " + words + ")=", 'B');
    }
    // Eleven dumps per component, each the closed 9 x 9 grid after 6 header records.
    for (const char* S : {"C", "LSB", "USB"})
        for (const char* name : {"erec", "etr1", "etr2", "eRrec", "eN", "eW", "eNtr", "eWtr", "eNref", "eWref", "edf"})
            EXPECT_EQ(testenv::read_lines(dir.results() + "/" + name + S).size(), 6u + 81u) << name << S;
    // History files complete and closed.
    for (const char* h : {"storyC", "storyLSB", "storyUSB"}) EXPECT_FALSE(testenv::read_lines(story(h)).empty()) << h;
}

// The TEM00 analysis of the plane-wave arms (TEM00 powers are plain powers,
// no diffraction): the ideal cavity that shows the arm's gain and
// reflectivity has the input mirror's transmission t11^2 and, as end loss,
// the round-trip loss p11c + p12 + t12^2 (the coating loss of the input
// mirror moved to the end mirror, which the ideal cavity's lossless input
// mirror asks for).
TEST_F(PemlolockTest, Tem00FitOfThePlaneWaveArms)
{
    Detector d = plane(8);
    d.mirror("p12", "3e-4").mirror("p22", "1e-3");
    load(d, true);
    run("lock");
    const auto l = testenv::read_lines(init::results_path());
    auto value = [&](const std::string& name) {
        for (const std::string& line : l) {
            const auto it = items(line);
            if (it.size() == 2 && it[0] == name) return real_of(it[1]);
        }
        ADD_FAILURE() << name;
        return 0.0;
    };
    using namespace mirrors;
    EXPECT_NEAR(value("TNI00="), t11 * t11, 1e-3 * t11 * t11);
    EXPECT_NEAR(value("TNE00="), p11c + p12 + t12 * t12, 1e-3 * (p11c + p12 + t12 * t12));
    EXPECT_NEAR(value("TWI00="), t21 * t21, 1e-3 * t21 * t21);
    EXPECT_NEAR(value("TWE00="), p21c + p22 + t22 * t22, 1e-3 * (p21c + p22 + t22 * t22));
}

// TEM00 analysis on hand-made uniform fields (their TEM00 powers are their
// powers times one common coupling): targets made by cavparam are found back
// by the search (phase 0 for the carrier, 2.3 for a sideband); a zero field
// before the west arm (0/0 targets) makes the carrier's search fail, which
// writes its one message and goes on; a sideband arm whose gain and
// reflectivity do not exceed 1 together (or are not numbers) is not searched.
TEST_F(PemlolockTest, Tem00SearchesOnHandMadeFields)
{
    struct Case {
        const pemlo::Component* c;
        double phase;
        bool west_zero;        // etr2 without power
        const char* west_msg;  // the record replacing TWI00=, TWE00=
    };
    const std::vector<Case> cases = {
        {&pemlo::carrier(), 0.0, true, "no convergence for the west arm calculations"},
        {&pemlo::lower_sideband(), 2.3, true, "no possible automatic calculations of TWI00 and TWE00"},
        {&pemlo::upper_sideband(), 2.3, false, "no possible automatic calculations of TWI00 and TWE00"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.c->suffix);
        load(plane(8), true);
        pemlo::allocate_fields();
        const double T = 1.2 * mirrors::t11 * mirrors::t11, L2 = 0.008;
        double r = 0, g = 0;
        utilities::cavparam(T, 0.0, L2, k.phase, r, g);
        auto set = [&](int loc, double p) { propag::resfields[loc][k.c->comp] = uniform(p); };
        set(rl::tr1, 1.0);
        set(rl::n, g);
        set(rl::nref, r);
        set(rl::tr2, k.west_zero ? 0.0 : 1.0);
        set(rl::w, 0.3);
        set(rl::wref, 0.6);  // gain + reflectivity 0.9
        set(rl::rec, 30.0);
        set(rl::rrec, 0.5);
        set(rl::ref, 10.0);
        set(rl::df, 1e-3);
        const std::size_t n0 = testenv::read_lines(init::results_path()).size();
        pemlo::tem00(*k.c);
        const auto all = testenv::read_lines(init::results_path());
        const std::vector<std::string> l(all.begin() + static_cast<long>(n0), all.end());
        EXPECT_EQ(l.at(0).rfind("Perfect modes = TEM(m,n,z=", 0), 0u);
        EXPECT_EQ(items(l.at(4))[0], "Rnord00=");
        EXPECT_EQ(items(l.at(6))[0], "TNI00=");
        EXPECT_EQ(items(l.at(7))[0], "TNE00=");
        EXPECT_NEAR(pemlo::tni00, T, 1e-9);
        EXPECT_NEAR(pemlo::tne00, L2, 1e-9);
        EXPECT_NEAR(real_of(items(l.at(6))[1]), T, 1e-9);
        EXPECT_EQ(l.at(10), std::string(" ") + k.west_msg);
        EXPECT_EQ(items(l.at(11))[0], k.c->recycling_ratios ? "Rrec00=" : "1-C(TEM00)=");
        // The records after the west block: the recycling block, its search
        // message or its two values.
        const std::size_t expected = 1 + 3 + 4 + 3 + (k.c->recycling_ratios ? 4 : 1) + (pemlo::testeur ? 1 : 2);
        EXPECT_EQ(l.size(), expected);
        Detector::release();
    }
}

// Sidebands of a symmetric detector with its carrier locked in both arms and
// resonant in the recycling cavity: at a small fm (well inside an arm's
// linewidth) the lower and upper sidebands are mirror images about the
// carrier's resonances and carry the same powers. After the model returns,
// kernels 1 to 5 are, sample for sample, those the carrier run ended with, and
// the input beam holds the sideband power.
TEST_F(PemlolockTest, SymmetricSidebandsAndKernelsAfterReturn)
{
    struct Case {
        const char* mode;
        const char* fm;
    };
    for (const Case& c : {Case{"lock", "200.0"}, Case{"unlock", "6.26408e6"}}) {
        SCOPED_TRACE(c.mode);
        Detector d = plane(8);
        d.param("fm", c.fm);
        load(d, true);
        const bool lock = textio::is_lock(c.mode);
        if (lock) resonant_recycling();
        // The carrier-end kernels, from the carrier run alone.
        std::vector<field> built, carrier_end;
        for (int k = 1; k <= 5; ++k) built.push_back(propag::kernel(k));
        carrier_only(c.mode);
        for (int k = 1; k <= 5; ++k) carrier_end.push_back(propag::kernel(k));
        for (int k = 1; k <= 5; ++k) propag::kernel(k) = built[static_cast<std::size_t>(k - 1)];
        propag::release_results();

        run(c.mode);
        for (int k = 1; k <= 5; ++k) EXPECT_EQ(propag::kernel(k), carrier_end[static_cast<std::size_t>(k - 1)]) << k;
        if (lock) {
            EXPECT_NE(carrier_end[0], built[0]);
            for (int loc : {rl::n, rl::w, rl::rec, rl::rrec, rl::ntr}) {
                const double pl = pw(res(loc, rc::lsb)), pu = pw(res(loc, rc::usb));
                EXPECT_NEAR(pl, pu, 1e-6 * pu) << propag::resname(loc, rc::lsb);
            }
            // The sidebands are off resonance, visibly.
            const double s2 = init::pbl / init::p0;
            EXPECT_LT(pw(res(rl::n, rc::lsb)), 0.9 * s2 * pw(res(rl::n, rc::c)));
        } else {
            EXPECT_EQ(carrier_end, built);
        }
        EXPECT_NEAR(pw(init::e0), init::pbl, 1e-12);
        Detector::release();
    }
}

// With no sideband power the sidebands carry no light: neither sideband run
// is iterated, their fields stay zero, and the run ends normally after the
// carrier's complete output.
TEST_F(PemlolockTest, NoSidebandPowerLeavesTheSidebandsDark)
{
    Detector d = plane(2);
    d.param("pbl", "0.0");
    load(d, true);
    const std::size_t n0 = testenv::read_lines(init::results_path()).size();
    const testenv::ReportEnds ends;
    const std::string out = run("lock");
    EXPECT_EQ(out.rfind(" number of iterations for the convergence of the carrier=", 0), 0u) << out;
    // The report is whole with the carrier's block, and noted so.
    EXPECT_TRUE(ends.whole_at_end()) << ends.sizes.size();
    const auto l = testenv::read_lines(init::results_path());
    EXPECT_GT(l.size() - n0, 59u + 16u + 160u);
    EXPECT_EQ(l.back().rfind("1-Coupling(North intracavity carrier,West intracavity carrier)=", 0), 0u) << l.back();
    EXPECT_FALSE(std::filesystem::exists(story("storyLSB")));
    EXPECT_FALSE(std::filesystem::exists(story("storyUSB")));
    for (int comp : {propag::rescomp::lsb, propag::rescomp::usb})
        for (int loc : {propag::resloc::rec, propag::resloc::n, propag::resloc::w, propag::resloc::df})
            for (const cplx& z : res(loc, comp)) EXPECT_EQ(z, cplx(0, 0));
}

// With the Laguerre-Gauss form "sin" (the run's beam stays Hermite-Gauss) the
// reference-mode build of the TEM00 analysis leaves the basis at "LG", where
// the fundamental mode vanishes. The model reads only e00 and the
// Hermite-Gauss modes, so the whole run follows as with the form "cos": the
// same results file record by record and the same dumps, except the two
// values of each sideband report that rest on the output mode cleaner's
// reference, now that vanished mode: they are undefined, each with one
// warning line. Outside the model such a mode still stops the run.
TEST_F(PemlolockTest, SinFormOfTheLaguerreGaussModes)
{
    struct Out {
        std::vector<std::string> results, dumps;
        std::string terminal;
    };
    auto run_with = [&](const char* lgtype) {
        Detector d = plane(8);
        d.param("lgtype", lgtype);
        load(d, true);
        const std::size_t n0 = testenv::read_lines(init::results_path()).size();
        Out o;
        o.terminal = run("lock");
        const auto all = testenv::read_lines(init::results_path());
        o.results.assign(all.begin() + static_cast<long>(n0), all.end());
        for (const char* S : {"C", "LSB", "USB"})
            for (const char* name :
                 {"erec", "etr1", "etr2", "eRrec", "eN", "eW", "eNtr", "eWtr", "eNref", "eWref", "edf"})
                o.dumps.push_back(testenv::read_file(dir.results() + "/" + name + S));
        Detector::release();
        return o;
    };
    const Out cos = run_with("cos");
    const Out sin = run_with("sin");
    EXPECT_TRUE(textio::same(init::lgtype, "sin"));
    ASSERT_EQ(sin.results.size(), cos.results.size());
    EXPECT_GT(sin.results.size(), 3u * 228u);
    const std::string omc_rows[] = {"Dark fringe power(after OMC)=", "Contrast defect(after OMC)="};
    int undefined = 0;
    for (std::size_t k = 0; k < sin.results.size(); ++k) {
        const std::string& l = sin.results[k];
        const bool omc = l.rfind(omc_rows[0], 0) == 0 || l.rfind(omc_rows[1], 0) == 0;
        if (omc && k > 59) {  // a sideband report
            EXPECT_NE(l.find("NaN"), std::string::npos) << l;
            EXPECT_NE(cos.results[k].find("E"), std::string::npos) << cos.results[k];
            ++undefined;
        } else {
            EXPECT_EQ(l, cos.results[k]) << k;
        }
    }
    EXPECT_EQ(undefined, 4);
    EXPECT_TRUE(sin.dumps == cos.dumps);
    EXPECT_EQ(cos.terminal.find("warning"), std::string::npos) << cos.terminal;
    for (const std::string& row : omc_rows) {
        const std::string w = " warning: undefined value (zero or undefined power) in the row " + row + "\n";
        const auto first = sin.terminal.find(w);
        ASSERT_NE(first, std::string::npos) << sin.terminal;
        EXPECT_NE(sin.terminal.find(w, first + 1), std::string::npos) << sin.terminal;
    }
    std::size_t warnings = 0;
    for (auto at = sin.terminal.find(" warning:"); at != std::string::npos; at = sin.terminal.find(" warning:", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 4u) << sin.terminal;

    // The mode builder's guard for every other caller.
    Detector d = plane(8);
    d.param("lgtype", "sin");
    d.load();
    init::base = "LG";
    EXPECT_THROW(hilbert::deftem(0, 0, init::w0, 0.0, 0.0, 0.0), textio::RunError);
    {
        const hilbert::VanishingModesAllowed allow;
        const field e = hilbert::deftem(0, 0, init::w0, 0.0, 0.0, 0.0);
        EXPECT_TRUE(std::isnan(e[0].real()));
        EXPECT_GT(pw(hilbert::deftem(0, 1, init::w0, 0.0, 0.0, 0.0)), 0.99);
    }
    EXPECT_THROW(hilbert::deftem(0, 0, init::w0, 0.0, 0.0, 0.0), textio::RunError);
}

// A sideband sees every path longer by its propagation phase, 2 pi fm L / c
// for the upper and the opposite for the lower one. With the carrier's north
// arm detuned (unlocked) by exactly the phase 2 pi fm brasn / c from
// resonance, the lower sideband is resonant in that arm (the resonant
// two-mirror gain) and the upper one twice as far off; the west arm, left
// resonant for the carrier, treats both sidebands alike.
TEST_F(PemlolockTest, DetunedArmIsResonantForTheLowerSidebandOnly)
{
    load(plane(8), true);
    carrier_only("lock");  // kernels 1 and 2 turned onto the carrier's resonance
    propag::release_results();
    const double delta = 0.3;
    init::fm = delta * 299792458.0 / (2 * M_PI * init::brasn);
    propag::correct_prop(1, delta);
    run("unlock");
    using namespace mirrors;
    const double gn = (t11 * t11) / ((1 - r11c * r12) * (1 - r11c * r12));
    auto gain = [](int n, int tr, int comp) { return pw(res(n, comp)) / pw(res(tr, comp)); };
    EXPECT_NEAR(gain(rl::n, rl::tr1, rc::lsb) / gn, 1.0, 1e-3);
    EXPECT_LT(gain(rl::n, rl::tr1, rc::usb), 0.2 * gn);
    EXPECT_LT(gain(rl::n, rl::tr1, rc::c), 0.5 * gn);
    EXPECT_NEAR(gain(rl::w, rl::tr2, rc::lsb), gain(rl::w, rl::tr2, rc::usb), 1e-9 * gn);
}

// A few passes of the carrier (with its lock steps) and of the lower sideband on
// an 8 x 8 grid where every mirror map, the input beam and the distance from
// the recycling mirror to the splitter break every symmetry, against the plain
// transcription above: the same fields, errors, arm figures and kernels to the
// last bit, on one thread and on four.
TEST_F(PemlolockTest, AgreesWithThePlainTranscription)
{
    Detector d = plane(8);
    d.param("fm", "3.7e4");
    d.mirror("rm11", "0.015").mirror("rm12", "0.014").mirror("rm21", "0.016").mirror("rm22", "0.013");
    load(d, false);
    init::prbs = 7.5;
    using namespace mirrors;
    double seed = 0.1;
    for (auto [f, a] : std::vector<std::pair<field*, double>>{
             {&recyc.tmap, 0.2}, {&recyc.rmapa, 0.97}, {&recyc.rmapc, 0.97}, {&split.tmapn, 0.7},
             {&split.tmapw, 0.7}, {&split.rmapa, 0.7}, {&split.rmapc, 0.7}, {&m11.tmap, 0.2}, {&m11.rmapa, 0.97},
             {&m11.rmapc, 0.97}, {&m21.tmap, 0.25}, {&m21.rmapa, 0.96}, {&m21.rmapc, 0.96}, {&m12.tmap, 0.05},
             {&m12.rmapa, 0.99}, {&m22.tmap, 0.06}, {&m22.rmapa, 0.99}}) {
        testenv::lopsided(*f, a, seed);
        seed += 0.77;
    }
    testenv::lopsided(init::e0, 1.0, 5.3);
    const field ein = init::e0;
    std::vector<field> built;
    for (int k = 1; k <= 5; ++k) built.push_back(propag::kernel(k));
    auto kernels = [] {
        std::vector<field> v;
        for (int k = 1; k <= 5; ++k) v.push_back(propag::kernel(k));
        return v;
    };
    auto set_kernels = [](const std::vector<field>& v) {
        for (int k = 1; k <= 5; ++k) propag::kernel(k) = v[static_cast<std::size_t>(k - 1)];
    };

    // The carrier over nine passes (lock steps after passes 0, 4 and 8, none
    // of them settled: the run meets its pass limit). The sideband, whose
    // first errors grow, makes three passes.
    init::eps_rec = 0;
    const int car_last = 8;
    const plain::Result car = plain::component(ein, true, true, 0, car_last + 1);
    const std::vector<field> car_end = kernels();
    init::eps_rec = 0;
    const int low_passes = 3;
    const plain::Result low = plain::component(ein, false, false, -1.0, low_passes);
    const std::vector<field> low_end = kernels();
    ASSERT_EQ(car.errors.size(), static_cast<std::size_t>(car_last + 1));
    EXPECT_NE(car_end[0], built[0]);
    EXPECT_NE(car_end[2], built[2]);
    EXPECT_NE(low_end[2], car_end[2]);

    const int threads0 = parallel::threads();
    const std::size_t min_work = parallel::set_min_work(0);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        parallel::set_threads(threads);
        const unsigned long long shared = parallel::shared_jobs();
        set_kernels(built);
        pemlo::allocate_fields();
        pemlo::Work w;
        w.alloc();
        textio::HistoryFile story(init::get_tmp_filename("storyC"));
        auto compare = [&](const pemlo::Component& c, const plain::Result& want, const pemlo::Outcome& o) {
            SCOPED_TRACE(c.suffix);
            pemlo::figures(c, w, ein);
            EXPECT_EQ(o.errrec, want.errrec);
            EXPECT_EQ(o.errn, want.errn);
            EXPECT_EQ(o.errw, want.errw);
            const std::pair<int, const field*> fields[] = {
                {rl::tr1, &want.etr1}, {rl::tr2, &want.etr2},  {rl::n, &want.en},     {rl::w, &want.ew},
                {rl::nref, &want.enref}, {rl::wref, &want.ewref}, {rl::df, &want.edf},   {rl::ref, &want.eref},
                {rl::rec, &want.erec},  {rl::ntr, &want.entr},   {rl::wtr, &want.ewtr}, {rl::rrec, &want.errec}};
            for (const auto& [loc, f] : fields) EXPECT_TRUE(res(loc, c.comp) == *f) << propag::resname(loc, c.comp);
            namespace af = propag::armfam;
            const int fams[] = {af::lnrd, af::lwrd, af::scne, af::scwe, af::scni, af::scwi,
                                af::cnrd, af::cwrd, af::defcoupne, af::defcoupwe, af::defcoupni, af::defcoupwi};
            for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(propag::armfig[fams[j]][c.comp], want.fig[j]) << j;
        };
        // The carrier through the model's iteration, locks included; at its
        // pass limit it names the three unsettled locks.
        pemlo::start(pemlo::carrier(), w, ein);
        ::testing::internal::CaptureStdout();
        const pemlo::Outcome oc = pemlo::iterate(pemlo::carrier(), w, true, story, car_last);
        const std::string said = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(oc.converged);
        EXPECT_FALSE(oc.locks_settled);
        EXPECT_EQ(oc.it, car_last + 1);
        for (const char* lock : {"north arm lock", "west arm lock", "recycling cavity lock"})
            EXPECT_NE(said.find(std::string(" No convergence of the ") + lock + ". Lock error="), std::string::npos)
                << said;
        compare(pemlo::carrier(), car, oc);
        EXPECT_TRUE(kernels() == car_end);
        // The lower sideband from the carrier-end kernels: its start with the
        // detuning, then its passes, each from the fields of the previous one.
        const pemlo::Component& lsb = pemlo::lower_sideband();
        pemlo::start(lsb, w, ein);
        pemlo::Outcome ol;
        for (int it = 0; it < low_passes; ++it) {
            pemlo::pass(lsb, w);
            ol.errrec = propag::relerr(w.erecold, res(rl::rec, rc::lsb), pw(w.erecold));
            ol.errn = propag::relerr(w.enold, res(rl::n, rc::lsb), pw(w.enold));
            ol.errw = propag::relerr(w.ewold, res(rl::w, rc::lsb), pw(w.ewold));
            w.erecold = res(rl::rec, rc::lsb);
            w.enold = res(rl::n, rc::lsb);
            w.ewold = res(rl::w, rc::lsb);
        }
        compare(lsb, low, ol);
        EXPECT_TRUE(kernels() == low_end);
        if (threads > 1) {
            EXPECT_GT(parallel::shared_jobs(), shared);
        }
        propag::release_results();
    }
    parallel::set_threads(threads0);
    parallel::set_min_work(min_work);
}
