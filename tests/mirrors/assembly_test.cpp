// Map assembly of the mirror build, driven through the mirror file: maps of
// ideal mirrors, the x-mirroring, the substrate products, apertures taken from
// loaded maps, rotation codes, automatic alignment and the thermal maps.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "mirrors/mirrors.hpp"
#include "mirrors/mirutils.hpp"
#include "mirrors/reference_setup.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "beams/interpol.hpp"
#include "files/textio.hpp"

namespace {

namespace mr = mirrors;
constexpr double pi = std::numbers::pi;
const std::string kData = std::string(SULVO_SOURCE_DIR) + "/tests/mirrors/data/";

// Map file of n x n samples on [x0, x1] x [y0, y1], values f(x, y), x outer.
void write_map(const std::string& path, int n, double x0, double x1, double y0, double y1,
               const std::function<double(double, double)>& f)
{
    std::string s = textio::Rec().integer(n).str() + "\n" + textio::Rec().integer(n).str() + "\n";
    for (double v : {x0, x1, y0, y1}) s += (textio::Rec() << v).str() + "\n";
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            const double x = x0 + (i - 1) * (x1 - x0) / (n - 1), y = y0 + (j - 1) * (y1 - y0) / (n - 1);
            s += (textio::Rec() << f(x, y)).str() + "\n";
        }
    testenv::write_file(path, s);
}
void write_map(const std::string& path, const std::function<double(double, double)>& f)
{
    write_map(path, 33, -0.25, 0.25, -0.25, 0.25, f);
}

class AssemblyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mr::release_maps();
        // 32 x 32 samples over 0.5 m: dx = 1/64 m, every coordinate exact.
        testenv::set_grid(32, 32, 0.5, 0.5);
        set_reference_detector();
        lines_ = testenv::read_lines(kData + "mirrors.txt");
        ASSERT_EQ(lines_.size(), 154u);
        testenv::write_file(dir_.results() + "/results.txt", "");
    }
    void TearDown() override { mr::release_maps(); }

    // Replaces record k (1-based) of the mirror file by `text`.
    void set(int k, const std::string& text) { lines_.at(k - 1) = text; }
    // `tweak` runs between the mirror-file read and the build, as a varied
    // mirror value does (the single recycling mirrors are not in the file).
    void build(const std::function<void()>& tweak = {})
    {
        mr::release_maps();
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        testenv::write_file("mirrors.txt", s);
        mr::readmirror();
        if (tweak) tweak();
        mr::defmir();
    }
    // Status and message of a build that ends the run.
    int build_status(std::string& msg)
    {
        try {
            build();
        } catch (const textio::RunError& e) {
            msg = e.what();
            return e.status;
        }
        return 0;
    }

    static double X(int i) { return hilbert::xcoord(i); }
    static double Y(int j) { return hilbert::ycoord(j); }
    static std::size_t K(int i, int j) { return hilbert::idx(i, j); }
    static int I(double x) { return static_cast<int>(std::lround((x + 0.25) * 64)) + 1; }
    static std::size_t at(double x, double y) { return K(I(x), I(y)); }

    testenv::ScratchDir dir_;
    std::vector<std::string> lines_;
};

// Record numbers in the mirror file of a mirror's coating map and rotation
// code, and the code's name.
struct MapRecord {
    int map, rot;
    const char* name;
};
const std::vector<MapRecord> kCoatingRecords = {
    {10, 14, "rotm12"},   {24, 28, "rotm22"},   {39, 45, "rotm11"},   {57, 63, "rotm21"},
    {74, 77, "rotprm1"},  {89, 91, "rotprm2"},  {102, 104, "rotprm3"}, {110, 114, "rotsplit"},
    {124, 127, "rotsrm1"}, {139, 141, "rotsrm2"}, {152, 154, "rotsrm3"},
};

