// Where the locks of the full-detector carrier leave it, checked against
// physics rather than against the code: mirror-image layouts and a plane-wave
// model of the dual-recycled Michelson with arm cavities.
//
// Mirror images. The detector of examples/main without its ETM map, on 64 x
// 64 samples over 0.4 m (the mirror image does not need more), made
// symmetric (equal end-mirror losses, no AR loss on the input mirrors, a
// lossless 50/50 splitter): centred and untilted it is even in x and in y,
// and the splitter exchanges its arms (a lossless splitter with rs = ts only
// puts a phase between what it sends into either arm). A change of ITMx, and
// the same change of ITMy, must then give the same powers with the two arms
// exchanged: the same recycled and dark-port powers. Whatever the signs of a
// tilt or an offset, the rest of the layout being even in x and in y. Each
// run locks on its own, so the two agree to the lock's own settling, far
// below 1e-4 of any power.
#include "interferometers/pemlop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;

struct Powers {
    double north, west, rec, dark;
    std::string out;     // the run's terminal output
    std::string report;  // the results file after the run
};

// A Gaussian bump of height `h` (m) and width `w` (radius at 1/e^2, as a
// beam's width) at the centre of a 65 x 65 map over the mirror, written as
// CARTES/<name>; even in x and in y, so that the same map on either arm's
// mirror makes mirror-image layouts whichever way each map is laid.
void write_gaussian_map(const std::string& name, double h, double w)
{
    std::filesystem::create_directories("CARTES");
    const int n = 65;
    const double lo = -0.17, hi = 0.17;
    std::string s = textio::Rec().integer(n).str() + "\n" + textio::Rec().integer(n).str() + "\n";
    for (double v : {lo, hi, lo, hi}) s += (textio::Rec() << v).str() + "\n";
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double x = lo + i * (hi - lo) / (n - 1), y = lo + j * (hi - lo) / (n - 1);
            s += (textio::Rec() << h * std::exp(-2 * (x * x + y * y) / (w * w))).str() + "\n";
        }
    testenv::write_file("CARTES/" + name, s);
}

// Thermal lens of the input mirrors: a Gaussian bump of optical path, 50 nm
// high and 3 cm wide.
void write_lens_map() { write_gaussian_map("lens.map", 50e-9, 0.03); }

// The detector of examples/main without maps on an n x n grid over 0.4 m:
// the arm eigenmode matched through the folded recycling cavity; signal
// recycling with SR1 of power transmission 0.35, or none.
Detector main_layout(int n, bool sr)
{
    Detector d;
    const std::string g = std::to_string(n);
    d.param("ndimx", g).param("ndimy", g).param("eps_rec", "1.0e-6");
    d.param("w0", "0.00149716").param("posit", "8.586042").mirror("raycprm1", "-19.85");
    if (!sr) d.mirror("td1", "1.0").mirror("pd1", "0.0");
    return d;
}

// The same made symmetric under the exchange of the arms.
Detector symmetric_layout(int n, bool sr)
{
    Detector d = main_layout(n, sr);
    d.mirror("p22", "3.0e-5").mirror("p11a", "0.0").mirror("p21a", "0.0").mirror("psc", "0.0").mirror("psa", "0.0");
    return d;
}

Powers run(Detector d, const std::function<void()>& after_load = {})
{
    d.load();
    d.recycling_beam();
    Detector::recycled_kernels(mirrors::td1 != 1.0);
    if (after_load) after_load();
    ::testing::internal::CaptureStdout();
    try {
        propag::pemlop(init::e0, "lock");
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    using hilbert::power;
    Powers p{power(propag::enc), power(propag::ewc), power(propag::erecc), power(propag::edfc),
             ::testing::internal::GetCapturedStdout(), testenv::read_file(init::results_path())};
    Detector::release();
    return p;
}

class PemlopLockPoint : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }
    testenv::ScratchDir dir;
};

// A terminal line that names a lock which did not settle at the pass limit.
bool names_an_unsettled_lock(const std::string& out) { return out.find("No convergence of the") != std::string::npos; }

// One change of the input mirror of either arm: the mirror-file records of
// ITMx and those of ITMy.
struct Change {
    const char* name;
    std::map<std::string, std::string> itmx, itmy;
};

