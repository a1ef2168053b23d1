// The central interferometer: dark fringe and its detuning, energy balance,
// agreement with a plain formula-by-formula transcription, the
// anti-reflective-face beams of the splitter plate, the report, the history
// file, the terminal lines and the lock modes.
#include "interferometers/citf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "propagation/lockschedule.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"
#include "beams/tilt.hpp"
#include "support/plainfield.hpp"

namespace {

using testenv::Detector;

double pw(const field& f) { return hilbert::power(f); }

// Labels of the report rows 2..12 and their units.
struct Label {
    const char* text;
    std::size_t bytes;
    const char* unit;
};
const std::array<Label, 11> labels{{
    {"Power of the beam transmitted by North input mirror  P(eoutX)=", 62, "W"},
    {"Power of the beam transmitted by West input mirror  P(eoutY)=", 61, "W"},
    {"Power of the beam reflected to the laser  P(eRrec)=", 51, "W"},
    {"Power of the beam reflected by Mich  P(eref)=", 45, "W"},
    {"P.Recycled beam power  P(erec)=", 31, "W"},
    {"P.Recycling gain  P(erec)/P(ein)=", 33, ""},
    {"S.Recycled beam power  P(esrec)=", 32, "W"},
    {"Dark fringe power P(edf)=", 25, "W"},
    {"Contrast defect  2P(edf)/P(erec)=", 33, ""},
    {"Michelson reflectivity  ts\xC2\xB2*r11a+rs\xC2\xB2*r21a=", 44, ""},
    {"Losses during a round trip (losses of the mirrors not included)=", 64, ""},
}};
enum Row { eoutX, eoutY, eRrec, eref, erec, gain, esrec, edf, cdef, rmich, rtl };

// Every value of the kernel slots 3..10.
std::array<field, 11> kernels()
{
    std::array<field, 11> k;
    for (int s = 3; s <= 10; ++s) k[s] = propag::kernel(s);
    return k;
}
void restore(const std::array<field, 11>& k)
{
    for (int s = 3; s <= 10; ++s) propag::kernel(s) = k[s];
}

// Samples of a field file (closed grid, or the open grid of a one-sample axis).
field read_field_file(const std::string& path)
{
    const auto l = testenv::read_lines(path);
    const int nx = init::ndimx, ny = init::ndimy;
    const bool oned = nx == 1 || ny == 1;
    const int n1 = oned ? nx : nx + 1, n2 = oned ? ny : ny + 1;
    EXPECT_EQ(l.size(), static_cast<std::size_t>(6 + n1 * n2)) << path;
    field f = hilbert::newfield();
    std::size_t r = 6;
    for (int i = 1; i <= n1; ++i)
        for (int j = 1; j <= n2; ++j, ++r) {
            if (r >= l.size()) return f;
            std::istringstream s(l[r]);
            std::string a, b;
            s >> a >> b;
            double re = 0, im = 0;
            EXPECT_TRUE(textio::parse_real(a, re) && textio::parse_real(b, im)) << l[r];
            if (i <= nx && j <= ny) f[hilbert::idx(i, j)] = cplx(re, im);
        }
    return f;
}

// ---------------------------------------------------------------------------
// Plain transcription of the model, formula by formula, every operation a new
// field: the reference for the pass order, the mirroring and the kernels.
// ---------------------------------------------------------------------------
namespace plain {

using namespace plainf;

struct Result {
    field erec, esrec, edf, etr1, etr2, eRrec, eoutX, eoutY, eref, eret, erecold;
    int passes = 0;
};

// The model with its eight substrate terms (computed only when rsar != 0).
Result citf(const field& ein, bool lock)
{
    using namespace mirrors;
    const field zero = hilbert::newfield();
    const double tsar2 = tsar * tsar;
    const field e0tr = mul(prm1.tmap, ein);
    field erecold = mul(scale(surt, prm1.tmap), ein);
    auto ebs_of = [](const field& x) {
        return D(3, fl(mul(prm3.rmapc, D(7, fl(mul(prm2.rmapa, D(6, x)))))));
    };
    auto esbs_of = [](const field& x) {
        return D(10, fl(mul(srm3.rmapc, D(9, fl(mul(srm2.rmapa, D(8, x)))))));
    };
    auto esr1_of = [](const field& x) {
        return D(8, fl(mul(srm2.rmapa, D(9, fl(mul(srm3.rmapc, D(10, x)))))));
    };
    // A field leaving the splitter toward PR3 carried back to PR1.
    auto back_of = [](const field& z) { return D(6, fl(mul(prm2.rmapa, D(7, fl(mul(prm3.rmapc, D(3, z))))))); };

    // The recycled light alone at the dark-port side of the splitter, north and
    // west returns (without the anti-reflective face's factors).
    auto dark_north = [](const field& ebs) {
        return fl(mul(split.rmapa, D(4, fl(mul(m11.rmapa, D(4, mul(split.tmapn, ebs)))))));
    };
    auto dark_west = [](const field& ebs) {
        return mul(split.tmapw, D(5, fl(mul(m21.rmapa, D(5, fl(mul(split.rmapc, ebs)))))));
    };

    // First pass: the signal-recycling start field.
    field ebs = ebs_of(erecold);
    field esrec = fl(mul(srm1.rmapc, esr1_of(sub(dark_north(ebs), dark_west(ebs)))));
    field esrecold = esrec;

    // The locks, on the program's schedule: every fourth pass the dark fringe
    // (the west return of the recycled light against the north one) and the
    // recycling cavity (the returned field against the recycled field the pass
    // started from), frozen once settled while the error is below eps_rec.
    field etr1, etr2, enbs, ewbs, edfn, edfw, eref, back, eret, erec, edf, dfn, dfw;
    double argdf = 0, phrec = 0;
    propag::LockSchedule locks(propag::recycled_lock_times,
                               {{propag::Lock::differential, 5, &argdf, &dfw, &dfn, 4, "dark-fringe lock"},
                                {propag::Lock::phase, 6, &phrec, &eret, &erecold, 0, "recycling cavity lock"}});

    // Substrate geometry and the copies of a beam.
    const double sq2 = 1.4142135381698608, pi = 3.141592653589793;
    const double sbs = std::sqrt(2 * nbs * nbs - 1);
    const double tetg = 2 * sbs * tetas;
    const double dxg0 = sq2 * epbs / sbs;
    const double c = std::abs(std::cos(phis));
    const double dxg1 = sq2 * epbs * tetas * c;
    const double dxg2 = (1 + 2 / (sbs * sbs)) * sq2 * epbs * tetas * c;
    const double dxg3 = (1 + 4 / (sbs * sbs)) * sq2 * epbs * tetas * c;
    const double phg = 6.283185307179586 * sq2 * nbs * epbs * tetas / init::lambda +
                       6.283185307179586 * sq2 * nbs * epbs * sbs / init::lambda;
    const cplx i(0, 1), ep(std::cos(phg), std::sin(phg)), em(std::cos(phg), -std::sin(phg));
    auto copy = [&](const field& e, double d, double a) {
        return mirutils::ediaph(utilities::etilt(utilities::htrans(e, d), tetg, a, 0, 0), rms);
    };
    field egsn = zero, egsw = zero, egpw = zero, egpn = zero, egwp = zero, egnp = zero, egns = zero,
          egws = zero;
    const bool ghosts = rsar != 0.0;

    Result r;
    for (int it = 0;; ++it) {
        ebs = ebs_of(erecold);
        const field esbs = esbs_of(esrecold);
        if (ghosts) {
            egsn = add(scale(i * rsar * em, copy(esbs, dxg0 + dxg1, phis)),
                       scale(i * rsar * (rsc * rsc) * tsar2 * ep, copy(esbs, -dxg0 - dxg3, phis + pi)));
            egsw = scale(-rsc * rsar * tsar * ts * ep, copy(esbs, -dxg0 - dxg2, phis + pi));
            egpw = scale(i * rsar * (ts * ts) * ep, copy(ebs, dxg0 + dxg2, phis));
            egpn = scale(-rsar * tsar * ts * rsc * ep, copy(ebs, dxg0 + dxg3, phis));
        }
        field t1 = add(scale(tsar, mul(split.tmapn, ebs)), scale(tsar2, fl(mul(split.rmapa, esbs))));
        if (ghosts) t1 = sub(add(t1, egsn), egpn);
        etr1 = D(4, t1);
        field t2 = ghosts ? fl(add(mul(split.rmapc, ebs), egpw)) : fl(mul(split.rmapc, ebs));
        t2 = add(t2, scale(tsar, mul(split.tmapw, esbs)));
        if (ghosts) t2 = sub(t2, egsw);
        etr2 = D(5, t2);
        enbs = D(4, fl(mul(m11.rmapa, etr1)));
        ewbs = D(5, fl(mul(m21.rmapa, etr2)));
        if (ghosts) {
            egwp = scale(i * rsar * (ts * ts) * ep, copy(ewbs, -dxg0 - dxg2, phis));
            egnp = scale(-rsar * rsc * ep, copy(enbs, dxg0 + dxg2, phis + pi));
            egns = add(scale(i * rsar * em, copy(enbs, -dxg0 - dxg1, phis)),
                       scale(i * rsar * (rsc * rsc) * tsar2 * ep, copy(enbs, dxg0 + dxg3, phis + pi)));
            egws = scale(-rsc * rsar * ep, copy(ewbs, -dxg0 - dxg3, phis));
            edfn = add(scale(tsar2, fl(mul(split.rmapa, enbs))), fl(egns));
            edfw = mul(scale(tsar, split.tmapw), sub(ewbs, egws));
            eref = sub(mul(scale(tsar, fl(split.tmapn)), sub(enbs, egnp)), fl(mul(split.rmapc, add(egwp, ewbs))));
        } else {
            edfn = scale(tsar2, fl(mul(split.rmapa, enbs)));
            edfw = mul(scale(tsar, split.tmapw), ewbs);
            eref = sub(mul(scale(tsar, fl(split.tmapn)), enbs), fl(mul(split.rmapc, ewbs)));
        }
        const field esr1 = esr1_of(sub(edfn, edfw));
        edf = td1 == 1.0 ? mul(fl(srm1.tmap), esr1) : sub(edfn, edfw);
        back = back_of(eref);
        eret = fl(mul(prm1.rmapc, back));
        erec = add(eret, e0tr);
        esrec = fl(mul(srm1.rmapc, esr1));
        const double err = hilbert::disth(erec, erecold) / std::sqrt(pw(erecold));
        if (lock && locks.step_due(it)) {
            dfn = dark_north(ebs);
            dfw = dark_west(ebs);
            locks.step(it);
            locks.freeze_when_settled(err < init::eps_rec);
        }
        r.passes = it;
        if ((err < init::eps_rec && (!lock || locks.frozen())) || it == 10000) {
            // Transmitted fields: what the input mirrors transmit of the
            // fields the last pass sent to them.
            r.eoutY = mul(m21.tmap, etr2);
            r.eoutX = mul(m11.tmap, etr1);
            break;
        }
        erecold = erec;
        esrecold = esrec;
    }
    // The field the last pass returned to PR1, out through it (a lock step of
    // the last pass turns kernels after it).
    r.eRrec = add(fl(mul(prm1.rmapa, ein)), mul(fl(prm1.tmap), back));
    r.erec = erec;
    r.esrec = esrec;
    r.edf = edf;
    r.etr1 = etr1;
    r.etr2 = etr2;
    r.eref = eref;
    r.eret = eret;
    r.erecold = erecold;
    return r;
}

}  // namespace plain

class CitfTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    void load(Detector d)
    {
        d.load();
        d.recycling_beam();
        Detector::citf_kernels();
    }
    // One-sample grid: the interferometer as a network of scalar amplitudes.
    static Detector scalar()
    {
        Detector d;
        d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-13");
        return d;
    }
    static Detector grid(int n)
    {
        Detector d;
        const std::string s = std::to_string(n);
        // A 2 cm window: the recycling cavity's mode fits it and no aperture
        // clips it.
        d.param("ndimx", s).param("ndimy", s).param("eps_rec", "1e-11").param("fenx", "0.02").param("feny", "0.02");
        return d;
    }
    // Lossless input mirrors of equal transmission, lossless 50/50 splitter.
    static Detector symmetric(Detector d)
    {
        for (const char* loss : {"p11c", "p11a", "p21c", "p21a", "psc", "psa"}) d.mirror(loss, "0.0");
        d.mirror("t21", "0.014").mirror("t11", "0.014").mirror("rsc", "0.5");
        return d;
    }
    // No loss anywhere, apertures beyond the window, SR1 transmitting everything.
    static Detector lossless(Detector d)
    {
        for (const char* loss : {"p11c", "p11a", "p21c", "p21a", "psc", "psa", "pr1", "pr2", "pr3", "tr2", "tr3",
                                 "pd1", "pd2", "pd3", "td2", "td3"})
            d.mirror(loss, "0.0");
        for (const char* rad : {"rm11", "rm21", "rmprm1", "rmprm2", "rmprm3", "rms", "rmsrm1", "rmsrm2", "rmsrm3"})
            d.mirror(rad, "1.0");
        d.mirror("td1", "1.0");
        return d;
    }

