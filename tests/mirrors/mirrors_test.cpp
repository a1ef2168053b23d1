// Mirror file reader and mirror build: the mirror summary, amplitudes and
// reflectivities, the reflectivity/finesse block, the arm eigenmode and the
// recycling-cavity beam chains, the build's guards and the bad-input paths.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "mirrors/reference_setup.hpp"
#include "support/testenv.hpp"
#include "beams/beamparam.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

namespace mr = mirrors;
constexpr double pi = std::numbers::pi;
const std::string kData = std::string(SULVO_SOURCE_DIR) + "/tests/mirrors/data/";

std::string pad(const std::string& s, std::size_t n) { return textio::fixed(s, n); }

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mr::release_maps();
        testenv::set_grid(8, 8, 0.5, 0.5);
        set_reference_detector();
        lines_ = testenv::read_lines(kData + "mirrors.txt");
        ASSERT_EQ(lines_.size(), 154u);
        write();
        testenv::write_file(results(), "");
    }
    void TearDown() override { mr::release_maps(); }

    // Replaces record k (1-based) of the mirror file by `text`.
    void set(int k, const std::string& text) { lines_.at(k - 1) = text; }
    void write() const
    {
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        testenv::write_file("mirrors.txt", s);
    }
    std::string results() const { return dir_.results() + "/results.txt"; }
    std::vector<std::string> result_lines() const { return testenv::read_lines(results()); }
    bool has_line(const std::string& l) const
    {
        for (const auto& r : result_lines())
            if (r == l) return true;
        return false;
    }
    void build()
    {
        mr::readmirror();
        mr::defmir();
    }

    testenv::ScratchDir dir_;
    std::vector<std::string> lines_;
};