TEST_F(AssemblyTest, IdealMirrorsWithoutMaps)
{
    build();
    const double k = 2 * pi / init::lambda;
    // Radii as read.
    EXPECT_EQ(mr::rm12, 0.17);
    EXPECT_EQ(mr::rm11, 0.17);
    EXPECT_EQ(mr::rms, 0.175);

    // End mirror: its coated face reflects with exp(-2ik r^2/(2R)) inside its radius.
    const double x = 0.09375, y = -0.046875, r2 = x * x + y * y;
    const cplx want12 = cplx(0, mr::r12) * std::exp(cplx(0, -2 * k * r2 / (2 * mr::rayc1)));
    EXPECT_NEAR(std::abs(mr::m12.rmapa[at(x, y)] - want12), 0, 1e-12);
    EXPECT_EQ(mr::m12.rmapa[at(0.171875, 0)], cplx(0, 0));
    for (const cplx& z : mr::m12.rmapc) EXPECT_EQ(z, cplx(0, 0));
    for (const cplx& z : mr::m12.tmap) EXPECT_EQ(z, cplx(mr::t12, 0));

    // Input mirror: transmission of modulus t11 inside its aperture, 0 outside,
    // and the substrate reflection 0 wherever the transmission is.
    for (std::size_t n = 0; n < mr::m11.tmap.size(); ++n) {
        const double m = std::abs(mr::m11.tmap[n]);
        EXPECT_TRUE(m == 0 || std::abs(m - mr::t11) < 1e-15);
        if (m == 0) {
            EXPECT_EQ(mr::m11.rmapa[n], cplx(0, 0));
        }
    }
    EXPECT_NEAR(std::abs(mr::m11.tmap[at(0.15625, 0)]), mr::t11, 1e-15);
    EXPECT_EQ(mr::m11.tmap[at(0.171875, 0)], cplx(0, 0));
    // The substrate lens -(n-1) r^2/4R crossed with e^(-i 4 pi P / lambda) ...
    const double p = -(mr::nni - 1) * r2 / (4 * mr::rayc11);
    const cplx t = std::exp(cplx(0, -4 * pi * p / init::lambda));
    EXPECT_NEAR(std::abs(mr::m11.tmap[at(x, y)] - mr::t11 * t), 0, 1e-12);
    // ... twice in the reflection through the substrate, seen with the opposite curvature.
    const cplx want11a = cplx(0, mr::r11a) * std::exp(cplx(0, 2 * k * r2 / (2 * mr::rayc11))) * t * t;
    EXPECT_NEAR(std::abs(mr::m11.rmapa[at(x, y)] - want11a), 0, 1e-12);
    const cplx want11c = cplx(0, mr::r11c) * std::exp(cplx(0, -2 * k * r2 / (2 * mr::rayc11)));
    EXPECT_NEAR(std::abs(mr::m11.rmapc[at(x, y)] - want11c), 0, 1e-12);

    // PR3 and SR3 reflect on rmapc only; the anti-reflective faces keep their defaults.
    for (const cplx& z : mr::prm3.rmapa) EXPECT_EQ(z, cplx(0, 0));
    for (const cplx& z : mr::srm3.rmapa) EXPECT_EQ(z, cplx(0, 0));
    for (const cplx& z : mr::m11ar.tmap) EXPECT_EQ(z, cplx(1, 0));

    // Beam splitter: constant maps inside its ellipse; the substrate reflection
    // crosses two unit-phase transmissions.
    EXPECT_EQ(mr::split.rmapc[at(0, 0.171875)], cplx(0, mr::rsc));
    EXPECT_EQ(mr::split.rmapa[at(0, 0.171875)], cplx(0, mr::rsa));
    EXPECT_EQ(mr::split.tmapn[at(0, 0.171875)], cplx(mr::ts, 0));
    EXPECT_EQ(mr::split.tmapw[at(0.125, 0)], cplx(0, 0));  // beyond rms/sqrt(2) in x

    // Fits: the ideal end mirror gives its own radius, the input mirror's
    // substrate the radius -2R/(n-1) of its path, the single mirrors (fit
    // length 0) a radius that is not a number.
    EXPECT_NEAR(mr::rcne, mr::rayc1, 1e-6 * mr::rayc1);
    EXPECT_NEAR(mr::rccn, mr::rayc11, 1e-6 * mr::rayc11);
    EXPECT_NEAR(mr::rctn, -2 * mr::rayc11 / (mr::nni - 1), 1e-3);
    EXPECT_TRUE(std::isnan(mr::rccr));
    EXPECT_EQ(mr::rccdefne, 0.0);
    EXPECT_EQ(mr::rctln, 0.0);
}

TEST_F(AssemblyTest, MapsAreMirroredInX)
{
    // Off-centre end and input mirrors with a small aperture: the built maps
    // sit at -tx after the x-mirroring, as the models apply them.
    set(8, "0.0625");    // tx12
    set(13, "0.03");     // rm12
    set(37, "0.0625");   // tx11
    set(44, "0.03");     // rm11
    build();
    EXPECT_NE(mr::m12.rmapa[at(-0.0625, 0)], cplx(0, 0));
    EXPECT_EQ(mr::m12.rmapa[at(0.0625, 0)], cplx(0, 0));
    // Input mirror: the coated face is mirrored to -tx11; the substrate, centred
    // at -tx11 and mirrored, meets the unmirrored substrate reflection at +tx11.
    EXPECT_NE(mr::m11.rmapc[at(-0.0625, 0)], cplx(0, 0));
    EXPECT_EQ(mr::m11.rmapc[at(0.0625, 0)], cplx(0, 0));
    EXPECT_NEAR(std::abs(mr::m11.tmap[at(0.0625, 0)]), mr::t11, 1e-15);
    EXPECT_EQ(mr::m11.tmap[at(-0.0625, 0)], cplx(0, 0));
    EXPECT_NE(mr::m11.rmapa[at(0.0625, 0)], cplx(0, 0));
    EXPECT_EQ(mr::m11.rmapa[at(-0.0625, 0)], cplx(0, 0));
}