    std::string run(const std::string& mode)
    {
        double x = 7;
        ::testing::internal::CaptureStdout();
        try {
            propag::citf(init::e0, mode, x, erecout, edfout);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        EXPECT_EQ(x, 0.0);
        return ::testing::internal::GetCapturedStdout();
    }
    double dark() const { return pw(edfout) / pw(erecout); }

    // The last report block: 12 records.
    std::vector<std::string> block() const
    {
        const auto l = testenv::read_lines(init::results_path());
        EXPECT_GE(l.size(), 12u);
        return {l.end() - 12, l.end()};
    }
    // The values of rows 2..12 of the last block.
    std::array<double, 11> values() const
    {
        const auto b = block();
        std::array<double, 11> v{};
        for (std::size_t r = 0; r < labels.size(); ++r) {
            const std::string& l = b[r + 1];
            const std::size_t nb = labels[r].bytes;
            EXPECT_EQ(l.substr(0, nb), labels[r].text);
            std::string num = l.substr(nb, 12);
            num = num.substr(num.find_first_not_of(' '));
            EXPECT_TRUE(textio::parse_real(num, v[r])) << l;
        }
        return v;
    }
    std::string hist() const { return dir.results() + "/story"; }

    testenv::ScratchDir dir;
    field erecout, edfout;
};

}  // namespace