void expect_mirror_images(const Change& c, int grid, double tol)
{
    for (bool sr : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (sr ? ", signal recycling" : ", no signal recycling"));
        Detector dx = symmetric_layout(grid, sr), dy = symmetric_layout(grid, sr);
        for (const auto& [k, v] : c.itmx) dx.mirror(k, v);
        for (const auto& [k, v] : c.itmy) dy.mirror(k, v);
        const Powers x = run(dx), y = run(dy);
        EXPECT_NEAR(y.west, x.north, tol * x.north) << "north " << x.north << " west " << x.west << " recycled "
                                                    << x.rec << " dark " << x.dark << "\nagainst north " << y.north
                                                    << " west " << y.west << " recycled " << y.rec << " dark "
                                                    << y.dark;
        EXPECT_NEAR(y.north, x.west, tol * x.west);
        EXPECT_NEAR(y.rec, x.rec, tol * x.rec);
        EXPECT_NEAR(y.dark, x.dark, tol * x.dark + 1e-9 * x.rec);
    }
}

}  // namespace

// An HR loss of 0.01 on one input mirror (its arm still over-coupled), and
// a realistic asymmetry of 50 ppm.
TEST_F(PemlopLockPoint, LossOnEitherInputMirrorGivesMirrorImages)
{
    for (const Change& c : {Change{"HR loss 0.01", {{"p11c", "0.01"}}, {{"p21c", "0.01"}}},
                            Change{"HR loss 50 ppm more", {{"p11c", "7.0e-5"}}, {{"p21c", "7.0e-5"}}}})
        expect_mirror_images(c, 64, 1e-4);
}

// A tilt of 0.3 urad about an oblique axis (5 % of the recycled power goes).
TEST_F(PemlopLockPoint, TiltOfEitherInputMirrorGivesMirrorImages)
{
    expect_mirror_images(
        {"tilt 3e-7 rad", {{"tet11", "3.0e-7"}, {"phi11", "0.4"}}, {{"tet21", "3.0e-7"}, {"phi21", "0.4"}}}, 64, 1e-4);
}

// A centred thermal lens in the substrate.
TEST_F(PemlopLockPoint, LensInEitherInputMirrorGivesMirrorImages)
{
    write_lens_map();
    expect_mirror_images({"thermal lens", {{"ndefichtl11", "lens.map"}}, {{"ndefichtl21", "lens.map"}}}, 64, 1e-4);
}

// ---------------------------------------------------------------------------
// Plane-wave model of the locked detector
// ---------------------------------------------------------------------------
//
// On a one-sample grid every beam is a plane wave: a kernel is the number
// exp(i phi), phi = atan(lambda d / (pi w0^2)) - pi/2 with d the kernel's
// distance (the folded recycling distances scaled by the telescope's
// beam-size ratios) and w0 the waist of the run parameters; a mirror is i r
// on reflection and t on transmission, the splitter i rs on either face and
// ts through. The detector is then a linear network of two unknown fields,
// the recycled field a just inside PR1 and the signal-recycling field s just
// after SR1, once the arms are replaced by their resonant reflectivities
//   A = i ra - i t^2 re / (1 - rc re)
// (ra through the input mirror's substrate, rc its coated face, re the end
// mirror). The locks fix three phases:
// - the arms resonant: the round trip (i rc)(i re) K^2 real and positive;
// - the power-recycling cavity resonant: its return to PR1 in phase with the
//   injection (kernel 6's phase, i.e. the phase of the path PR1 -> splitter);
// - the dark fringe: the two arms' returns toward the dark port in phase, by
//   a differential turn psi of the splitter-to-input-mirror paths, kernel 4
//   by -psi/2 and kernel 5 by +psi/2, so that their product, and with it the
//   tuning of the signal-recycling cavity the layout sets (kernels 8 to 10
//   and the common splitter-to-input-mirror phase), stays as built.
// Both lock conditions are solved here together with the network (Newton's
// method on the two phases); the powers of the locked network are those the
// program must report.