TEST_F(AssemblyTest, MirrorRadiusComesFromTheMapLimits)
{
    write_map("CARTES/c12.map", 33, -0.16, 0.15, -0.17, 0.17, [](double, double) { return 0.0; });
    set(10, "c12.map");
    build();
    EXPECT_EQ(mr::rm12, 0.15);
    EXPECT_EQ(mr::m12.rmapa[at(0.15625, 0)], cplx(0, 0));
    EXPECT_NE(mr::m12.rmapa[at(0.140625, 0)], cplx(0, 0));
    // Input mirror with both maps: coating radius from the coating map,
    // substrate radius from the substrate map.
    write_map("CARTES/s11.map", 33, -0.2, 0.2, -0.12, 0.14, [](double, double) { return 0.0; });
    set(10, "nomap");
    set(39, "c12.map");
    set(41, "s11.map");
    build();
    EXPECT_EQ(mr::rm12, 0.17);
    EXPECT_EQ(mr::rm11, 0.15);
    EXPECT_EQ(mr::rm11t, 0.12);
}

TEST_F(AssemblyTest, RotationCodes)
{
    // A tilted, off-axis bump measured on ETMx; "pi" reads it turned by 180
    // degrees, which is the same as reading the turned file unrotated.
    auto f = [](double x, double y) { return 2e-8 * x + 1e-8 * y * y / 0.01 + 3e-9 * x * y / 0.01; };
    write_map("CARTES/f.map", f);
    write_map("CARTES/g.map", [&](double x, double y) { return f(-x, -y); });
    set(10, "g.map");
    set(14, "0");
    build();
    const field ref = mr::m12.rmapa;
    set(10, "f.map");
    set(14, "pi      ! turned");
    build();
    for (std::size_t n = 0; n < ref.size(); ++n) EXPECT_NEAR(std::abs(mr::m12.rmapa[n] - ref[n]), 0, 1e-13);
    // A code is decided by its 8 bytes: a quoted text beyond them turns the
    // map all the same, and is said to be read as a comment.
    set(14, "'pi      turned'");
    testing::internal::CaptureStdout();
    build();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find(" warning: file \"mirrors.txt\", record 14 (ETMx rotm12): the keyword is \"pi\", the first 8"
                        " bytes of \"pi      turned\"; the rest of the text, \"turned\", is read as a comment\n"),
              std::string::npos)
        << said;
    for (std::size_t n = 0; n < ref.size(); ++n) EXPECT_NEAR(std::abs(mr::m12.rmapa[n] - ref[n]), 0, 1e-13);
    set(14, "0");
    build();
    EXPECT_GT(std::abs(mr::m12.rmapa[at(0.09375, 0.03125)] - ref[at(0.09375, 0.03125)]), 1e-3);

    // The mirror's code turns its substrate map as well.
    set(10, "nomap");
    set(14, "0");
    set(41, "f.map");
    set(45, "0");
    build();
    const field t0 = mr::m11.tmap;
    set(45, "pi");
    build();
    EXPECT_NE(mr::m11.tmap, t0);
}

// A rotation code other than "0" or "pi" is a bad record of the mirror file,
// named with its record, on a mirror with a map as on one without (where it
// would lie unnoticed until a map is named).
TEST_F(AssemblyTest, UnknownRotationCodeIsABadRecordOfTheMirrorFile)
{
    write_map("CARTES/z.map", [](double, double) { return 0.0; });
    // The mirrors of kCoatingRecords, in the order of the file.
    const char* const mirror[] = {"ETMx", "ETMy", "ITMx", "ITMy", "PR1", "PR2", "PR3", "BS", "SR1", "SR2", "SR3"};
    for (std::size_t k = 0; k < kCoatingRecords.size(); ++k) {
        const MapRecord& r = kCoatingRecords[k];
        for (const bool with_map : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (with_map ? " with a map" : " without a map"));
            SetUp();
            if (with_map) set(r.map, "z.map");
            set(r.rot, "PI      ! turned");
            std::string msg;
            EXPECT_EQ(build_status(msg), 2);
            EXPECT_EQ(msg, "sulvo: file \"mirrors.txt\", record " + std::to_string(r.rot) + " (" + mirror[k] + " " +
                               r.name + "): " + r.name + "= \"PI\" is outside its allowed range (\"0\" or \"pi\"); a record may be missing above it");
        }
    }
}