// Identical lossless arms behind a 50/50 splitter: the one-shot lock puts the
// dark port on the dark fringe; turning kernel 5 either way from there lights
// it up.
TEST_F(CitfTest, SymmetricLockGivesADarkFringe)
{
    load(symmetric(grid(16)));
    run("lock");
    const double locked = dark();
    EXPECT_LT(locked, 1e-8);
    EXPECT_GT(pw(erecout) / pw(init::e0), 5.0);  // the recycling cavity is on resonance
    const auto k = kernels();
    for (double delta : {0.02, -0.02}) {
        restore(k);
        propag::correct_prop(5, delta);
        run("unlock");
        EXPECT_GT(dark(), 1e-5) << delta;
        EXPECT_GT(dark(), 1e3 * locked) << delta;
    }
}

// Detuning the north arm by phi (kernel 4, crossed twice) from the locked
// kernels: the dark port carries 4 sin^2(phi) of the west beam. On one sample
// that is 4 sin^2(phi) |product of the amplitudes on the dark-port path|^2
// times the recycled power; on a grid the shape sin^2(phi) holds as well.
TEST_F(CitfTest, DetuningScanOfTheNorthArm)
{
    for (int n : {1, 16}) {
        load(lossless(symmetric(n == 1 ? scalar() : grid(n))));
        run("lock");
        const double d0 = dark();
        const auto k = kernels();
        auto at = [&](double phi) {
            restore(k);
            propag::correct_prop(4, phi);
            run("unlock");
            return dark();
        };
        const double ref = at(0.01) / (std::sin(0.01) * std::sin(0.01));
        if (n == 1) {
            using namespace mirrors;
            const double path = std::norm(split.tmapw[0] * m21.rmapa[0] * split.rmapc[0] * prm2.rmapa[0] *
                                          prm3.rmapc[0] * srm1.tmap[0] * srm2.rmapa[0] * srm3.rmapc[0]);
            EXPECT_NEAR(ref, 4 * path, 1e-6 * 4 * path);
        }
        EXPECT_LT(d0, 1e-8 * ref * 0.01 * 0.01) << n;  // minimal at 0
        for (double phi : {0.003, 0.03, 0.1, 0.2}) {
            const double p = at(phi), m = at(-phi);
            EXPECT_NEAR(p, m, 1e-6 * p) << n << " " << phi;
            EXPECT_NEAR(p, ref * std::sin(phi) * std::sin(phi), 1e-2 * p) << n << " " << phi;
            EXPECT_GT(p, d0);
        }
        Detector::release();
    }
}

// Nothing is lost: the input power leaves as the reflection toward the laser,
// the transmissions of the two input mirrors and the dark port, whether the
// dark port is dark or not.
TEST_F(CitfTest, LosslessEnergyBalance)
{
    struct Case {
        const char* t21;
        const char* rsc;
    };
    for (const Case c : {Case{"0.014", "0.5"}, Case{"0.05", "0.5"}, Case{"0.014", "0.3"}}) {
        Detector d = lossless(symmetric(grid(32)));
        d.mirror("t21", c.t21).mirror("rsc", c.rsc);
        load(d);
        run("lock");
        const auto v = values();
        const double pin = pw(init::e0);
        const double out = v[eRrec] + v[eoutX] + v[eoutY] + v[edf];
        EXPECT_NEAR(out / pin, 1.0, 1e-4) << c.t21 << " " << c.rsc;
        EXPECT_GT(v[eoutX] + v[eoutY], 0.1 * pin);  // not all of it reflected
        // Equal arms keep the dark port dark whatever the splitting ratio.
        if (std::string(c.t21) != "0.014") {
            EXPECT_GT(v[edf], 1e-4 * pin);
        } else {
            EXPECT_LT(v[edf], 1e-20 * pin);
        }
        Detector::release();
    }
}