namespace {

struct Model {
    double north, west, rec, dark;  // powers over the input power
    double psi;                     // differential turn of the dark-fringe lock (rad)
    double theta;                   // phase of the path PR1 -> splitter (rad)
};

// Modulus and value of a map at the grid centre.
cplx at_centre(const field& m) { return m[hilbert::idx(init::ndimx / 2 + 1, init::ndimy / 2 + 1)]; }
double mod(const field& m) { return std::abs(at_centre(m)); }

double kernel_phase(double d)
{
    const double pi = 3.141592653589793;
    return std::atan(init::lambda * d / (pi * init::w0 * init::w0)) - pi / 2;
}

Model plane_wave(bool sr, double sr_turn = 0)
{
    using namespace mirrors;
    const cplx I(0, 1);
    const double t1 = mod(prm1.tmap), r1 = mod(prm1.rmapc), r2 = mod(prm2.rmapa), r3 = mod(prm3.rmapc);
    const double tn = mod(split.tmapn), tw = mod(split.tmapw), rsc = mod(split.rmapc), rsa = mod(split.rmapa);
    const double ts1 = sr ? mod(srm1.tmap) : 1.0, rs1 = sr ? mod(srm1.rmapc) : 0.0;
    const double rs2 = mod(srm2.rmapa), rs3 = mod(srm3.rmapc);
    auto arm = [&](const mirtype& in, const mirtype& end) {
        const double t = mod(in.tmap), rc = mod(in.rmapc), ra = mod(in.rmapa), re = mod(end.rmapa);
        return I * ra - I * t * t * re / (1 - rc * re);
    };
    const cplx ax = arm(m11, m12), ay = arm(m21, m22);
    const double gx = mod(m11.tmap) / (1 - mod(m11.rmapc) * mod(m12.rmapa));  // arm field over the arriving field
    const double gy = mod(m21.tmap) / (1 - mod(m21.rmapc) * mod(m22.rmapa));
    const double as = alphas, bs = betas;
    // SR1 -> splitter (and back): kernel 8, SR2, kernel 9, SR3, kernel 10.
    const cplx S = sr ? std::polar(rs2 * rs3, kernel_phase(init::sr1sr2 / (as * as * bs)) +
                                                  kernel_phase(init::sr2sr3 / as) + kernel_phase(init::sr3bs)) *
                            (I * I) * std::polar(1.0, sr_turn)
                      : cplx(0);
    const double ph4 = kernel_phase(init::bsni), ph5 = kernel_phase(init::bswi);

    struct State {
        cplx a, s, ebs, esbs, edfn, edfw, etr1, etr2, edf;
    };
    // The network for the phase theta of the path PR1 -> splitter (modulus r2
    // r3) and the dark-fringe turn psi, fed by a unit input beam.
    auto solve = [&](double theta, double psi) {
        const cplx P = std::polar(r2 * r3, theta);
        const cplx X = std::polar(1.0, 2 * ph4 - psi) * ax, Y = std::polar(1.0, 2 * ph5 + psi) * ay;
        // Splitter outputs from the fields arriving from PR3 (ebs) and SR3 (esbs):
        // toward the dark port alpha1 ebs + alpha2 esbs, toward PR3 beta1 ebs + alpha1 esbs.
        const cplx al1 = I * rsa * tn * X - I * tw * rsc * Y, al2 = -rsa * rsa * X - tw * tw * Y;
        const cplx be1 = tn * tn * X + rsc * rsc * Y;
        // a = t1 + i r1 P (be1 P a + al1 S s);  s = i rs1 S (al1 P a + al2 S s).
        const cplx m11_ = 1.0 - I * r1 * P * be1 * P, m12_ = -I * r1 * P * al1 * S;
        const cplx m21_ = -I * rs1 * S * al1 * P, m22_ = 1.0 - I * rs1 * S * al2 * S;
        const cplx det = m11_ * m22_ - m12_ * m21_;
        State st;
        st.a = t1 * m22_ / det;
        st.s = -m21_ * t1 / det;
        st.ebs = P * st.a;
        st.esbs = S * st.s;
        st.etr1 = tn * st.ebs + I * rsa * st.esbs;  // kernel 4 aside: a phase only
        st.etr2 = I * rsc * st.ebs + tw * st.esbs;
        st.edfn = I * rsa * X * st.etr1;
        st.edfw = tw * Y * st.etr2;
        st.edf = sr ? ts1 * S * (st.edfn - st.edfw) : st.edfn - st.edfw;
        return st;
    };
    // Lock errors: the returned field against the injection, the west return
    // against the north one at the dark port.
    auto errors = [&](double theta, double psi) {
        const State st = solve(theta, psi);
        return std::array<double, 2>{std::arg(std::conj(st.a - t1) * t1), std::arg(std::conj(st.edfw) * st.edfn)};
    };
    // Start: the recycling cavity resonant for the Michelson alone.
    const cplx be1_0 = tn * tn * std::polar(1.0, 2 * ph4) * ax + rsc * rsc * std::polar(1.0, 2 * ph5) * ay;
    double theta = -std::arg(I * r1 * be1_0) / 2, psi = 0;
    for (int k = 0; k < 50; ++k) {
        const auto f = errors(theta, psi);
        if (std::abs(f[0]) < 1e-14 && std::abs(f[1]) < 1e-14) break;
        const double h = 1e-7;
        const auto ft = errors(theta + h, psi), fp = errors(theta, psi + h);
        const double j11 = (ft[0] - f[0]) / h, j12 = (fp[0] - f[0]) / h;
        const double j21 = (ft[1] - f[1]) / h, j22 = (fp[1] - f[1]) / h;
        const double det = j11 * j22 - j12 * j21;
        theta -= (j22 * f[0] - j12 * f[1]) / det;
        psi -= (-j21 * f[0] + j11 * f[1]) / det;
    }
    const auto f = errors(theta, psi);
    EXPECT_LT(std::abs(f[0]) + std::abs(f[1]), 1e-12) << "the plane-wave locks did not settle";
    const State st = solve(theta, psi);
    return {std::norm(gx * st.etr1), std::norm(gy * st.etr2), std::norm(st.a), std::norm(st.edf), psi, theta};
}

// The premise of the plane-wave model on a one-sample grid: every map is the
// number the convention gives, i r on reflection, t > 0 on transmission.
void expect_plane_maps()
{
    using namespace mirrors;
    const cplx I(0, 1);
    for (const field* r : {&prm1.rmapc, &prm2.rmapa, &prm3.rmapc, &m11.rmapc, &m11.rmapa, &m12.rmapa, &m21.rmapc,
                           &m21.rmapa, &m22.rmapa, &split.rmapc, &split.rmapa, &srm2.rmapa, &srm3.rmapc})
        EXPECT_LT(std::abs(at_centre(*r) - I * mod(*r)), 1e-12);
    for (const field* t : {&prm1.tmap, &m11.tmap, &m21.tmap, &split.tmapn, &split.tmapw})
        EXPECT_LT(std::abs(at_centre(*t) - mod(*t)), 1e-12);
    if (td1 != 1.0) {
        EXPECT_LT(std::abs(at_centre(srm1.rmapc) - I * mod(srm1.rmapc)), 1e-12);
        EXPECT_LT(std::abs(at_centre(srm1.tmap) - mod(srm1.tmap)), 1e-12);
    }
}

}  // namespace