int run_status(const std::function<void()>& f, std::string* msg = nullptr)
{
    try {
        f();
    } catch (const textio::RunError& e) {
        if (msg) *msg = e.what();
        return e.status;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Mirror file and summary
// ---------------------------------------------------------------------------

TEST_F(MirrorTest, SummaryOfRealisticFileIsByteExact)
{
    mr::readmirror();
    const auto got = result_lines();
    const auto want = testenv::read_lines(kData + "summary_golden.txt");
    ASSERT_EQ(want.size(), 150u);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << "record " << k + 1;
    // Values after comments on their records, and the fixed values.
    EXPECT_EQ(mr::t11, 0.014);
    EXPECT_EQ(mr::raycsrm3, 36.013);
    EXPECT_EQ(mr::nsrm1, 1.45);
    EXPECT_EQ(mr::rotsplit, pad("0", 8));
    EXPECT_EQ(mr::rayc11ar, 1e8);
    EXPECT_EQ(mr::rayc21ar, 1e8);
    EXPECT_EQ(mr::rmrec, 0.17499999701976776);
    EXPECT_EQ(mr::rmsrec, 0.17499999701976776);
    EXPECT_EQ(mr::raycr, 1357.0);
    EXPECT_EQ(mr::raycd, 1955.0);
    EXPECT_EQ(mr::tr, 0.03);
    EXPECT_EQ(mr::td, 0.35);
    EXPECT_EQ(mr::ndefichcrec, pad("nomap", 80));
    EXPECT_TRUE(mr::fresh_read());
}

TEST_F(MirrorTest, SummaryWorkedCasesAndMapPrefixes)
{
    set(5, "1000000.0   ! rayc1 of a million");
    set(34, "-100000.0");
    set(46, "2000000.0");                       // substrate index too wide
    set(69, "1.0e6");                           // recycling radius in exponent form
    set(68, "0.5  extra items, ignored");
    set(10, "etmx_surface.map");
    set(11, "NOMAP");                           // not "nomap": a file name
    set(42, "nomap2");
    set(75, "'pr1 substrate.map'");             // quoted text with a blank
    const std::string longname(71, 'a');        // 9 + 71 = 80: whole
    set(110, longname);
    set(1, "3.0e-5 titles may hold anything");
    write();
    mr::readmirror();
    mr::readmirror();                           // second read: no stacked prefixes
    const auto got = result_lines();
    ASSERT_EQ(got.size(), 300u);
    EXPECT_TRUE(has_line("Curvature radius  rayc1=************m"));
    EXPECT_TRUE(has_line("HR Curvature radius  rayc11=************m"));
    EXPECT_TRUE(has_line("Silica index=************"));
    EXPECT_TRUE(has_line("Curvature radius  raycprm1= 1.00000E+06m"));
    EXPECT_TRUE(has_line("Transmission (T+R+L=1)  tr1= 5.00000E-01"));
    EXPECT_TRUE(has_line("Filename of the HR coating map  ndefich12=" + pad("./CARTES/etmx_surface.map", 80)));
    EXPECT_TRUE(has_line("Filename of the HR coating deformation map  ndefichCdef12=" + pad("./CARTES/NOMAP", 80)));
    EXPECT_TRUE(has_line("Filename of the thermal lens map  ndefichTL11=" + pad("./CARTES/nomap2", 80)));
    // The PR1 line labelled as a coating map prints the substrate map's name.
    EXPECT_TRUE(has_line("Filename of the HR coating map  ndefichTprm1=" + pad("./CARTES/pr1 substrate.map", 80)));
    EXPECT_EQ(mr::ndefichcsplit, "./CARTES/" + longname);
    EXPECT_EQ(mirutils::ndefichcdef12, pad("./CARTES/NOMAP", 80));
    EXPECT_EQ(mirutils::ndefichtl11, pad("./CARTES/nomap2", 80));
    EXPECT_EQ(mr::ndefichc11, pad("nomap", 80));
    // The two summaries are identical.
    for (std::size_t k = 0; k < 150; ++k) EXPECT_EQ(got[k], got[k + 150]);
}

TEST_F(MirrorTest, EveryReadResetsFixedValuesAndSingleMirrorCopies)
{
    mr::readmirror();
    mr::rayc11ar = 5.0;
    mr::rsar = 0.3;
    mr::raycr = 1.0;
    mr::ndefichtrec = pad("x", 80);
    mr::readmirror();
    EXPECT_EQ(mr::rayc11ar, 1e8);
    EXPECT_EQ(mr::rsar, 0.0);
    EXPECT_EQ(mr::raycr, 1357.0);
    EXPECT_EQ(mr::ndefichtrec, pad("nomap", 80));
    // A value varied after the read reaches tr1 but not its copy tr.
    mr::tr1 = 0.5;
    EXPECT_EQ(mr::tr, 0.03);
}

TEST_F(MirrorTest, BadMirrorFilesEndTheRunNamingFileAndRecord)
{
    std::string msg;
    lines_.resize(100);
    write();
    EXPECT_EQ(run_status([] { mr::readmirror(); }, &msg), 2);
    EXPECT_NE(msg.find("mirrors.txt"), std::string::npos) << msg;
    // Named at the file's last line, where it ends.
    EXPECT_NE(msg.find("record 100: end of file after this record"), std::string::npos) << msg;
    EXPECT_EQ(result_lines().size(), 0u);       // no summary on a short file

    lines_ = testenv::read_lines(kData + "mirrors.txt");
    set(33, "abc   ! t11 unreadable");
    write();
    EXPECT_EQ(run_status([] { mr::readmirror(); }, &msg), 2);
    EXPECT_NE(msg.find("record 33"), std::string::npos) << msg;

    // A map name that the map directory would cut names another map; one
    // that begins with "/" is no absolute path but a name in that directory;
    // a record without a value leaves no name as it was.
    const std::pair<std::string, std::string> names[] = {
        {std::string(72, 'a'), "record 110 (BS ndefichcsplit): the map file name \"" + std::string(72, 'a') +
                                   "\" is 72 bytes long, beyond its limit of 71 bytes (80 with the directory"
                                   " \"./CARTES/\" before it)"},
        {"'/maps/bs.map'", "record 110 (BS ndefichcsplit): the map file name \"/maps/bs.map\" begins with \"/\": it names a file in the"
                           " map directory \"./CARTES/\" (here \"./CARTES//maps/bs.map\")"},
        {"/maps/bs.map", "record 110 (BS ndefichcsplit): \"/maps/bs.map\" holds no value"},
    };
    for (const auto& [name, part] : names) {
        SCOPED_TRACE(name);
        lines_ = testenv::read_lines(kData + "mirrors.txt");
        set(110, name);
        write();
        EXPECT_EQ(run_status([] { mr::readmirror(); }, &msg), 2);
        EXPECT_NE(msg.find(part), std::string::npos) << msg;
    }

    init::filenmir = pad("missing.txt", 80);
    EXPECT_EQ(run_status([] { mr::readmirror(); }, &msg), 2);
    EXPECT_NE(msg.find("missing.txt"), std::string::npos) << msg;
}

// The map names, read for the checks of the run's files, whatever else the
// file holds: a value that is no number, a line holding a NUL byte, a quote
// left open, CRs alone, before or between the maps (a bad
// record hid every map from the check of the standard streams).
TEST_F(MirrorTest, MapFilesAreReadWhateverElseTheFileHolds)
{
    set(10, "etm.map   ! ndefich12");
    set(110, "'bs.map'");
    set(152, "srm3.map");
    const std::vector<std::string> maps = {"./CARTES/etm.map", "./CARTES/bs.map", "./CARTES/srm3.map"};
    write();
    EXPECT_EQ(mr::map_files(), maps);
    const std::pair<int, std::string> bad[] = {
        {3, "abc   ! p12"}, {33, std::string("0.1\0", 4)}, {60, "1.0\r2.0\r"}, {120, "'open"}, {153, "x"}};
    for (const auto& [k, text] : bad) set(k, text);
    write();
    EXPECT_EQ(run_status([] { mr::readmirror(); }), 2);
    EXPECT_EQ(mr::map_files(), maps);
    // A file cut short names the maps before its end.
    lines_.resize(111);
    write();
    EXPECT_EQ(mr::map_files(), std::vector<std::string>(maps.begin(), maps.begin() + 2));
    init::filenmir = pad("missing.txt", 80);
    EXPECT_EQ(mr::map_files(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Mirror build: amplitudes, reflectivities, block, guards
// ---------------------------------------------------------------------------

TEST_F(MirrorTest, ReflectivityBlockOfRealisticFile)
{
    build();
    const auto got = result_lines();
    ASSERT_EQ(got.size(), 150u + 3u + 14u + 3u);
    const std::vector<std::string> want = {
        "  ",
        "  ",
        " *************** Mirror reflectivities and cavity finesses ***************",
        "ITMx HR coating front face reflectivity  R11c= 9.859800E-01",
        "ITMx HR coating back face reflectivity  R11a= 9.858814E-01",
        "ETMx HR coating reflectivity  R12= 9.999650E-01",
        "ITMy HR coating front face reflectivity  R21c= 9.859800E-01",
        "ITMy HR coating back face reflectivity  R21a= 9.858800E-01",
        "ETMy HR coating reflectivity  R22= 9.999630E-01",
        "Power Recycling mirror1 HR coating reflectivity  Rprm1= 9.699800E-01",
        "Power Recycling mirror2 HR coating reflectivity  Rprm2= 9.997500E-01",
        "Power Recycling mirror3 HR coating reflectivity  Rprm3= 9.999750E-01",
        "Beam splitter transmission  Ts= 4.999450E-01",
        "Beam splitter back reflection  Rsa= 4.999500E-01",
        "Signal Recycling mirror1 HR coating reflectivity  Rsrm1= 6.499800E-01",
        "Signal Recycling mirror2 HR coating reflectivity  Rsrm2= 9.999700E-01",
        "Signal Recycling mirror3 HR coating reflectivity  Rsrm3= 9.999750E-01",
        "X arm cavity reflective finesse=   443.90839",
        "Y arm cavity reflective finesse=   443.84567",
        " These finesses are with a precision of 2%",
    };
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[150 + k], want[k]) << k;
}

TEST_F(MirrorTest, WorkedReflectivityCasesAndAmplitudes)
{
    // T11 = 0.014, lossless ITM coating, perfect ETM; AR losses 0.001 on both ITMs.
    set(31, "0"); set(32, "0.001"); set(33, "0.014");
    set(3, "0"); set(4, "0");
    set(49, "0"); set(50, "0.001"); set(51, "0.014");
    write();
    build();
    EXPECT_TRUE(has_line("ITMx HR coating front face reflectivity  R11c= 9.860000E-01"));
    EXPECT_TRUE(has_line("X arm cavity reflective finesse=   445.64905"));
    // The two ITMs' through-substrate reflectivities differ on equal inputs.
    EXPECT_NEAR(mr::r11a * mr::r11a, 0.986 * 0.999 * 0.999, 1e-15);
    EXPECT_NEAR(mr::r11a * mr::r11a, 0.98403, 1e-5);
    EXPECT_NEAR(mr::r21a * mr::r21a, 0.984, 1e-15);
    // Transmissions and rsc are amplitudes after the build, losses unchanged.
    EXPECT_EQ(mr::t11, std::sqrt(0.014));
    EXPECT_EQ(mr::rsc, std::sqrt(0.5));
    EXPECT_EQ(mr::td1, std::sqrt(0.35));
    EXPECT_EQ(mr::tr, std::sqrt(0.03));
    EXPECT_EQ(mr::p11a, 0.001);
    EXPECT_EQ(mr::r12, 1.0);
    EXPECT_EQ(mr::t11ar, 1.0);
    EXPECT_EQ(mr::tsar, 1.0);
    EXPECT_EQ(mr::rsar, 0.0);
    EXPECT_NEAR(mr::ts * mr::ts, (1.0 - 5e-5) * (0.5 - 3e-5), 1e-15);
    // Start factors: resonant build-up of the arm and recycled fields.
    const double sic1 = std::sqrt(0.014) / (1.0 - std::sqrt(0.986));
    EXPECT_NEAR(mr::sic1, sic1, 1e-12 * sic1);
    const double surt = std::sqrt(0.03) / (1.0 - std::sqrt(0.96998));
    EXPECT_NEAR(mr::surt, surt, 1e-12 * surt);
    // The AR-face records keep their uniform defaults (1, 0, 0); mi, mf are
    // allocated and empty of light.
    ASSERT_EQ(mr::m11ar.tmap.size(), 64u);
    for (std::size_t k = 0; k < 64; ++k) {
        EXPECT_EQ(mr::m11ar.tmap[k], cplx(1.0, 0.0));
        EXPECT_EQ(mr::m21ar.rmapa[k], cplx(0.0, 0.0));
        EXPECT_EQ(mr::m21ar.rmapc[k], cplx(0.0, 0.0));
        EXPECT_EQ(mr::mi.rmapc[k], cplx(0.0, 0.0));
        EXPECT_EQ(mr::mf.tmap[k], cplx(0.0, 0.0));
    }
}

TEST_F(MirrorTest, BuildAllocatesEveryMapAndReleaseFreesThem)
{
    build();
    for (const mr::mirtype* m : {&mr::m11, &mr::m11ar, &mr::m21, &mr::m21ar, &mr::m12, &mr::m22,
                                 &mr::mi, &mr::mf, &mr::recyc, &mr::prm1, &mr::prm2, &mr::prm3,
                                 &mr::srecyc, &mr::srm1, &mr::srm2, &mr::srm3}) {
        EXPECT_EQ(m->tmap.size(), 64u);
        EXPECT_EQ(m->rmapa.size(), 64u);
        EXPECT_EQ(m->rmapc.size(), 64u);
    }
    EXPECT_EQ(mr::split.tmapw.size(), 64u);
    EXPECT_EQ(mirutils::cfinal.size(), 64u);
    EXPECT_EQ(mirutils::thermcs.size(), 64u);
    mr::release_maps();
    EXPECT_TRUE(mr::m11.tmap.empty());
    EXPECT_TRUE(mr::split.rmapa.empty());
    EXPECT_TRUE(mr::mf.rmapc.empty());
    EXPECT_TRUE(mirutils::lens.empty());
    EXPECT_TRUE(mirutils::cfinal.empty());
}

TEST_F(MirrorTest, BuildRefusesStaleValuesAndLiveMaps)
{
    build();
    EXPECT_FALSE(mr::fresh_read());
    const double t11 = mr::t11;
    std::string msg;
    // A second build on the same read would take fourth roots.
    mr::release_maps();
    EXPECT_EQ(run_status([] { mr::defmir(); }, &msg), 1);
    EXPECT_EQ(mr::t11, t11);
    // A fresh read over maps that are still allocated.
    mr::release_maps();
    mr::readmirror();
    mr::defmir();
    mr::readmirror();
    EXPECT_EQ(run_status([] { mr::defmir(); }, &msg), 1);
    EXPECT_EQ(mr::t11, 0.014);
    // The driver's order: release, read, vary, build.
    mr::release_maps();
    mr::readmirror();
    mr::t11 = 0.02;
    EXPECT_EQ(run_status([] { mr::defmir(); }), 0);
    EXPECT_EQ(mr::t11, std::sqrt(0.02));
}

// The build opens every map the mirror file names before it reads any: a map
// that no file answers ends the run at the mirror file's record that names it
// (not at record 1 of the map), status 2, whichever mirror it is on. A code
// that the caller sets after the read is still checked by the map assembly,
// the build's last step.
TEST_F(MirrorTest, BuildNamesTheRecordOfAMissingMapAndRunsTheMapAssembly)
{
    set(24, "etmy_surface.map");
    write();
    mr::readmirror();
    std::string msg;
    EXPECT_EQ(run_status([] { mr::defmir(); }, &msg), 2);
    EXPECT_EQ(msg, "sulvo: file \"mirrors.txt\", record 24 (ETMy ndefich22): ndefich22= \"etmy_surface.map\" names the map file"
                   " \"./CARTES/etmy_surface.map\", which does not exist");

    testenv::write_file("CARTES/etmy_surface.map", "2\n2\n-0.3\n0.3\n-0.3\n0.3\n0\n0\n0\n0\n");
    mr::readmirror();
    mr::rotm22 = pad("PI", 8);
    EXPECT_EQ(run_status([] { mr::defmir(); }, &msg), 1);
    EXPECT_EQ(msg, " problem in the rotation of the west end mirror: rotation \"PI\" is neither \"0\" nor \"pi\"");
}

// ---------------------------------------------------------------------------
// Beam parameters: arm eigenmode and recycling chains
// ---------------------------------------------------------------------------

// Closed-form two-mirror cavity: spot sizes, waist and waist position.
TEST_F(MirrorTest, ArmEigenmodeMatchesTwoMirrorFormulas)
{
    struct Arm { double l, ritm, retm; };
    for (const Arm a : {Arm{3000.0, 1500.0, 1700.0}, Arm{3000.0, 3500.0, 6000.0}}) {
        SCOPED_TRACE(a.ritm);
        mr::release_maps();
        init::brasn = a.l;
        set(34, std::to_string(a.ritm));
        set(5, std::to_string(a.retm));
        write();
        build();
        const double lam = init::lambda, l = a.l;
        const double g1 = 1.0 - l / a.ritm, g2 = 1.0 - l / a.retm;
        const double s = lam * l / pi;
        const double w1 = std::sqrt(s * std::sqrt(g2 / (g1 * (1.0 - g1 * g2))));
        const double w2 = std::sqrt(s * std::sqrt(g1 / (g2 * (1.0 - g1 * g2))));
        const double gs = g1 + g2 - 2.0 * g1 * g2;
        const double w0 = std::sqrt(s * std::sqrt(g1 * g2 * (1.0 - g1 * g2) / (gs * gs)));
        const double zitm = l * g2 * (1.0 - g1) / gs;

        EXPECT_NEAR(mr::x1, zitm, 1e-9 * l);
        EXPECT_NEAR(mr::x1 + mr::x2, l, 1e-9 * l);
        EXPECT_NEAR(std::sqrt(lam * mr::smb / pi), w0, 1e-9 * w0);
        EXPECT_NEAR(hilbert::qwid(mr::q0), w1, 1e-9 * w1);
        const cplx qetm(l - mr::x1, -mr::smb);
        EXPECT_NEAR(hilbert::qwid(qetm), w2, 1e-9 * w2);
        // The mode's wavefronts match both mirrors.
        EXPECT_NEAR(1.0 / (1.0 / mr::q0).real(), a.ritm, 1e-6 * a.ritm);
        EXPECT_NEAR(1.0 / (1.0 / qetm).real(), a.retm, 1e-6 * a.retm);
        // Fit lengths of the arm mirrors are the waist distances.
        EXPECT_EQ(mr::lray11, mr::x1);
        EXPECT_DOUBLE_EQ(mr::lray12, mr::x2);
    }
}

// Stability of a two-mirror cavity against its round-trip ray-transfer
// matrix: a ray stays bounded when the half trace m = (A + D)/2 lies in
// [-1, 1], and the Gaussian eigenmode exists strictly inside. Edges
// (plane-parallel, confocal, concentric) are stable without an eigenmode.
TEST(ArmStability, AgreesWithTheRoundTripRayMatrix)
{
    struct Case {
        const char* what;
        double l, r1, r2;
        bool stable, eigenmode;
    };
    const Case cases[] = {
        {"examples/fp", 3000, 1500, 1700, true, true},
        {"examples/fp arm at 3500 m", 3500, 1500, 1700, false, false},
        {"flat ITM, 2245 m ETM at 4 km", 4000, 1e8, 2245, false, false},
        {"flat ITM, 4500 m ETM at 4 km", 4000, 1e8, 4500, true, true},
        {"convex ITM, concave ETM", 100, -1000, 1000, true, true},
        {"two convex mirrors", 100, -1000, -1000, false, false},
        {"plane-parallel (radii far beyond the length)", 100, 1e20, 1e20, true, false},
        {"confocal", 100, 100, 100, true, false},
        {"concentric", 100, 50, 50, true, false},
        {"half-confocal", 100, 1e20, 100, true, false},
    };
    using M = std::array<double, 4>;  // a b c d
    auto mul = [](const M& x, const M& y) {
        return M{x[0] * y[0] + x[1] * y[2], x[0] * y[1] + x[1] * y[3], x[2] * y[0] + x[3] * y[2],
                 x[2] * y[1] + x[3] * y[3]};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const mr::Stability s = mr::stability(c.l, c.r1, c.r2);
        EXPECT_EQ(s.stable(), c.stable);
        EXPECT_EQ(s.has_eigenmode(), c.eigenmode);
        // From mirror 1: the length, mirror 2 (focal length R2/2), the length, mirror 1.
        const M go{1, c.l, 0, 1}, m1{1, 0, -2 / c.r1, 1}, m2{1, 0, -2 / c.r2, 1};
        const M rt = mul(m1, mul(go, mul(m2, go)));
        const double half = (rt[0] + rt[3]) / 2;
        if (c.eigenmode || !c.stable) {
            EXPECT_EQ(std::abs(half) <= 1, c.stable) << "half trace " << half;
            EXPECT_EQ(std::abs(half) < 1, c.eigenmode) << "half trace " << half;
        } else {
            EXPECT_NEAR(std::abs(half), 1.0, 1e-12);  // on the edge
        }
    }
    EXPECT_FALSE(mr::stability(std::nan(""), 100, 100).stable());
}

// The recycling chains by ray-transfer matrices: the arm mode leaves through
// an ITM substrate (a diverging lens of focal length -R/(n-1)), travels to the
// third, second and first folding mirrors (focal lengths R/2).
TEST_F(MirrorTest, RecyclingChainsFollowTheArmModeThroughBothSubstrates)
{
    set(52, "1800.0");  // west ITM differs from the north one
    set(64, "1.5");
    write();
    build();
    auto lens = [](cplx q, double f) { return q / (1.0 - q / f); };
    auto wid = [](cplx q) { return std::sqrt(init::lambda / (pi * (1.0 / q).imag())); };
    const cplx q0 = mr::q0;

    cplx q = lens(q0, -1500.0 / (1.45 - 1.0)) + 24.5;
    const cplx r_pr3 = lens(q, 36.0 / 2.0);
    const cplx r_pr2 = lens(r_pr3 + 16.2, -4.555 / 2.0);
    const double alphar = wid(r_pr3 + 16.2) / wid(r_pr3);
    const double betar = wid(r_pr2 + 16.6) / wid(r_pr2);
    EXPECT_NEAR(mr::alphar, alphar, 1e-9 * alphar);
    EXPECT_NEAR(mr::betar, betar, 1e-9 * betar);
    const cplx q6 = lens(r_pr2 + 16.6, -(-11.0) / (1.45 - 1.0));
    EXPECT_NEAR(std::abs(mr::q6r - q6), 0.0, 1e-9 * std::abs(q6));

    q = lens(q0, -1800.0 / (1.5 - 1.0)) + 24.4;
    const cplx s_sr3 = lens(q, 36.013 / 2.0);
    const cplx s_sr2 = lens(s_sr3 + 15.5, -6.427 / 2.0);
    const double alphas = wid(s_sr3 + 15.5) / wid(s_sr3);
    const double betas = wid(s_sr2 + 15.7) / wid(s_sr2);
    EXPECT_NEAR(mr::alphas, alphas, 1e-9 * alphas);
    EXPECT_NEAR(mr::betas, betas, 1e-9 * betas);

    // Apex distances and fit lengths of the folded cavities.
    EXPECT_DOUBLE_EQ(mr::z0r, 16.2 / (mr::alphar - 1.0));
    EXPECT_DOUBLE_EQ(mr::z1s, 15.7 / (mr::alphas * mr::alphas * (mr::betas - 1.0)));
    EXPECT_DOUBLE_EQ(mr::lraypr3, 19.5 / 2.0);  // W(A, A, L) = L/2
    EXPECT_DOUBLE_EQ(mr::lraysr2, 15.5 / mr::alphas / 2.0);
    EXPECT_EQ(mr::lrayr, 0.0);
    const double lraypr1 = mr::lraypr1;

    // A convex PR1 and its concave twin give the same fit length.
    mr::release_maps();
    set(69, "11.0");
    write();
    build();
    EXPECT_EQ(mr::lraypr1, lraypr1);
}

// The west arm has its own fit lengths (its waist distances), but both folded
// cavities follow the north arm's mode: the west end mirror and arm length
// leave every beam-width ratio unchanged.
TEST_F(MirrorTest, WestArmFitLengthsAndFoldedCavitiesIndependentOfWestArm)
{
    build();
    const double alphas = mr::alphas, betas = mr::betas, alphar = mr::alphar, betar = mr::betar;

    mr::release_maps();
    init::brasw = 2500.0;
    set(19, "2100.0");  // rayc2
    write();
    build();
    EXPECT_EQ(mr::alphas, alphas);
    EXPECT_EQ(mr::betas, betas);
    EXPECT_EQ(mr::alphar, alphar);
    EXPECT_EQ(mr::betar, betar);
    // Two-mirror cavity of length 2500 m, ITM 1500 m, ETM 2100 m: waist
    // distance from the ITM l g2 (1 - g1)/(g1 + g2 - 2 g1 g2), and the rest to the ETM.
    const double l = 2500.0, g1 = 1.0 - l / 1500.0, g2 = 1.0 - l / 2100.0;
    const double zitm = l * g2 * (1.0 - g1) / (g1 + g2 - 2.0 * g1 * g2);
    EXPECT_NEAR(mr::lray21, zitm, 1e-9 * l);
    EXPECT_NEAR(mr::lray22, l - zitm, 1e-9 * l);
    // Folded-cavity fit lengths are half the scaled spacing (A != L).
    EXPECT_DOUBLE_EQ(mr::lraypr1, 16.6 / (mr::alphar * mr::alphar * mr::betar) / 2.0);
    EXPECT_DOUBLE_EQ(mr::lraypr2, 16.2 / mr::alphar / 2.0);
    EXPECT_DOUBLE_EQ(mr::lraysr1, 15.7 / (mr::alphas * mr::alphas * mr::betas) / 2.0);
    EXPECT_DOUBLE_EQ(mr::lraysr3, 19.4 / 2.0);
    EXPECT_EQ(mr::lrayd, 0.0);
    EXPECT_DOUBLE_EQ(mr::z1r, 16.6 / (mr::alphar * mr::alphar * (mr::betar - 1.0)));
    EXPECT_DOUBLE_EQ(mr::z0s, 15.5 / (mr::alphas - 1.0));
}

// A variation point of PR1's transmission: the value stored between the read
// and the build becomes PR1's amplitude, while the single PR mirror keeps the
// file's value; the recycled-field start factor follows PR1 and the ETMx.
TEST_F(MirrorTest, VariedTransmissionReachesPr1ButNotTheSingleMirror)
{
    mr::readmirror();
    mr::tr1 = 0.1;
    mr::defmir();
    EXPECT_EQ(mr::tr1, std::sqrt(0.1));
    EXPECT_EQ(mr::tr, std::sqrt(0.03));
    EXPECT_NEAR(mr::rprm1 * mr::rprm1, 1.0 - 2e-5 - 0.1, 1e-15);
    EXPECT_NEAR(mr::rr * mr::rr, 0.97, 1e-15);
    EXPECT_TRUE(has_line("Power Recycling mirror1 HR coating reflectivity  Rprm1= 8.999800E-01"));
    const double r12 = std::sqrt(1.0 - 3e-5 - 5e-6);
    const double surt = std::sqrt(0.1) / (1.0 - std::sqrt(0.89998) * r12);
    EXPECT_NEAR(mr::surt, surt, 1e-12 * surt);
    const double rw = std::sqrt(1.0 - 3.2e-5 - 5e-6) * std::sqrt(1.0 - 2e-5 - 0.014);
    EXPECT_NEAR(mr::sic2, std::sqrt(0.014) / (1.0 - rw), 1e-12 * mr::sic2);
}

}  // namespace