// With signal recycling on and the dark port lit, the light that comes back
// from the signal-recycling cavity reaches the input mirrors too: the powers
// reported as transmitted by them are what they transmit of the fields
// arriving at them (the field files "etr1", "etr2"), and with what SR1
// transmits and the reflection toward the laser they add up to the input.
// Cases: unequal input mirrors, and equal ones with the Michelson detuned.
TEST_F(CitfTest, LosslessEnergyBalanceWithSignalRecyclingAndLitDarkPort)
{
    struct Case {
        const char* t21;
        double detune;  // turn of kernel 4 after the lock (rad)
    };
    for (const Case c : {Case{"0.05", 0.0}, Case{"0.014", 0.1}}) {
        SCOPED_TRACE(std::string(c.t21) + " " + std::to_string(c.detune));
        Detector d = lossless(symmetric(grid(32)));
        d.mirror("t21", c.t21).mirror("td1", "0.5").mirror("pd1", "0.0");
        load(d);
        run("lock");
        if (c.detune != 0) {
            propag::correct_prop(4, c.detune);
            run("unlock");
        }
        const auto v = values();
        const double pin = pw(init::e0);
        const std::string res = dir.results() + "/";
        // What SR1 transmits of the field arriving at it, found from what it
        // reflects: hflip(esrec) = rmapc * esr1 sample by sample.
        using mirrors::srm1;
        const field back = hilbert::hflip(read_field_file(res + "esrec"));
        field sr1out = hilbert::newfield();
        for (std::size_t q = 0; q < back.size(); ++q) sr1out[q] = srm1.tmap[q] * (back[q] / srm1.rmapc[q]);
        const double psr1 = pw(sr1out);
        EXPECT_GT(psr1, 1e-4 * pin) << "the dark port is lit";
        EXPECT_GT(v[esrec], 1e-4 * pin) << "light returns from the signal-recycling cavity";
        EXPECT_NEAR((v[eRrec] + v[eoutX] + v[eoutY] + psr1) / pin, 1.0, 1e-4);

        field tx = read_field_file(res + "etr1"), ty = read_field_file(res + "etr2");
        for (std::size_t q = 0; q < tx.size(); ++q) {
            tx[q] *= mirrors::m11.tmap[q];
            ty[q] *= mirrors::m21.tmap[q];
        }
        const auto b = block();
        EXPECT_EQ(b[1], labels[eoutX].text + textio::ES(pw(tx), 12, 5) + "W");
        EXPECT_EQ(b[2], labels[eoutY].text + textio::ES(pw(ty), 12, 5) + "W");
        Detector::release();
    }
}

// With the anti-reflective face not reflecting, the model agrees bit for bit
// with the plain transcription of its formulas, on a grid where every mirror
// breaks the x symmetry (so a missing or extra flip shows) and with signal
// recycling on; the six field files hold the fields.
TEST_F(CitfTest, AgreesWithThePlainTranscription)
{
    for (const char* mode : {"lock", "unlock"}) {
        Detector d = grid(16);
        d.param("eps_rec", "1e-9");
        for (const char* tilt : {"tet11", "tetr3", "tetd2", "tx21", "tetr2"}) d.mirror(tilt, "2e-6");
        d.mirror("tx21", "0.01").mirror("t21", "0.02");
        load(d);
        const auto k = kernels();
        const std::string out = run(mode);
        const auto tuned = kernels();
        restore(k);
        const plain::Result r = plain::citf(init::e0, textio::is_lock(mode));
        for (int s = 3; s <= 10; ++s) EXPECT_TRUE(propag::kernel(s) == tuned[s]) << mode << " kernel " << s;
        EXPECT_NE(out.find(" Signal locked " + std::to_string(r.passes) + " iterations"), std::string::npos) << out;
        EXPECT_TRUE(erecout == r.erec) << mode;
        EXPECT_TRUE(edfout == r.edf) << mode;
        EXPECT_GT(pw(r.edf), 0.0);
        const std::string res = dir.results() + "/";
        EXPECT_TRUE(read_field_file(res + "erec") == r.erec);
        EXPECT_TRUE(read_field_file(res + "esrec") == r.esrec);
        EXPECT_TRUE(read_field_file(res + "edf") == r.edf);
        EXPECT_TRUE(read_field_file(res + "etr1") == r.etr1);
        EXPECT_TRUE(read_field_file(res + "etr2") == r.etr2);
        EXPECT_TRUE(read_field_file(res + "eRrec") == r.eRrec);
        const auto b = block();
        EXPECT_EQ(b[1], labels[eoutX].text + textio::ES(pw(r.eoutX), 12, 5) + "W");
        EXPECT_EQ(b[2], labels[eoutY].text + textio::ES(pw(r.eoutY), 12, 5) + "W");
        EXPECT_EQ(b[3], labels[eRrec].text + textio::ES(pw(r.eRrec), 12, 5) + "W");
        EXPECT_EQ(b[4], labels[eref].text + textio::ES(pw(r.eref), 12, 5) + "W");
        EXPECT_EQ(b[7], labels[esrec].text + textio::ES(pw(r.esrec), 12, 5) + "W");
        Detector::release();
    }
}