// The detector of examples/main on a one-sample grid, with the shipped
// mirrors (whose small asymmetries leave a little light at the dark port)
// and with a loss of 0.01 on either input mirror, with and without signal
// recycling: the powers the locked run reports are those of the locked
// plane-wave network. Without signal recycling the dark-fringe turn moves
// no other length; with it, a turn of kernel 5 alone would move the
// signal-recycling tuning by half the turn, on the side the asymmetry sets.
TEST_F(PemlopLockPoint, OneSampleDetectorSitsOnThePlaneWaveLockPoint)
{
    struct Case {
        const char* name;
        bool sr;
        std::map<std::string, std::string> mirrors;
    } cases[] = {
        {"shipped mirrors", false, {}},
        {"shipped mirrors", true, {}},
        {"HR loss 0.01 on ITMx", false, {{"p11c", "0.01"}}},
        {"HR loss 0.01 on ITMx", true, {{"p11c", "0.01"}}},
        {"HR loss 0.01 on ITMy", true, {{"p21c", "0.01"}}},
        {"HR loss 50 ppm more on ITMx", true, {{"p11c", "7.0e-5"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.sr ? ", signal recycling" : ", no signal recycling"));
        Detector d = main_layout(1, c.sr);
        d.param("eps_rec", "1.0e-11");
        for (const auto& [k, v] : c.mirrors) d.mirror(k, v);
        Model m{};
        double pin = 0;
        const Powers p = run(d, [&] {
            expect_plane_maps();
            m = plane_wave(c.sr);
            pin = hilbert::power(init::e0);
        });
        const double tol = 5e-5;
        const std::string both = "model: north " + std::to_string(m.north * pin) + " west " +
                                 std::to_string(m.west * pin) + " recycled " + std::to_string(m.rec * pin) +
                                 " dark " + std::to_string(m.dark * pin) + " (dark-fringe turn " +
                                 std::to_string(m.psi) + ")\nrun: north " + std::to_string(p.north) + " west " +
                                 std::to_string(p.west) + " recycled " + std::to_string(p.rec) + " dark " +
                                 std::to_string(p.dark);
        EXPECT_NEAR(p.north, m.north * pin, tol * m.north * pin) << both;
        EXPECT_NEAR(p.west, m.west * pin, tol * m.west * pin) << both;
        EXPECT_NEAR(p.rec, m.rec * pin, tol * m.rec * pin) << both;
        EXPECT_NEAR(p.dark, m.dark * pin, tol * m.dark * pin + 1e-9 * m.rec * pin) << both;
    }
}

// The premise of the test above: the plane-wave network is the program's.
// With the kernels put on the model's lock point by hand (arm round trips
// real and positive, the recycling path on the model's phase, the splitter
// paths turned by -psi/2 and +psi/2), an unlocked run lands on the model's
// powers. So a failure above is the locks', not the model's.
TEST_F(PemlopLockPoint, PlaneWaveModelIsTheProgramsNetworkAtItsLockPoint)
{
    for (bool sr : {false, true})
        for (const char* loss : {"p11c", "p21c"}) {
            SCOPED_TRACE(std::string(loss) + (sr ? " sr" : " no sr"));
            Detector d = main_layout(1, sr);
            d.param("eps_rec", "1.0e-12").mirror(loss, "0.01");
            d.load();
            d.recycling_beam();
            Detector::recycled_kernels(sr);
            const Model m = plane_wave(sr);
            const double pin = hilbert::power(init::e0);
            const cplx I(0, 1);
            propag::kernel(1)[0] = I;
            propag::kernel(2)[0] = I;
            propag::kernel(4)[0] = std::polar(1.0, kernel_phase(init::bsni) - m.psi / 2);
            propag::kernel(5)[0] = std::polar(1.0, kernel_phase(init::bswi) + m.psi / 2);
            propag::kernel(6)[0] = std::polar(1.0, m.theta) / (propag::kernel(3)[0] * propag::kernel(7)[0] * I * I);
            ::testing::internal::CaptureStdout();
            propag::pemlop(init::e0, "unlock");
            ::testing::internal::GetCapturedStdout();
            using hilbert::power;
            EXPECT_NEAR(power(propag::enc), m.north * pin, 1e-6 * m.north * pin);
            EXPECT_NEAR(power(propag::ewc), m.west * pin, 1e-6 * m.west * pin);
            EXPECT_NEAR(power(propag::erecc), m.rec * pin, 1e-6 * m.rec * pin);
            EXPECT_NEAR(power(propag::edfc), m.dark * pin, 1e-6 * m.dark * pin);
            Detector::release();
        }
}

// A lock that has not settled when it is frozen. The detector of
// examples/main without its ETM map and without signal recycling, a thermal
// lens of 50 nm and 3 cm in the input mirror of one arm, that mirror moved
// 1 mm vertically (the lens with it): the lens then both focuses and tilts
// the beam entering the arm, and the recycled field builds up slowly. The
// two runs, lens in ITMx or in ITMy, are mirror images: either both give the
// arm powers exchanged and the same recycled power, or both say that a lock
// did not settle (a terminal line that names a lock and says so) and no line
// of the report calls a lock locked. A run that reports a recycled power
// three orders of magnitude below its mirror image (0.0104 W against 23.6 W
// for 1 W in, with 99 % of the input sent back to the laser), as converged
// and locked, is neither.
// Tolerance: the shipped arms are not exact mirror images (end-mirror losses
// 30 and 32 ppm, the input mirrors' AR losses taken in two forms), which
// alone parts the arm powers by 2e-4 in the plane-wave model; 1e-3 leaves
// room for that and nothing for a lock frozen off its point.
TEST_F(PemlopLockPoint, LensOnAMovedInputMirrorGivesMirrorImagesOrNamesTheLock)
{
    write_lens_map();
    auto lens_in = [](const char* arm) {
        Detector d = main_layout(128, false);
        const std::string a(arm);
        d.mirror("ndefichtl" + a, "lens.map").mirror("ty" + a, "0.001");
        return run(d);
    };
    const Powers x = lens_in("11"), y = lens_in("21");
    const double tol = 1e-3;
    const bool images = std::abs(y.west - x.north) <= tol * x.north && std::abs(y.north - x.west) <= tol * x.west &&
                        std::abs(y.rec - x.rec) <= tol * x.rec;
    // A terminal line naming a lock that did not settle; a report line that
    // calls a lock locked.
    auto unsettled = [](const std::string& out) {
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            std::string low;
            for (char ch : l) low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (low.find("lock") != std::string::npos &&
                (low.find("not") != std::string::npos || low.find("settle") != std::string::npos ||
                 low.find("never") != std::string::npos))
                return true;
        }
        return false;
    };
    auto claims_locked = [](const std::string& report) {
        std::istringstream in(report);
        for (std::string l; std::getline(in, l);)
            if (l.find("locked") != std::string::npos && l.find("not locked") == std::string::npos &&
                l.find("unlocked") == std::string::npos)
                return true;
        return false;
    };
    const bool both_named = unsettled(x.out) && unsettled(y.out) && !claims_locked(x.report) && !claims_locked(y.report);
    EXPECT_TRUE(images || both_named) << "lens in ITMx: north " << x.north << " west " << x.west << " recycled "
                                      << x.rec << "\nlens in ITMy: north " << y.north << " west " << y.west
                                      << " recycled " << y.rec << "\nITMx run:\n"
                                      << x.out << "\nITMy run:\n"
                                      << y.out;
    // The lens matters: the recycled power is well below that of the
    // undisturbed detector (55.7 W for 1 W in).
    EXPECT_LT(std::max(x.rec, y.rec), 0.6 * 55.7 * hilbert::power(init::e0) + 1e-9);
}