TEST_F(AssemblyTest, AutomaticAlignment)
{
    // The table grid keeps the last map read: here the end mirror's coating.
    auto f = [](double x, double y) { return 5e-8 * x - 2e-8 * y + 1e-8; };
    write_map("CARTES/a.map", f);
    set(10, "a.map");
    auto table_is_file = [&] {
        for (int j = 1; j <= interpol::ny; ++j)
            for (int i = 1; i <= interpol::nx; ++i) {
                const double x = -0.25 + (i - 1) / 64.0, y = -0.25 + (j - 1) / 64.0;
                if (std::abs(interpol::map(i, j) - f(x, y)) > 1e-20) return false;
            }
        return true;
    };
    init::autoalig = "Y";
    build();  // beam and mirror centred: no alignment
    EXPECT_TRUE(table_is_file());
    init::txe0 = 0.01;
    init::autoalig = "N";
    build();  // alignment off
    EXPECT_TRUE(table_is_file());
    init::autoalig = "Y";
    build();
    EXPECT_FALSE(table_is_file());
    // Aligned, the tilt is gone from the surface: the mirror reflects like the ideal one.
    init::txe0 = 0.0;
    set(8, "0.01");  // the mirror's own offset also triggers it
    build();
    EXPECT_FALSE(table_is_file());
    EXPECT_NEAR(mr::rcne, mr::rayc1, 1e-3 * mr::rayc1);

    // An input mirror's substrate map aligns within its own radius (here 0.25,
    // wider than the coating's 0.17): the ring between them is aligned too.
    set(8, "0.0");
    set(10, "nomap");
    set(41, "a.map");
    init::txe0 = 0.01;
    build();
    EXPECT_EQ(mr::rm11t, 0.25);
    const int i = 1 + static_cast<int>(std::lround((0.21875 + 0.25) * 64));
    const double fi = f(0.21875, 0.0);
    EXPECT_GT(std::abs(interpol::map(i, 17) - fi), 1e-12);
    set(41, "nomap");

    // A loaded beam-splitter map is never aligned.
    set(8, "0.0");
    set(10, "nomap");
    set(110, "a.map");
    init::txe0 = 0.01;
    build();
    EXPECT_TRUE(table_is_file());
}

TEST_F(AssemblyTest, DeformationMapAddsItsCurvatureToTheEndMirror)
{
    // A coating deformation r^2/(2*3400) on an end mirror of radius 1700: the
    // surface curvatures add, 1/1700 + 1/3400 = 1/1133.3.
    write_map("CARTES/d.map", [](double x, double y) { return (x * x + y * y) / 6800.0 + 4e-8 * x; });
    set(11, "d.map");
    build();
    const double combined = 1.0 / (1.0 / 1700.0 + 1.0 / 3400.0);
    EXPECT_NEAR(mr::rcne, combined, 1e-6 * combined);
    EXPECT_NEAR(mr::rccdefne, combined, 1e-6 * combined);
    EXPECT_EQ(mr::rctcsne, 0.0);
    // The deformation does not reach the next mirror.
    EXPECT_NEAR(mr::rcwe, mr::rayc2, 1e-6 * mr::rayc2);

    // A thermal-compensation map on the input mirror enters its substrate
    // path, not its coated face, and is interpolated after the coating.
    set(11, "nomap");
    write_map("CARTES/t.map", [](double x, double y) { return (x * x + y * y) * 1e-6; });
    set(43, "t.map");
    build();
    EXPECT_NEAR(mr::rccn, mr::rayc11, 1e-6 * mr::rayc11);
    EXPECT_NE(mr::rctcsni, 0.0);
    const double lensonly = -2 * mr::rayc11 / (mr::nni - 1);
    EXPECT_GT(std::abs(mr::rctn - lensonly), 1.0);
}