// The report of one run on a one-sample grid where the splitter reflects
// nothing: a linear cavity PR1-PR2-PR3-north input mirror whose figures follow
// from the amplitudes; the west arm and the dark port get no light at all.
// The locked run has no dark fringe to lock: a lock reading the phase of the
// missing west return would turn the north path on every lock pass, and the
// recycling cavity would never settle (gain 0.059 instead of 0.666).
TEST_F(CitfTest, ReportBlock)
{
    Detector d = scalar();
    for (const char* loss : {"p11c", "p11a", "psc", "psa", "pr1"}) d.mirror(loss, "0.0");
    d.mirror("rsc", "0.0").mirror("t11", "0.36");
    load(d);
    run("lock");
    using namespace mirrors;
    const auto b = block();
    EXPECT_EQ(b[0], "  ");  // the leading record holding one blank text; no title follows
    for (std::size_t r = 0; r < labels.size(); ++r) {
        const std::string& l = b[r + 1];
        EXPECT_EQ(std::string(labels[r].text).size(), labels[r].bytes);
        EXPECT_EQ(l.size(), labels[r].bytes + 12 + std::string(labels[r].unit).size()) << l;
        EXPECT_EQ(l.substr(labels[r].bytes + 12), labels[r].unit) << l;
    }
    EXPECT_EQ(std::count(b[10].begin(), b[10].end(), '\xB2'), 2);
    EXPECT_EQ(b[10], "Michelson reflectivity  ts\xC2\xB2*r11a+rs\xC2\xB2*r21a= 8.00000E-01");
    EXPECT_EQ(b[2], std::string(labels[eoutY].text) + " 0.00000E+00W");
    EXPECT_EQ(b[8], std::string(labels[edf].text) + " 0.00000E+00W");
    EXPECT_EQ(b[9], std::string(labels[cdef].text) + " 0.00000E+00");
    // The file ends with the last row.
    const std::string all = testenv::read_file(init::results_path());
    EXPECT_EQ(all.substr(all.size() - b[11].size() - b[10].size() - 2), b[10] + "\n" + b[11] + "\n");

    // Scalar network, locked on resonance: loop amplitude L, gain t^2/(1-L)^2.
    const double a2 = std::norm(prm2.rmapa[0]), a3 = std::norm(prm3.rmapc[0]), sn = std::norm(split.tmapn[0]);
    const double rin = std::norm(m11.rmapa[0]);
    const double loop = std::abs(prm1.rmapc[0]) * a2 * a3 * sn * std::abs(m11.rmapa[0]);
    const double g = std::norm(prm1.tmap[0]) / ((1 - loop) * (1 - loop));
    const double pin = pw(init::e0), prc = g * pin;
    const double atbs = prc * a2 * a3;  // power arriving at the splitter
    const auto v = values();
    auto near = [](double got, double want) { EXPECT_NEAR(got, want, 1e-5 * std::abs(want)) << want; };
    near(v[gain], g);
    near(v[erec], prc);
    near(v[eoutX], atbs * sn * std::norm(m11.tmap[0]));
    near(v[eref], atbs * sn * rin * sn);
    // Reflection of the input beam plus the resonant field leaving through
    // PR1: the returned field is L erec and erec = t ein / (1 - L).
    const cplx back = prm1.tmap[0] * prm1.tmap[0] * loop / ((1 - loop) * prm1.rmapc[0]);
    near(v[eRrec], std::norm(prm1.rmapa[0] + back) * pin);
    EXPECT_EQ(v[esrec], 0.0);
    near(v[rmich], ts * ts * r11a);
    // The round trip meets PR1 and the Michelson once, PR2 and PR3 twice:
    // beyond those reflectivities a one-sample network loses nothing.
    const double rt = std::norm(prm1.rmapc[0]) * a2 * a2 * a3 * a3 * sn * sn * rin;
    const double r2 = rprm2 * rprm2, r3 = rprm3 * rprm3;
    EXPECT_NEAR(v[rtl], 1 - rt / (rprm1 * rprm1 * r2 * r2 * r3 * r3 * v[rmich] * v[rmich]), 1e-10);
    EXPECT_NEAR(v[rtl], 0.0, 1e-10);

    // The caller's fields are those of the files; a second run appends a block.
    EXPECT_EQ(read_field_file(dir.results() + "/erec")[0], erecout[0]);
    EXPECT_EQ(read_field_file(dir.results() + "/edf")[0], edfout[0]);
    const auto before = testenv::read_lines(init::results_path()).size();
    run("unlock");
    EXPECT_EQ(testenv::read_lines(init::results_path()).size(), before + 12);
}

// The round-trip loss leaves out the reflectivity of every mirror as often as
// the round trip meets it: PR1 and the Michelson once, the folding mirrors PR2
// and PR3 twice each (out toward the splitter and back). With mirrors far
// larger than the beam nothing else is lost, however much the mirrors
// themselves transmit and absorb; counting PR2 and PR3 once would leave
// 1 - R2 R3, about 4.5e-2 here.
TEST_F(CitfTest, RoundTripLossLeavesOutEveryBounceOnTheFoldingMirrors)
{
    Detector d = symmetric(grid(32));
    d.mirror("pr2", "0.01").mirror("tr2", "0.02").mirror("pr3", "0.005").mirror("tr3", "0.01");
    d.mirror("p11c", "0.001").mirror("p21c", "0.001").mirror("pr1", "0.002");
    for (const char* rad : {"rm11", "rm21", "rmprm1", "rmprm2", "rmprm3", "rms", "rmsrm1", "rmsrm2", "rmsrm3"})
        d.mirror(rad, "1.0");
    load(d);
    run("lock");
    const auto v = values();
    EXPECT_LT(dark(), 1e-10);
    EXPECT_LT(std::abs(v[rtl]), 1e-6) << v[rtl];
}

// History records every 100 passes from pass 0 (pass, error, gain, powers at
// the input mirrors in W), the progress lines, and the completion lines of a
// converged run and of a run that never gets below the threshold. With a
// threshold nothing fails to meet, an unlocked run stops in pass 0; a locked
// one on its first lock pass that finds the locks settled, pass 4 on this
// one-sample network (the step of pass 0 takes out its whole detuning). A run
// whose error is not a number (an input beam of zero power) stops at that
// pass, saying that no light enters, before any history record or report.
TEST_F(CitfTest, HistoryAndCompletionLines)
{
    struct Case {
        const char* eps;
        bool dark_input;        // an input beam of zero power
        int records;            // history records
        const char* last;       // completion text expected
        const char* absent;     // text that must not appear
        const char* mode = "lock";
    };
    const Case cases[] = {
        {"1e30", false, 1, " Signal locked 0 iterations\n\n", "No convergence", "unlock"},
        {"1e30", false, 1, " Signal locked 4 iterations\n\n", "No convergence"},
        {"1e-12", false, -1, " iterations\n\n", "No convergence"},
        {"0.0", false, 101, "\n No convergence. Error= ", "Signal locked"},
        {"1e-12", true, 0, "", ""},
    };
    for (const Case& c : cases) {
        Detector d = scalar();
        // A threshold of 1 or more is refused by the read: set after it.
        d.param("eps_rec", std::stod(c.eps) < 1 ? c.eps : "0.5");
        load(d);
        init::eps_rec = std::stod(c.eps);
        if (c.dark_input) {
            init::e0 = hilbert::newfield();
            const auto before = testenv::read_lines(init::results_path());
            const auto story = testenv::read_lines(hist());
            try {
                run("lock");
                ADD_FAILURE() << "a dark input beam went through";
            } catch (const textio::RunError& e) {
                EXPECT_EQ(e.status, 1);
                EXPECT_EQ(std::string(e.what()).rfind(" CITF, carrier: no light enters the recycled field (its power "
                                                      "stays 0 at pass 0)", 0), 0u) << e.what();
            }
            EXPECT_EQ(testenv::read_lines(hist()), story);  // no record written
            EXPECT_EQ(testenv::read_lines(init::results_path()), before);
            Detector::release();
            continue;
        }
        propag::unconverged.clear();
        const std::string out = run(c.mode);
        EXPECT_NE(out.find(c.last), std::string::npos) << c.eps << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        // Only the run at its pass limit hands the driver its error.
        EXPECT_EQ(propag::unconverged.size(), c.records == 101 ? 1u : 0u) << c.eps;
        if (!propag::unconverged.empty()) {
            EXPECT_EQ(propag::unconverged[0].what, "recycling error");
            EXPECT_NE(out.find(" No convergence. Error= " + textio::free_real(propag::unconverged[0].error)),
                      std::string::npos);
        }
        EXPECT_EQ(out.find(c.absent), std::string::npos) << c.eps;
        EXPECT_EQ(out.find(" Iteration= 0 , CAR Recycling Error= "), 0u) << out.substr(0, 80);
        const auto h = testenv::read_lines(hist());
        int n = c.records;
        if (n < 0) {
            const auto at = out.find(" Signal locked ");
            ASSERT_NE(at, std::string::npos);
            const int it = std::stoi(out.substr(at + 15));
            EXPECT_GT(it, 100);
            n = it / 100 + 1;
        }
        ASSERT_EQ(h.size(), static_cast<std::size_t>(n)) << c.eps;
        for (int r = 0; r < n; ++r) {
            std::istringstream s(h[r]);
            std::string it, err, g, p1, p2, extra;
            s >> it >> err >> g >> p1 >> p2;
            EXPECT_EQ(it, std::to_string(100 * r));
            EXPECT_FALSE(s >> extra);
            EXPECT_NE(out.find(" Iteration= " + it + " , CAR Recycling Error= " + err + "\n"), std::string::npos);
        }
        if (!c.dark_input && n > 1) {
            // The last record's gain and input-mirror powers are those of the run's end.
            std::istringstream s(h.back());
            std::string it, err, g, p1, p2;
            s >> it >> err >> g >> p1 >> p2;
            double gv = 0, p1v = 0, p2v = 0;
            ASSERT_TRUE(textio::parse_real(g, gv) && textio::parse_real(p1, p1v) && textio::parse_real(p2, p2v));
            EXPECT_NEAR(gv, pw(erecout) / pw(init::e0), 1e-6 * gv);
            const double t1 = pw(read_field_file(dir.results() + "/etr1"));
            const double t2 = pw(read_field_file(dir.results() + "/etr2"));
            EXPECT_NEAR(p1v, t1, 1e-6 * t1);
            EXPECT_NEAR(p2v, t2, 1e-6 * t2);
        }
        Detector::release();
    }
}