// The same plane-wave network for the real beam of examples/main without
// maps and without signal recycling (128 x 128 samples over 0.4 m): the
// injected beam is the arm eigenmode carried back through the telescope, so
// that the locked cavities are resonant for it and each mirror acts on it by
// the modulus of its map at the centre; every mirror is far larger than the
// beam. The arms' and the recycling path's Gouy phases are taken up by their
// locks, and the two splitter-to-input-mirror paths are equal, so no phase
// of the beam's own enters the powers. (With signal recycling the tuning of
// that cavity would take the Gouy phases of the folded telescope: the
// one-sample detector above checks that case.) The real beam is not quite a
// plane wave (it is sampled, and the telescope's equivalent lenses are
// quadratic phases only): today's runs sit 4e-5 to 9e-5 from the model, so
// the tolerance here is 2e-4, and the tight check of the lock points is the
// one-sample detector's.
TEST_F(PemlopLockPoint, DetectorWithoutSignalRecyclingSitsOnThePlaneWaveLockPoint)
{
    for (const char* loss : {"2.0e-5", "0.01"}) {
        SCOPED_TRACE(std::string("ITMx HR loss ") + loss);
        Detector d = main_layout(128, false);
        d.mirror("p11c", loss);
        Model m{};
        double pin = 0;
        const Powers p = run(d, [&] {
            m = plane_wave(false);
            pin = hilbert::power(init::e0);
        });
        const double tol = 2e-4;
        const std::string both = "model: north " + std::to_string(m.north * pin) + " west " +
                                 std::to_string(m.west * pin) + " recycled " + std::to_string(m.rec * pin) +
                                 " dark " + std::to_string(m.dark * pin) + "\nrun: north " + std::to_string(p.north) +
                                 " west " + std::to_string(p.west) + " recycled " + std::to_string(p.rec) + " dark " +
                                 std::to_string(p.dark);
        EXPECT_NEAR(p.north, m.north * pin, tol * m.north * pin) << both;
        EXPECT_NEAR(p.west, m.west * pin, tol * m.west * pin) << both;
        EXPECT_NEAR(p.rec, m.rec * pin, tol * m.rec * pin) << both;
    }
}