// Where each map of a mirror lies. A mirror sits at the centre that its
// code's signs give its translation records, in the frame its coating is
// computed in: the frame of the beam its coated face sends off. A map used on
// a beam in that frame lies at that centre; a map used on a beam arriving at
// the coated face, in the frame mirrored in x, lies at the centre with x
// negated. An input mirror (the arm input mirrors, PR1, SR1, the single
// recycling mirrors) lets the beam that enters through its substrate on in
// the frame its coated face sends off: its transmission and the reflection
// through its substrate lie at the centre, its coated face, met by the beam
// returning from the cavity, at the mirrored centre. An end mirror and a
// folding mirror reflect the arriving beam on their coated face.
enum class Use { sent, arriving, none, uniform };
struct MirrorMaps {
    const char* name;
    mirrors::mirtype* m;
    int sx, sy;  // signs of the centre: (sx tx, sy ty) of the records (tx, ty)
    Use rmapa, rmapc, tmap;
};
std::vector<MirrorMaps> mirror_maps()
{
    using namespace mirrors;
    using U = Use;
    return {
        {"ETMx", &m12, 1, 1, U::arriving, U::none, U::uniform},
        {"ETMy", &m22, 1, 1, U::arriving, U::none, U::uniform},
        {"ITMx", &m11, 1, 1, U::sent, U::arriving, U::sent},
        {"ITMy", &m21, -1, -1, U::sent, U::arriving, U::sent},
        {"PR", &recyc, -1, -1, U::sent, U::arriving, U::sent},
        {"PR1", &prm1, 1, 1, U::sent, U::arriving, U::sent},
        {"PR2", &prm2, 1, 1, U::arriving, U::none, U::uniform},
        {"PR3", &prm3, 1, 1, U::none, U::arriving, U::uniform},
        {"SR", &srecyc, -1, -1, U::sent, U::arriving, U::sent},
        {"SR1", &srm1, 1, 1, U::sent, U::arriving, U::sent},
        {"SR2", &srm2, 1, 1, U::arriving, U::none, U::uniform},
        {"SR3", &srm3, 1, 1, U::none, U::arriving, U::uniform},
    };
}
// Mirror-file records of the x and y translations of every mirror in the
// file (the single recycling mirrors are not in it).
const std::vector<int> kTxRecords = {8, 22, 37, 55, 72, 87, 100, 122, 137, 150};
const std::vector<int> kTyRecords = {9, 23, 38, 56, 73, 88, 101, 123, 138, 151};