// Only "lock" (trailing blanks dropped, letter case kept) turns kernels, and
// only 4, 5 and 6, each by one phase factor over the whole kernel: 4 and 5
// the other way from each other (the Michelson difference moves, the common
// length of both recycling cavities stays), 6 the recycling cavity.
TEST_F(CitfTest, LockModesAndKernels)
{
    struct Case {
        const char* mode;
        bool turns;
    };
    const Case cases[] = {{"lock", true}, {"lock   ", true}, {"unlock", false}, {"LOCK", false},
                          {"Lock", false}, {" lock", false}};
    std::array<field, 11> locked;
    for (const Case& c : cases) {
        Detector d = grid(16);
        d.mirror("tet11", "3e-6").param("eps_rec", "1e-3");
        load(d);
        const auto before = kernels();
        run(c.mode);
        const auto after = kernels();
        for (int s = 3; s <= 10; ++s) {
            const bool changed = after[s] != before[s];
            EXPECT_EQ(changed, c.turns && (s == 4 || s == 5 || s == 6)) << c.mode << " kernel " << s;
        }
        if (c.turns) {
            std::array<cplx, 7> f{};
            for (int s : {4, 5, 6}) {
                f[s] = after[s][0] / before[s][0];
                EXPECT_NEAR(std::abs(f[s]), 1.0, 1e-14);
                for (std::size_t q = 0; q < after[s].size(); ++q)
                    EXPECT_NEAR(std::abs(after[s][q] - f[s] * before[s][q]), 0.0, 1e-14) << s;
            }
            EXPECT_NEAR(std::abs(f[4] * f[5] - 1.0), 0.0, 1e-14);
            if (locked[5].empty()) {
                locked = after;
            } else {
                for (int s : {4, 5, 6}) EXPECT_TRUE(after[s] == locked[s]) << c.mode;
            }
        }
        Detector::release();
    }
}

// With SR1 transmitting exactly everything the dark port is taken behind SR1
// (after SR3, SR2 and SR1); with a transmission a hair below 1 it is the
// splitter's own output.
TEST_F(CitfTest, DarkPortChoiceBySr1Transmission)
{
    double ratio[2] = {0, 0};
    double path = 0;
    int n = 0;
    for (const char* td1 : {"1.0", "0.9999999"}) {
        Detector d = symmetric(scalar());
        d.mirror("pd1", "0.0").mirror("td1", td1).mirror("td2", "0.3");
        load(d);
        run("lock");
        const auto k = kernels();
        restore(k);
        propag::correct_prop(4, 0.2);
        run("unlock");
        ratio[n++] = dark();
        if (n == 1) {
            using namespace mirrors;
            path = std::norm(srm1.tmap[0] * srm2.rmapa[0] * srm3.rmapc[0]);
        }
        Detector::release();
    }
    ASSERT_LT(path, 0.75);
    EXPECT_NEAR(ratio[0] / ratio[1], path, 2e-3 * path);
}

// ---------------------------------------------------------------------------
// Anti-reflective face of the splitter plate
// ---------------------------------------------------------------------------

// A copy from the tables is the library's shift, tilt and aperture applied in
// turn, sample for sample, also for shifts of many windows and at the exact
// aperture radius; -1.5 dx moves a beam by one sample toward -x.
TEST_F(CitfTest, SubstrateCopyIsShiftTiltAperture)
{
    load(grid(16));
    field e = hilbert::newfield();
    for (std::size_t q = 0; q < e.size(); ++q) e[q] = cplx(std::sin(0.7 * q + 0.1), std::cos(1.3 * q));
    const double dx = init::dx;
    for (double d : {0.0, 0.3 * dx, -1.5 * dx, 5.2 * dx, -19.0 * dx, 1e9 * dx, -3e12 * dx})
        for (double a : {0.0, 2.0})
            for (double rad : {2 * dx, 0.175}) {
                const cplx f(0.3, -0.7);
                const field ref = mirutils::ediaph(utilities::etilt(utilities::htrans(e, d), 3e-6, a, 0, 0), rad);
                field got = hilbert::newfield();
                propag::SubstrateCopy(d, a, 3e-6, rad).apply(e, f, got, false);
                for (std::size_t q = 0; q < e.size(); ++q) ASSERT_EQ(got[q], f * ref[q]) << d << " " << q;
            }
    field got = hilbert::newfield();
    propag::SubstrateCopy(-1.5 * dx, 0, 0, 1.0).apply(e, 1.0, got, false);
    for (int j = 1; j <= 16; ++j)
        for (int i = 1; i <= 16; ++i)
            EXPECT_EQ(got[hilbert::idx(i, j)], e[hilbert::idx(i == 16 ? 1 : i + 1, j)]);
    EXPECT_EQ(got[hilbert::idx(9, 9)], e[hilbert::idx(10, 9)]);
    EXPECT_THROW(propag::SubstrateCopy(std::nan(""), 0, 0, 1.0), textio::RunError);
}