// ---------------------------------------------------------------------------
// Signal recycling as its lengths set it
// ---------------------------------------------------------------------------

namespace {

// A coating bump on an end mirror: a Gaussian of 2 nm and 4 cm at the centre.
void write_bump_map() { write_gaussian_map("bump.map", 2e-9, 0.04); }

}  // namespace

// A coating map on the end mirror of either arm, with and without signal
// recycling: mirror images.
TEST_F(PemlopLockPoint, EndMirrorMapOnEitherArmGivesMirrorImages)
{
    write_bump_map();
    struct EndChange {
        const char* name;
        const char* x;
        const char* y;
    };
    const EndChange c{"coating bump 2 nm", "ndefich12", "ndefich22"};
    for (bool sr : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (sr ? ", signal recycling" : ", no signal recycling"));
        Detector dx = symmetric_layout(64, sr), dy = symmetric_layout(64, sr);
        dx.mirror(c.x, "bump.map");
        dy.mirror(c.y, "bump.map");
        const Powers x = run(dx), y = run(dy);
        EXPECT_FALSE(names_an_unsettled_lock(x.out)) << x.out;
        EXPECT_FALSE(names_an_unsettled_lock(y.out)) << y.out;
        EXPECT_NEAR(y.west, x.north, 1e-4 * x.north) << "north " << x.north << " west " << x.west;
        EXPECT_NEAR(y.north, x.west, 1e-4 * x.west);
        EXPECT_NEAR(y.rec, x.rec, 1e-4 * x.rec);
        EXPECT_NEAR(y.dark, x.dark, 1e-4 * x.dark + 1e-9 * x.rec);
    }
}