TEST_F(AssemblyTest, EveryMapLiesUnderItsMirrorInTheFrameItIsUsedIn)
{
    // Every mirror translated by (a, b) with an aperture smaller than a: the
    // disc of each map must lie at the centre of the frame it is used in. The
    // reflection through a substrate (the coated face's map times the
    // transmission twice) is then lit over the whole disc.
    const double a = 0.0625, b = 0.03125, rad = 0.03;
    for (int rec : kTxRecords) set(rec, "0.0625");
    for (int rec : kTyRecords) set(rec, "0.03125");
    for (int rec : {13, 27, 44, 62, 76, 90, 103, 126, 140, 153}) set(rec, "0.03");
    build([&] {
        mr::txr = mr::txd = a;
        mr::tyr = mr::tyd = b;
        mr::rmrec = mr::rmsrec = rad;
    });
    for (const MirrorMaps& mm : mirror_maps()) {
        const std::pair<const char*, std::pair<const field*, Use>> maps[] = {
            {"rmapa", {&mm.m->rmapa, mm.rmapa}}, {"rmapc", {&mm.m->rmapc, mm.rmapc}}, {"tmap", {&mm.m->tmap, mm.tmap}}};
        for (const auto& [what, mu] : maps) {
            SCOPED_TRACE(std::string(mm.name) + " " + what);
            const field& m = *mu.first;
            const Use use = mu.second;
            const double cx = (use == Use::arriving ? -1 : 1) * mm.sx * a, cy = mm.sy * b;
            int wrong = 0;
            for (int j = 1; j <= 32; ++j)
                for (int i = 1; i <= 32; ++i) {
                    const cplx z = m[K(i, j)];
                    bool want;
                    if (use == Use::none) want = false;
                    else if (use == Use::uniform) want = true;
                    else {
                        const double x = X(i) - cx, y = Y(j) - cy;
                        want = x * x + y * y <= rad * rad;
                    }
                    if ((std::abs(z) > 0) != want) ++wrong;
                    if (use == Use::uniform && z != m[0]) ++wrong;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST_F(AssemblyTest, MovedMirrorCarriesEveryMapOfIt)
{
    // Every mirror with a measured coating map, the input mirrors with a
    // substrate map, the arm mirrors with deformation and compensation maps,
    // the arm input mirrors with a thermal lens, each map lopsided in x and
    // in y. Moving every mirror by whole samples moves every map it builds,
    // surface and substrate, lens and aperture, by those samples, x toward
    // the side of the frame the map is used in: the built maps are the
    // centred ones shifted, to the last bit (every coordinate here is exact).
    auto lop = [](double s) {
        return [s](double x, double y) {
            return 1e-8 * (std::sin(17 * x + s) + 0.7 * std::cos(11 * y - 2 * s) + 40 * x * y + 3 * x) +
                   (x * x + y * y) * 1e-7;
        };
    };
    // Maps of 0.24 m span: every aperture becomes their disc of radius 0.12.
    int seed = 0;
    auto map = [&](int rec) {
        const std::string name = "m" + std::to_string(rec) + ".map";
        write_map("CARTES/" + name, 33, -0.12, 0.12, -0.12, 0.12, lop(0.3 * ++seed));
        set(rec, name);
    };
    // Coating maps, substrate maps, deformation, compensation and lens maps.
    for (int rec : {10, 24, 39, 57, 74, 89, 102, 124, 139, 152}) map(rec);
    for (int rec : {41, 59, 75, 125}) map(rec);
    for (int rec : {11, 12, 25, 26, 40, 42, 43, 58, 60, 61}) map(rec);
    const int kx = 2, ky = 1;  // samples of 1/64 m
    auto built = [&](int sx, int sy) {
        const double a = sx / 64.0, b = sy / 64.0;
        for (int rec : kTxRecords) set(rec, (textio::Rec() << a).str());
        for (int rec : kTyRecords) set(rec, (textio::Rec() << b).str());
        build([&] {
            mr::txr = mr::txd = a;
            mr::tyr = mr::tyd = b;
            mr::rmrec = mr::rmsrec = 0.1;
        });
        std::vector<field> maps;
        for (const MirrorMaps& mm : mirror_maps())
            for (const field* f : {&mm.m->rmapa, &mm.m->rmapc, &mm.m->tmap}) maps.push_back(*f);
        return maps;
    };
    const std::vector<field> centred = built(0, 0);
    const std::vector<field> moved = built(kx, ky);
    // The substrate maps were read and the radii set from the maps.
    EXPECT_EQ(mr::rm11t, 0.12);
    EXPECT_EQ(mr::rmprm1t, 0.12);
    // Periodic shift by (dx, dy) samples.
    auto shifted = [](const field& f, int dx, int dy) {
        field r(f.size());
        for (int j = 1; j <= 32; ++j)
            for (int i = 1; i <= 32; ++i)
                r[K((i - 1 + dx + 32) % 32 + 1, (j - 1 + dy + 32) % 32 + 1)] = f[K(i, j)];
        return r;
    };
    std::size_t n = 0;
    for (const MirrorMaps& mm : mirror_maps())
        for (const auto& [what, use] : {std::pair{"rmapa", mm.rmapa}, std::pair{"rmapc", mm.rmapc},
                                        std::pair{"tmap", mm.tmap}}) {
            SCOPED_TRACE(std::string(mm.name) + " " + what);
            const field& c = centred[n];
            const field& m = moved[n++];
            if (use == Use::none || use == Use::uniform) {
                EXPECT_EQ(m, c);
                continue;
            }
            // The centred map is lopsided, so a shift the wrong way is seen.
            const int sx = (use == Use::arriving ? -1 : 1) * mm.sx * kx, sy = mm.sy * ky;
            EXPECT_NE(shifted(c, -sx, sy), shifted(c, sx, sy));
            EXPECT_EQ(m, shifted(c, sx, sy));
        }
}

// Where automatic alignment centres a loaded map. During the fit the mirror's
// own curvature r^2/(2R) is put on the map, and the best plane about the
// centre c is removed: a paraboloid has the slope c/R at c, so a map of zero
// height comes out of the alignment holding a tilt of -c/R (and a piston).
// Read back from the table grid, that tilt says where the centre was. It must
// be the input beam's position in the map's own frame: the frame of the beam
// the coated face sends off (x mirrored at each reflection between the laser
// and that beam), relative to the mirror's centre; a substrate map's frame is
// its coating's mirrored in x.
struct AlignedMap {
    const char* name;
    int map;             // record of the map's name
    int tx, ty;          // records of the mirror's translations
    int parity;          // of the frame of the beam the coated face sends off
    bool substrate;      // a substrate map (its frame is the coating's mirrored in x)
    bool negated;        // the mirror takes its translation records with the opposite sign
    double (*radius)();  // curvature radius of the face in the frame it is computed in
    // Radius of the disc the alignment works in: the map's own (0.25 m here),
    // or for the substrates of PR1 and SR1 the coating radius of the mirror.
    double (*disc)() = [] { return 0.25; };
};
const std::vector<AlignedMap> kAlignedMaps = {
    // The input beam crosses PR1 (+1), PR2 sends it off mirrored (-1), PR3
    // back (+1); the splitter transmits it to the north arm, where ITMx's
    // coated face sends off +1 and ETMx's -1, and reflects it to the west arm
    // (-1), where ETMy's sends off +1 and ITMy's -1. The arms' recombined beam
    // reaches the signal-recycling side in the +1 frame: SR3 sends off -1, SR2
    // +1, SR1 -1.
    {"ETMx", 10, 8, 9, -1, false, false, [] { return mr::rayc1; }},
    {"ETMy", 24, 22, 23, 1, false, false, [] { return mr::rayc2; }},
    {"ITMx", 39, 37, 38, 1, false, false, [] { return mr::rayc11; }},
    {"ITMx substrate", 41, 37, 38, 1, true, false, [] { return mr::rayc11; }},
    {"ITMy", 57, 55, 56, -1, false, true, [] { return mr::rayc21; }},
    {"ITMy substrate", 59, 55, 56, -1, true, true, [] { return mr::rayc21; }},
    // The folded cavities are computed in the frame scaled by their beam-size
    // ratios: PR1 and PR2 (SR1, SR2) carry the scaled radii.
    {"PR1", 74, 72, 73, 1, false, false,
     [] { return std::abs(mr::raycprm1) / (mr::alphar * mr::alphar * mr::betar * mr::betar); }},
    {"PR1 substrate", 75, 72, 73, 1, true, false,
     [] { return std::abs(mr::raycprm1) / (mr::alphar * mr::alphar * mr::betar * mr::betar); },
     [] { return mr::rmprm1; }},
    {"PR2", 89, 87, 88, -1, false, false, [] { return std::abs(mr::raycprm2) / (mr::alphar * mr::alphar); }},
    {"PR3", 102, 100, 101, 1, false, false, [] { return mr::raycprm3; }},
    {"SR1", 124, 122, 123, -1, false, false,
     [] { return std::abs(mr::raycsrm1) / (mr::alphas * mr::alphas * mr::betas * mr::betas); }},
    {"SR1 substrate", 125, 122, 123, -1, true, false,
     [] { return std::abs(mr::raycsrm1) / (mr::alphas * mr::alphas * mr::betas * mr::betas); },
     [] { return mr::rmsrm1; }},
    {"SR2", 139, 137, 138, 1, false, false, [] { return std::abs(mr::raycsrm2) / (mr::alphas * mr::alphas); }},
    {"SR3", 152, 150, 151, -1, false, false, [] { return mr::raycsrm3; }},
};

// The centre of the alignment that the table grid shows after a zero map was
// aligned: the least-squares plane of the table inside the alignment disc has
// the slope -c/R.
std::pair<double, double> alignment_centre(double rad, double R)
{
    double s0 = 0, sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
    for (int j = 1; j <= interpol::ny; ++j)
        for (int i = 1; i <= interpol::nx; ++i) {
            const double x = interpol::xinf + (i - 1) * interpol::dxal, y = interpol::yinf + (j - 1) * interpol::dyal;
            if (x * x + y * y > rad * rad) continue;
            const double z = interpol::map(i, j);
            s0 += 1;
            sx += x;
            sy += y;
            sz += z;
            sxx += x * x;
            syy += y * y;
            sxy += x * y;
            sxz += x * z;
            syz += y * z;
        }
    const double mx = sx / s0, my = sy / s0, mz = sz / s0;
    const double cxx = sxx / s0 - mx * mx, cyy = syy / s0 - my * my, cxy = sxy / s0 - mx * my;
    const double cxz = sxz / s0 - mx * mz, cyz = syz / s0 - my * mz;
    const double det = cxx * cyy - cxy * cxy;
    const double a = (cyy * cxz - cxy * cyz) / det, b = (cxx * cyz - cxy * cxz) / det;
    return {-a * R, -b * R};
}

TEST_F(AssemblyTest, AutomaticAlignmentCentresEveryMapOnTheBeamInItsOwnFrame)
{
    // A zero map, finely sampled over the disc of radius 0.25 m.
    write_map("CARTES/zero.map", 201, -0.25, 0.25, -0.25, 0.25, [](double, double) { return 0.0; });
    init::autoalig = "Y";
    const double bx = 0.01, by = 0.005;  // the input beam's offset
    init::txe0 = bx;
    init::tye0 = by;
    // One map at a time, so that the table grid holds it after the build.
    // `moved`: every mirror moved with the beam, each along its own frame.
    auto centre = [&](const AlignedMap& am, bool moved) {
        for (const AlignedMap& o : kAlignedMaps) set(o.map, "nomap");
        for (int rec : kTxRecords) set(rec, "0.0");
        for (int rec : kTyRecords) set(rec, "0.0");
        set(am.map, "zero.map");
        if (moved) {
            const int sg = am.negated ? -1 : 1;
            set(am.tx, (textio::Rec() << sg * am.parity * bx).str());
            set(am.ty, (textio::Rec() << sg * by).str());
        }
        build();
        return alignment_centre(am.disc(), am.radius());
    };
    for (const AlignedMap& am : kAlignedMaps) {
        SCOPED_TRACE(am.name);
        // The mirror centred: the beam sits at its offset, x mirrored in the
        // frames of odd parity (and in the substrate's frame of the even ones).
        const int px = am.substrate ? -am.parity : am.parity;
        const auto [cx, cy] = centre(am, false);
        EXPECT_NEAR(cx, px * bx, 1e-6 * bx);
        EXPECT_NEAR(cy, by, 1e-6 * by);
        // Moved with the beam: the beam sits at the mirror's centre.
        const auto [mx, my] = centre(am, true);
        EXPECT_NEAR(mx, 0.0, 1e-6 * bx);
        EXPECT_NEAR(my, 0.0, 1e-6 * by);
    }
}

TEST_F(AssemblyTest, BeamSplitterMapsAreProjectedAndMirrored)
{
    // The beam splitter meets the beam at 45 degrees: a map measured along its
    // surface is seen stretched by sqrt(2) in x and its height projected by
    // 1/sqrt(2), so a linear height s*x reflects with the plain phase
    // 4 pi s x / lambda; a substrate path q*x' (x' along the surface) is
    // crossed as q*sqrt(2)*x. All four maps are then mirrored in x, and the
    // substrate reflection crosses both transmissions.
    const double s = 2e-7, q = 1e-7, c = 5e-8;
    write_map("CARTES/bsc.map", [s](double x, double) { return s * x; });
    write_map("CARTES/bsn.map", [q](double x, double) { return q * x; });
    write_map("CARTES/bsw.map", [c](double, double) { return c; });
    set(110, "bsc.map");
    set(111, "bsn.map");
    set(112, "bsw.map");
    build();
    EXPECT_EQ(mr::rms, 0.25);
    EXPECT_EQ(mr::rmst, 0.25);
    const double lam = init::lambda;
    for (double x : {0.09375, -0.09375, 0.03125}) {
        SCOPED_TRACE(x);
        const std::size_t k = at(x, 0.03125);
        const double phi = 4 * pi * s * (-x) / lam;                 // value built at -x
        const cplx tn = std::exp(cplx(0, 2 * pi * q * std::sqrt(2.0) * (-x) / lam));
        const cplx tw = std::exp(cplx(0, 2 * pi * c / lam));
        EXPECT_NEAR(std::abs(mr::split.rmapc[k] - cplx(0, mr::rsc) * std::exp(cplx(0, -phi))), 0, 1e-7);
        EXPECT_NEAR(std::abs(mr::split.rmapa[k] - cplx(0, mr::rsa) * std::exp(cplx(0, phi)) * tw * tn), 0, 1e-7);
        EXPECT_NEAR(std::abs(mr::split.tmapn[k] - mr::ts * tn), 0, 1e-7);
        EXPECT_NEAR(std::abs(mr::split.tmapw[k] - mr::ts * tw), 0, 1e-7);
    }
}

TEST_F(AssemblyTest, FoldedRecyclingInputMirrorValuesAndFits)
{
    // PR1 centred and untilted, no maps: the coated face carries the scaled
    // curvature and the lens of the beam-size ratio, the substrate the scaled
    // lens -(n-1) a^2 b^2 r^2/(4R); the reflection through the substrate
    // crosses it twice, the transmission takes the amplitude tr1.
    build();
    using namespace mirrors;
    const double lam = init::lambda, ab2 = alphar * alphar * betar * betar;
    const double x = 0.09375, y = -0.046875, r2 = x * x + y * y;
    const double phi1 = 4 * pi * (ab2 * r2 / (2 * raycprm1)) / lam - 2 * pi * betar * r2 / (lam * z1r);
    const double p = -(nprm1 - 1) * ab2 * r2 / (4 * raycprm1);
    const cplx t = std::exp(cplx(0, -(4 * pi * p / lam - pi * betar * r2 / (lam * z1r))));
    const std::size_t k = at(x, y);
    EXPECT_NEAR(std::abs(prm1.rmapc[k] - cplx(0, rprm1) * std::exp(cplx(0, -phi1))), 0, 1e-9);
    EXPECT_NEAR(std::abs(prm1.rmapa[k] - cplx(0, rprm1) * std::exp(cplx(0, phi1)) * t * t), 0, 1e-9);
    EXPECT_NEAR(std::abs(prm1.tmap[k] - tr1 * t), 0, 1e-9);

    // Fits: the coated face gives R/(a^2 b^2), the substrate path -2R/((n-1) a^2 b^2),
    // the single PR mirror's second fit its coated face (radius raycr), the
    // folding mirrors about their own scaled radii.
    EXPECT_NEAR(rccr1, raycprm1 / ab2, 1e-6 * std::abs(raycprm1 / ab2));
    const double lensr = -2 * raycprm1 / ((nprm1 - 1) * ab2);
    EXPECT_NEAR(rctr1, lensr, 1e-6 * std::abs(lensr));
    EXPECT_NEAR(rctr, raycr, 1e-6 * raycr);
    EXPECT_NEAR(rcr2, raycprm2 / (alphar * alphar), 1e-3 * std::abs(raycprm2 / (alphar * alphar)));
    EXPECT_NEAR(rcr3, raycprm3, 1e-3 * raycprm3);
}

}  // namespace