// Plate geometry of a real splitter; the reflecting face changes the results
// continuously from those without it, as the transcription with the eight
// terms predicts; with no coated-face reflection the terms that need it vanish.
TEST_F(CitfTest, AntiReflectiveFaceBeams)
{
    auto plate = [](double rsar) {
        mirrors::nbs = 1.45;
        mirrors::epbs = 0.005;  // a walk-off of 3 samples
        mirrors::tetas = 1e-6;
        mirrors::phis = 0.3;
        mirrors::rsar = rsar;
        mirrors::tsar = std::sqrt(1 - rsar * rsar);
    };
    Detector d = grid(16);
    d.param("eps_rec", "1e-9").mirror("tet11", "2e-6").mirror("rms", "0.008");
    std::vector<field> erec;
    for (double rsar : {0.0, 1e-3, 1e-4}) {
        load(d);
        plate(rsar);
        run("lock");
        erec.push_back(erecout);
        Detector::release();
    }
    const double p = std::sqrt(pw(erec[0]));
    const double d3 = hilbert::disth(erec[1], erec[0]) / p, d4 = hilbert::disth(erec[2], erec[0]) / p;
    EXPECT_GT(d3, 1e-6);
    EXPECT_NEAR(d4 / d3, 0.1, 0.02);

    // Transcription with the terms, from the same start kernels.
    load(d);
    plate(1e-3);
    const auto k = kernels();
    run("lock");
    restore(k);
    const plain::Result r = plain::citf(init::e0, true);
    EXPECT_LT(hilbert::disth(erecout, r.erec) / std::sqrt(pw(r.erec)), 1e-12);
    EXPECT_LT(hilbert::disth(edfout, r.edf) / std::sqrt(pw(r.edf)), 1e-9);

    // rsc = 0: only the terms without a coated-face reflection remain.
    mirrors::rsc = 0;
    const propag::GhostBeams g(propag::substrate_geometry());
    field a = hilbert::newfield(), b = hilbert::newfield();
    for (std::size_t q = 0; q < a.size(); ++q) a[q] = cplx(1.0 + q, 0.5), b[q] = cplx(-0.5, 2.0 + q);
    field sn, sw, pw_, pn;
    for (field* f : {&sn, &sw, &pw_, &pn}) *f = hilbert::newfield();
    g.first_group(a, b, sn, sw, pw_, pn);
    EXPECT_EQ(pw(sw), 0.0);
    EXPECT_EQ(pw(pn), 0.0);
    EXPECT_GT(pw(pw_), 0.0);
    EXPECT_GT(pw(sn), 0.0);
}

// Whatever the plate parameters, the terms stay on the grid: shifts of many
// windows wrap around; a geometry that is not a number (the parameters left at
// 0) or infinite is refused with a message before anything is written.
TEST_F(CitfTest, PlateParametersNeverLeaveTheGrid)
{
    struct Case {
        double nbs, epbs, tetas, phis;
        bool runs;
    };
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const Case cases[] = {
        {0, 0, 0, 0, false},         {1.45, inf, 0, 0, false},   {1.45, 0.05, nan, 0, false},
        {0.70711, 0.05, 0, 0, true},  {1.45, 1e6, 0, 0, true},    {1.45, -3e7, 2e-6, 1.0, true},
        {1.45, 0.05, 1e3, -2.0, true}, {1e8, 1e5, 1e-3, 0, true},
    };
    for (const Case& c : cases) {
        Detector d = grid(16);
        d.param("eps_rec", "1e-8");
        load(d);
        mirrors::nbs = c.nbs;
        mirrors::epbs = c.epbs;
        mirrors::tetas = c.tetas;
        mirrors::phis = c.phis;
        mirrors::rsar = 1e-3;
        mirrors::tsar = std::sqrt(1 - 1e-6);
        const propag::SubstrateGeometry g = propag::substrate_geometry();
        bool finite = true;
        for (double v : {g.sbs, g.tetg, g.dxg0, g.dxg1, g.dxg2, g.dxg3, g.phg0, g.phg1}) finite = finite && std::isfinite(v);
        if (!finite) {
            try {
                run("lock");
                ADD_FAILURE() << "ran with a non-finite plate " << c.nbs << " " << c.epbs;
            } catch (const textio::RunError& e) {
                EXPECT_EQ(e.status, 1);
                EXPECT_NE(std::string(e.what()).find("substrate"), std::string::npos) << e.what();
            }
            EXPECT_FALSE(std::filesystem::exists(hist())) << c.nbs;
        } else {
            EXPECT_TRUE(c.runs) << c.nbs << " " << c.epbs;
            const std::string out = run("lock");
            EXPECT_NE(out.find(" Signal locked "), std::string::npos) << c.nbs << " " << c.epbs;
            for (const cplx& z : erecout) ASSERT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
        }
        Detector::release();
    }
}

// ---------------------------------------------------------------------------
// Lock point
// ---------------------------------------------------------------------------

namespace {

// The central interferometer of examples/citf on a grid that resolves its
// recycling-cavity mode (64 x 64 over 0.4 m: the mode, 44 mm at PR1 in the
// straight telescope of the folded cavity, spans 14 samples), fed by the
// cavity's own mode (the arm mode carried back through PR3, PR2 and PR1) with
// its waist scaled by `waist`. The waist stays where it is.
Detector citf_example(double waist)
{
    Detector d;
    d.param("ndimx", "64").param("ndimy", "64").param("fenx", "0.4").param("feny", "0.4");
    d.param("w0", textio::free_real(0.00149716 * waist)).param("posit", "8.586042");
    d.mirror("raycprm1", "-19.85");
    return d;
}

}  // namespace