// The lens on a moved input mirror with signal recycling (examples/main
// without its map, the lens of 50 nm and 3 cm on ITMx or ITMy moved 1 mm
// vertically). Run as models of it (the locks from other starts, the
// dark-fringe turn left to grow past pi/2), the detector has at least three
// settled points for the lens on ITMx: dark-fringe turn +0.490 rad with 33.98
// W recycled and 0.288 W at the dark port, -0.972 rad with 19.68 W and 0.414
// W, and, with the signal-recycling round trip reversed (a turn of pi +
// 0.496), 21.35 W and 0.340 W; the lens on ITMy has the same with the turns
// of opposite sign. Both runs must reach mirror images, at the point of the
// smallest dark-fringe turn from the layout's own tuning, which is here the
// darkest port and the largest recycled power, with the signal-recycling
// tuning as the lengths set it (turn within pi/2).
TEST_F(PemlopLockPoint, LensOnAMovedInputMirrorWithSignalRecyclingGivesMirrorImages)
{
    write_lens_map();
    struct Run {
        Powers p;
        double argdf;
    };
    auto lens_in = [](const char* arm) {
        Detector d = main_layout(128, true);
        const std::string a(arm);
        d.mirror("p22", "3.0e-5").mirror("ndefichtl" + a, "lens.map").mirror("ty" + a, "0.001");
        Run r{run(d), propag::argdf};
        return r;
    };
    const Run x = lens_in("11"), y = lens_in("21");
    const double pin = 1.0;  // p0 of the layout
    EXPECT_FALSE(names_an_unsettled_lock(x.p.out)) << x.p.out;
    EXPECT_FALSE(names_an_unsettled_lock(y.p.out)) << y.p.out;
    const double tol = 1e-3;
    EXPECT_NEAR(y.p.west, x.p.north, tol * x.p.north);
    EXPECT_NEAR(y.p.north, x.p.west, tol * x.p.west);
    EXPECT_NEAR(y.p.rec, x.p.rec, tol * x.p.rec);
    EXPECT_NEAR(y.p.dark, x.p.dark, tol * x.p.dark);
    EXPECT_NEAR(y.argdf, -x.argdf, 1e-3);
    EXPECT_LT(std::abs(x.argdf), 3.141592653589793 / 2);
    // The point of the largest recycled power and darkest port of the three.
    EXPECT_NEAR(x.p.rec, 33.98 * pin, 0.02 * pin);
    EXPECT_NEAR(x.p.dark, 0.288 * pin, 0.002 * pin);
}

// Signal recycling matched to the arm mode (SR1 of -8.8358 m) and an input
// beam 1.3 times wider than the mode the recycling cavity is matched to: the
// locks settle (they cycled by +-0.34 rad with whole steps) and the recycled
// power is the plane-wave gain of the locked detector times the coupling of
// the input beam into the matched mode; the rest of the beam, off
// resonance, adds 1e-5. Two Gaussians of one waist position and waists w and
// 1.3 w couple (2 w 1.3 w / (w^2 + (1.3 w)^2))^2 = 0.93421 of their power.
// Run to a tight stop threshold.
TEST_F(PemlopLockPoint, MatchedSignalRecyclingWithAWideInputBeamSitsAtGainTimesCoupling)
{
    Detector d = main_layout(128, true);
    d.param("w0", "0.001946308").param("eps_rec", "1.0e-8").mirror("raycsrm1", "-8.8358");
    Model m{};
    double pin = 0;
    const Powers p = run(d, [&] {
        m = plane_wave(true);
        pin = hilbert::power(init::e0);
    });
    const double ratio = 0.001946308 / 0.00149716;
    const double eta = std::pow(2 * ratio / (1 + ratio * ratio), 2);
    EXPECT_FALSE(names_an_unsettled_lock(p.out)) << p.out;
    EXPECT_NEAR(p.rec / pin, eta * m.rec, 5e-4 * eta * m.rec) << "model gain " << m.rec;
}

// The shipped detector without its map, the signal-recycling cavity detuned
// by 0.46 rad on SR1-SR2 (a "lock" variation): with whole steps the
// dark-fringe lock cycled there to the pass limit (recycled power 3.5 W);
// it settles on the plane-wave lock point of the detuned detector.
TEST_F(PemlopLockPoint, DetunedSignalRecyclingSettlesOnThePlaneWaveLockPoint)
{
    const double detuning = 0.46;
    Detector d = main_layout(128, true);
    d.param("eps_rec", "1.0e-8");
    Model m{};
    double pin = 0;
    const Powers p = run(d, [&] {
        propag::correct_prop(8, detuning);
        m = plane_wave(true, detuning);
        pin = hilbert::power(init::e0);
    });
    EXPECT_FALSE(names_an_unsettled_lock(p.out)) << p.out;
    EXPECT_NEAR(p.rec, m.rec * pin, 2e-4 * m.rec * pin) << "model " << m.rec * pin;
    EXPECT_NEAR(p.north, m.north * pin, 2e-4 * m.north * pin);
    EXPECT_NEAR(p.west, m.west * pin, 2e-4 * m.west * pin);
}

// The detector of examples/main with its ETM map (2 nm RMS on ETMx): the
// dark-fringe lock reaches the fringe by the smallest turn, so the
// signal-recycling round trip stays as the lengths set it. (Turned on past
// pi, as it was, the turn left both Michelson paths' round trips reversed:
// the recycling lock took the common pi back, nothing took the
// signal-recycling one.) The state it settles in is steady: an unlocked run
// from its kernels keeps its powers to the stop test.
TEST_F(PemlopLockPoint, EndMirrorMapLeavesTheSignalRecyclingTuningAsTheLengthsSetIt)
{
    std::filesystem::create_directories("CARTES");
    testenv::write_file("CARTES/etm_surface.map",
                        testenv::read_file(std::string(SULVO_SOURCE_DIR) + "/examples/main/CARTES/etm_surface.map"));
    Detector d = main_layout(128, true);
    d.mirror("ndefich12", "etm_surface.map");
    d.load();
    d.recycling_beam();
    Detector::recycled_kernels(true);
    using hilbert::power;
    ::testing::internal::CaptureStdout();
    propag::pemlop(init::e0, "lock");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const double turn = propag::argdf, rec = power(propag::erecc), dark = power(propag::edfc);
    propag::reset_results();
    ::testing::internal::CaptureStdout();
    propag::pemlop(init::e0, "unlock");
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(names_an_unsettled_lock(out)) << out;
    EXPECT_LT(std::abs(turn), 0.01);
    // The stop test leaves the locked powers within about 1e-4 of their
    // settled values.
    EXPECT_NEAR(power(propag::erecc), rec, 3e-4 * rec);
    EXPECT_NEAR(power(propag::edfc), dark, 3e-3 * dark);
}