// Recycling gain of the locked interferometer fed by the cavity's own mode
// with its waist scaled by 1, 1.1 and 1.3 (the waist kept in place), run to a
// tight threshold. A mismatched input couples the fraction
// eta = (2 k / (1 + k^2))^2 of its power into the cavity's mode (the overlap
// of two coaxial Gaussian beams of waists w and k w at one place), and only
// that mode is resonant: the gain is eta times the matched gain, and the
// matched gain is the plane-wave T1 / (1 - r1 R2 R3 rmich)^2 of the program's
// amplitudes (PR1 met once, PR2 and PR3 twice each, the Michelson's
// amplitude reflectivity once). Measured: 2.5e-4 below the plane wave on this
// grid, gain ratios 1.2e-4 (k 1.3) and 6e-5 (k 1.1) above eta, the rest of
// the input adding its own off-resonant build-up. A lock read once on the
// injected beam before the build-up gives 7.36 and 52.2 in examples/citf
// (expected 55.7 and 59.1).
// The recycling lock's error read on the final fields, the phase d of the
// returned field (erec - e0tr) against the recycled field, costs
// g d^2 / (1 - g)^2 of the recycled power (g the loop gain those fields
// give): at most 1e-6 once the locks have settled on built-up fields. Locks
// frozen as soon as their steps are small, while the field still builds up,
// leave the mismatched case a few 1e-5 off.
TEST_F(CitfTest, MismatchedInputKeepsTheCavityModeResonant)
{
    double matched = 0;
    for (double k : {1.0, 1.1, 1.3}) {
        SCOPED_TRACE(k);
        Detector d = citf_example(k);
        d.param("eps_rec", "1e-9");
        load(d);
        const std::string out = run("lock");
        EXPECT_NE(out.find(" Signal locked "), std::string::npos) << out;
        const double gain = pw(erecout) / pw(init::e0);
        using namespace mirrors;
        if (k == 1.0) {
            matched = gain;
            const double rmich = ts * ts * r11a + rsc * rsc * r21a;
            const double loop = rprm1 * (rprm2 * rprm2) * (rprm3 * rprm3) * rmich;
            const double plane = tr1 * tr1 / ((1 - loop) * (1 - loop));
            EXPECT_NEAR(gain / plane, 1.0, 5e-4) << gain << " " << plane;
        } else {
            const double eta = (2 * k / (1 + k * k)) * (2 * k / (1 + k * k));
            EXPECT_NEAR(gain / matched, eta, 3e-4) << gain << " " << matched;
        }
        field eret = hilbert::newfield();
        for (std::size_t q = 0; q < eret.size(); ++q) eret[q] = erecout[q] - prm1.tmap[q] * init::e0[q];
        const cplx h = hilbert::hprod(eret, erecout);
        const double g = std::abs(h) / pw(erecout), dphi = std::arg(h);
        EXPECT_GT(g, 0.97);
        EXPECT_LT(g * dphi * dphi / ((1 - g) * (1 - g)), 1e-6) << dphi;
        Detector::release();
    }
}

// A run that ends at its pass limit with a lock that has not settled names
// each such lock on the terminal with its last error and tolerance, hands
// both to the driver's list of points that did not converge, and says so
// in the report block after its leading record, under the line that says the
// run stopped at its pass limit (naming the recycling error when it was not
// met, then the locks); a settled lock is not named. Cases: the limit at pass 0 with the Michelson turned off its dark
// fringe (both locks have just taken out large errors; the fields meet a
// threshold nothing fails, so only the locks are unconverged), and the limit
// at pass 100 with a mismatched input whose cavity mode is still building up
// (the dark fringe has settled, the recycling lock follows the build-up).
TEST_F(CitfTest, UnsettledLockIsNamed)
{
    struct Case {
        int last_pass;
        double dark_fringe_turn;  // on kernel 5 before the run (rad)
        double eps;               // stop threshold (0: the file's)
        std::vector<std::string> locks, rows;
        bool fields_unconverged;
    };
    const Case cases[] = {
        {0, 0.3, 1e30, {"dark-fringe lock", "recycling cavity lock"},
         {"Dark-fringe lock not settled", "Recycling cavity lock not settled"}, false},
        {100, 0.0, 0.0, {"recycling cavity lock"}, {"Recycling cavity lock not settled"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_pass);
        load(citf_example(1.3));
        if (c.eps != 0) init::eps_rec = c.eps;
        propag::correct_prop(5, c.dark_fringe_turn);
        propag::unconverged.clear();
        double x = 0;
        ::testing::internal::CaptureStdout();
        propag::citf(init::e0, "lock", x, erecout, edfout, c.last_pass);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Signal locked"), std::string::npos) << out;
        EXPECT_NE(out.find(" No convergence. Error= "), std::string::npos) << out;

        // The driver's record of the point: the recycling error when the
        // fields have not converged, then every unsettled lock.
        const auto& u = propag::unconverged;
        ASSERT_EQ(u.size(), c.locks.size() + (c.fields_unconverged ? 1 : 0)) << out;
        std::size_t k = 0;
        if (c.fields_unconverged) {
            EXPECT_EQ(u[k++].what, "recycling error");
        }
        for (const std::string& name : c.locks) {
            EXPECT_EQ(u[k].what, name + " error");
            EXPECT_GT(u[k].error, u[k].threshold);
            EXPECT_NE(out.find(" No convergence of the " + name + ". Lock error= " + textio::free_real(u[k].error) +
                               " Tolerance= " + textio::free_real(u[k].threshold) + "\n"),
                      std::string::npos)
                << out;
            ++k;
        }
        for (const char* name : {"dark-fringe lock", "recycling cavity lock"}) {
            if (std::find(c.locks.begin(), c.locks.end(), name) == c.locks.end()) {
                EXPECT_EQ(out.find(std::string("of the ") + name), std::string::npos) << out;
            }
        }

        // The report block: its leading record, the line of the pass limit,
        // the lines of the unsettled locks, then the twelve rows.
        std::vector<std::string> rows = {"No convergence at the pass limit (pass " + std::to_string(c.last_pass) +
                                         "): " +
                                         (c.fields_unconverged ? "recycling error " + textio::brief_es(u[0].error) +
                                                                     ", threshold " +
                                                                     textio::brief_es(u[0].threshold) + "; "
                                                               : "") +
                                         "locks not settled"};
        rows.insert(rows.end(), c.rows.begin(), c.rows.end());
        const auto l = testenv::read_lines(init::results_path());
        const std::size_t n = 12 + rows.size();
        ASSERT_GE(l.size(), n);
        const std::vector<std::string> b(l.end() - n, l.end());
        EXPECT_EQ(b[0], "  ");
        for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(b[1 + r], " " + rows[r]);
        EXPECT_EQ(b[1 + rows.size()].rfind(labels[eoutX].text, 0), 0u) << b[1 + rows.size()];
        Detector::release();
    }
}
