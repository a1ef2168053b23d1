// A physics witness of the mirror images that follow every reflection: a
// rigid sideways move of the whole layout changes nothing but where the beams
// lie.
//
// Every beam is held in its own frame (z along the beam, x mirrored at each
// reflection, y kept), and each mirror's maps are written in the frame of the
// beam its coated face sends off. Move every mirror and the input beam
// sideways by the same (dx, dy): in a frame reached after an even number of
// reflections from the input beam that move reads (+dx, +dy), after an odd
// number (-dx, +dy). With each mirror's translation records set that way, the
// moved layout, every map as the mirror build makes it from those records
// (coated faces, substrates, the reflections through the substrates), is the
// centred one carried sideways, so every power of the run
// is the same and every result field is the centred one shifted by whole
// samples, x toward the side its frame's parity gives. The move is a whole
// number of samples and the propagation is periodic, so this holds to
// rounding.
//
// A reflection whose mirror image is dropped or doubled, in the model and in
// any transcription of it alike, leaves the beams behind it in a frame of the
// wrong parity: they meet the next mirror 2 dx away from where it stands, and
// the powers move by the misalignment. Centred and untilted, the layout is
// even in x and would hide such a slip; two tilted folding mirrors make it
// lopsided in both runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <map>
#include <vector>
#include <string>

#include "interferometers/cavrec.hpp"
#include "interferometers/pemlop.hpp"
#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;

// f moved by (kx, ky) whole samples on the periodic grid.
field shifted(const field& f, int kx, int ky)
{
    const int nx = init::ndimx, ny = init::ndimy;
    field r = hilbert::newfield();
    for (int j = 1; j <= ny; ++j)
        for (int i = 1; i <= nx; ++i) {
            const int si = ((i - 1 + kx) % nx + nx) % nx + 1, sj = ((j - 1 + ky) % ny + ny) % ny + 1;
            r[hilbert::idx(si, sj)] = f[hilbert::idx(i, j)];
        }
    return r;
}

std::string num(double v) { return (textio::Rec() << v).str(); }

// The result fields of a run, each with the parity of its frame: the number
// of reflections between the input beam and the field, mod 2.
struct Result {
    const char* name;
    field* f;
    bool odd;
};

class RigidShift : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }
    testenv::ScratchDir dir;
};

// The power-recycled X arm: input beam -> PR1 (transmission) -> PR2 -> PR3 ->
// X input mirror -> arm -> back the same way. Frames: the input beam and the
// field inside PR1 even, after PR2 odd, after PR3 even (the beam entering the
// arm, so the input mirror's coated face sends off an even frame), after the
// end mirror odd; the field leaving toward the laser odd.
TEST_F(RigidShift, PowerRecycledArmMovedSidewaysIsTheCentredOneShifted)
{
    const int kx = 2, ky = 1;  // samples of 6.25 mm: about 0.3 and 0.15 of the beam radius
    // The centred layout, or the layout moved by (sx, sy) samples.
    auto detector = [&](int sx, int sy) {
        Detector d;
        d.param("ndimx", "64").param("ndimy", "64").param("eps_cav", "1e-11").param("eps_rec", "1e-10");
        // The recycling cavity matched to the arm, as in the power-recycled example.
        d.param("w0", "0.00149716").param("posit", "8.586042").mirror("raycprm1", "-19.85");
        // Moderate finesse, so that the run settles in a few hundred passes.
        d.mirror("t11", "0.1").mirror("tr1", "0.1");
        d.mirror("tetr2", "5e-7").mirror("phir2", "0.4").mirror("tetr3", "-4e-7").mirror("phir3", "1.2");
        const double dx = sx * 0.4 / 64, dy = sy * 0.4 / 64;  // the example window, 0.4 m
        // Translation of each mirror in the frame its coated face sends off.
        const std::map<std::string, int> parity = {{"r1", 0}, {"r2", 1}, {"r3", 0}, {"11", 0}, {"12", 1}};
        for (const auto& [m, odd] : parity) d.mirror("tx" + m, num(odd ? -dx : dx)).mirror("ty" + m, num(dy));
        d.load();
        d.recycling_beam();
        Detector::dc_kernels();
    };
    auto run = [] {
        double x = 0;
        ::testing::internal::CaptureStdout();
        try {
            propag::cavrec(1, "lock", "lock", init::e0, x);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    };
    Result results[] = {{"erecc", &propag::erecc, false},  {"enc", &propag::enc, false},
                        {"entrc", &propag::entrc, false},  {"enrefc", &propag::enrefc, true},
                        {"errecc", &propag::errecc, true}};

    detector(0, 0);
    const field e0 = init::e0;
    const std::string out0 = run();
    ASSERT_NE(out0.find("Signal locked"), std::string::npos) << out0;
    const double pin = hilbert::power(init::e0);
    std::vector<field> centred;
    for (const Result& r : results) centred.push_back(*r.f);
    Detector::release();

    // The moved layout, every map as the build makes it; the input beam is
    // the centred one moved.
    detector(kx, ky);
    init::e0 = shifted(e0, kx, ky);
    const std::string out1 = run();
    EXPECT_NE(out1.find("Signal locked"), std::string::npos) << out1;
    EXPECT_NEAR(hilbert::power(init::e0), pin, 1e-12 * pin);
    for (std::size_t k = 0; k < centred.size(); ++k) {
        const Result& r = results[k];
        SCOPED_TRACE(r.name);
        const double p0 = hilbert::power(centred[k]);
        ASSERT_GT(p0, 1e-3 * pin);
        EXPECT_NEAR(hilbert::power(*r.f), p0, 1e-8 * p0);
        const field want = shifted(centred[k], r.odd ? -kx : kx, ky);
        EXPECT_LT(hilbert::disth(*r.f, want), 1e-7 * std::sqrt(p0));
    }
    // The layout is lopsided: the centred fields are not even in x.
    const field& rec = centred[0];
    EXPECT_GT(hilbert::disth(rec, hilbert::hflip(rec)), 1e-3 * std::sqrt(hilbert::power(rec)));
    // And the move is not lost in the beam: a field shifted the wrong way is far off.
    EXPECT_GT(hilbert::disth(*results[0].f, shifted(centred[0], -kx, ky)), 0.1 * std::sqrt(hilbert::power(rec)));
}

// The full detector: the power-recycled path as above to the beam splitter;
// transmitted into the north arm (frames as the X arm above), reflected into
// the west arm (odd; its end mirror sends off an even frame); the arm returns
// recombined at the splitter toward the signal-recycling side (even) and back
// toward PR3 (odd). Along the signal-recycling cavity SR3 sends off odd
// frames, SR2 even ones, SR1 odd ones; the dark port, through SR1, is even.
// The splitter has no translation record: its aperture is widened beyond the
// window, so that its maps are uniform (the mirror images of the beams it
// reflects show; a mirror image of one of its own maps could not).
void full_detector_moved_sideways(bool sr)
{
    const int kx = 2, ky = 1;
    auto detector = [&](int sx, int sy) {
        Detector d;
        d.param("ndimx", "64").param("ndimy", "64").param("eps_cav", "1e-11").param("eps_rec", "1e-10");
        // Matched, moderate finesse as above.
        d.param("w0", "0.00149716").param("posit", "8.586042").mirror("raycprm1", "-19.85");
        d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1");
        if (!sr) d.mirror("td1", "1.0").mirror("pd1", "0.0");
        d.mirror("tetr2", "5e-7").mirror("phir2", "0.4").mirror("tetr3", "-4e-7").mirror("phir3", "1.2");
        d.mirror("tetd2", "-3e-7").mirror("phid2", "2.0").mirror("tetd3", "4e-7").mirror("phid3", "-0.9");
        // A tilted west end mirror: the arms differ, and the dark port carries light.
        d.mirror("tet22", "1e-7").mirror("phi22", "2.5");
        d.mirror("rms", "0.35");
        const double dx = sx * 0.4 / 64, dy = sy * 0.4 / 64;
        // Signs of each mirror's (x, y) translation records: x by the parity of
        // the frame its coated face sends off; the west input mirror's coating
        // takes both records with the opposite sign.
        const std::map<std::string, std::pair<int, int>> sign = {
            {"r1", {1, 1}}, {"r2", {-1, 1}}, {"r3", {1, 1}},  {"11", {1, 1}}, {"12", {-1, 1}},
            {"21", {1, -1}}, {"22", {1, 1}}, {"d1", {-1, 1}}, {"d2", {1, 1}},  {"d3", {-1, 1}}};
        for (const auto& [m, sg] : sign) d.mirror("tx" + m, num(sg.first * dx)).mirror("ty" + m, num(sg.second * dy));
        d.load();
        d.recycling_beam();
        Detector::recycled_kernels(sr);
    };
    auto run = [] {
        ::testing::internal::CaptureStdout();
        try {
            propag::pemlop(init::e0, "lock");
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    };
    using namespace propag;
    std::vector<Result> results = {{"erecc", &erecc, false},  {"edfc", &edfc, false},   {"etr1c", &etr1c, false},
                                   {"enc", &enc, false},      {"ewrefc", &ewrefc, false}, {"entrc", &entrc, false},
                                   {"errecc", &errecc, true}, {"erefc", &erefc, true},  {"etr2c", &etr2c, true},
                                   {"ewc", &ewc, true},       {"enrefc", &enrefc, true}, {"ewtrc", &ewtrc, true}};
    if (sr) results.push_back({"esrecc", &esrecc, true});

    detector(0, 0);
    const field e0 = init::e0;
    const std::string out0 = run();
    const double pin = hilbert::power(init::e0);
    std::vector<field> centred;
    for (const Result& r : results) centred.push_back(*r.f);
    Detector::release();

    // The moved layout, every map as the build makes it; the input beam is
    // the centred one moved.
    detector(kx, ky);
    init::e0 = shifted(e0, kx, ky);
    const std::string out1 = run();
    for (std::size_t k = 0; k < centred.size(); ++k) {
        const Result& r = results[k];
        SCOPED_TRACE(r.name);
        const double p0 = hilbert::power(centred[k]);
        ASSERT_GT(p0, 1e-5 * pin);
        EXPECT_NEAR(hilbert::power(*r.f), p0, 1e-8 * p0);
        const field want = shifted(centred[k], r.odd ? -kx : kx, ky);
        EXPECT_LT(hilbert::disth(*r.f, want), 1e-7 * std::sqrt(p0));
    }
    for (const std::string* out : {&out0, &out1})
        EXPECT_NE(out->find("Number of iterations for the convergence of the Carrier="), std::string::npos) << *out;
    // The west arm is lopsided too (its fields are not even in x), and a
    // field shifted the wrong way is far off.
    const field& west = centred[9];
    EXPECT_GT(hilbert::disth(west, hilbert::hflip(west)), 1e-3 * std::sqrt(hilbert::power(west)));
    EXPECT_GT(hilbert::disth(ewc, shifted(west, kx, ky)), 0.1 * std::sqrt(hilbert::power(west)));
}

TEST_F(RigidShift, FullDetectorMovedSidewaysIsTheCentredOneShifted) { full_detector_moved_sideways(false); }

TEST_F(RigidShift, SignalRecycledDetectorMovedSidewaysIsTheCentredOneShifted) { full_detector_moved_sideways(true); }

// A detector whose arms are alike: equal lengths, identical input and end
// mirrors, a lossless 50/50 splitter, no signal recycling. Centred and
// untilted it is even in x and in y, and the splitter exchanges its arms: the
// light it lets through to the north arm it sends reflected, in the frame
// mirrored in x, to the west arm, and the two come back to the recycling
// cavity and the dark port alike (the centred run gives the two arms the same
// power to 12 digits). Moving the north input mirror sideways in its frame,
// or the west input mirror by the same amounts in its frame (the signs do not
// matter, the layout being even), must then give the same powers with the two
// arms exchanged: the mirror carries all its maps, its coated face, its
// substrate and the reflection through that substrate alike. A substrate left
// on the other side of the move misplaces the substrate's lens and tilts the
// beam it lets into the arm, a loss the other arm's move does not have.
// (With signal recycling the runs do not treat the arms alike: a loss put on
// either input mirror, which moves nothing, already gives arm powers that
// differ by 5 % when exchanged; hence no signal recycling here.)
struct Powers {
    double north, west, rec, dark;
};

// The symmetric detector above, run locked, with `change` applied to its run
// parameters and mirror file.
Powers symmetric_detector(const std::function<void(Detector&)>& change)
{
    Detector d;
    d.param("ndimx", "64").param("ndimy", "64").param("eps_cav", "1e-11").param("eps_rec", "1e-10");
    d.param("w0", "0.00149716").param("posit", "8.586042").mirror("raycprm1", "-19.85");
    d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1").mirror("p22", "3.0e-5");
    d.mirror("psc", "0.0").mirror("psa", "0.0").mirror("td1", "1.0").mirror("pd1", "0.0");
    change(d);
    d.load();
    d.recycling_beam();
    Detector::recycled_kernels(false);
    ::testing::internal::CaptureStdout();
    try {
        propag::pemlop(init::e0, "lock");
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Number of iterations for the convergence of the Carrier="), std::string::npos) << out;
    using hilbert::power;
    const Powers p{power(propag::enc), power(propag::ewc), power(propag::erecc), power(propag::edfc)};
    Detector::release();
    return p;
}

Powers symmetric_detector_with_moved_input_mirror(const std::string& arm)
{
    return symmetric_detector([&](Detector& d) {
        // 2 mm in x and 1 mm in y, about 0.3 and 0.15 of the sample step.
        if (!arm.empty()) d.mirror("tx" + arm, "0.002").mirror("ty" + arm, "0.001");
    });
}

TEST_F(RigidShift, InputMirrorMovedInEitherArmGivesTheSamePowersWithTheArmsExchanged)
{
    const Powers c = symmetric_detector_with_moved_input_mirror("");
    const Powers n = symmetric_detector_with_moved_input_mirror("11");
    const Powers w = symmetric_detector_with_moved_input_mirror("21");
    EXPECT_NEAR(c.north, c.west, 1e-10 * c.north);
    // The move matters: the recycled power falls by more than half.
    EXPECT_LT(n.rec, 0.5 * c.rec);
    // Each run locks its arms and its recycling cavity on its own, and the
    // locks leave the runs a few 1e-6 apart (3e-6 to 5e-6 here; a loss put on
    // either input mirror instead of the move shows the same), far below what
    // a misplaced substrate costs (15 % of the recycled power for this move).
    const double tol = 1e-5;
    EXPECT_NEAR(w.west, n.north, tol * n.north);
    EXPECT_NEAR(w.north, n.west, tol * n.west);
    EXPECT_NEAR(w.rec, n.rec, tol * n.rec);
    EXPECT_NEAR(w.dark, n.dark, tol * n.dark);
}

// A measured map aligned on the beam (automatic alignment on) is aligned
// about the beam's position in that map's own frame, so the symmetric
// detector stays symmetric: with the input beam offset by 2 mm and 1 mm, a
// map on a mirror of one arm and the same map on the same mirror of the other
// arm give the same powers with the arms exchanged. The map is of zero
// height: what the alignment leaves on it is the tilt that puts the mirror's
// axis through the beam, the offset over the mirror's radius, and that tilt
// must follow the beam into either arm (the beam splitter sends the west arm
// the mirror image of what it sends the north arm). The coated faces of the
// end and input mirrors and the input mirrors' substrates, each pair on its
// own.
TEST_F(RigidShift, MapAlignedOnTheBeamInEitherArmGivesTheSamePowersWithTheArmsExchanged)
{
    testenv::write_file("CARTES/zero.map", "65\n65\n-0.17\n0.17\n-0.17\n0.17\n" + [] {
        std::string z;
        for (int k = 0; k < 65 * 65; ++k) z += "0.0\n";
        return z;
    }());
    auto run = [](const std::string& record) {
        return symmetric_detector([&](Detector& d) {
            d.param("txe0", "0.002").param("tye0", "0.001").param("autoalig", "Y");
            d.mirror(record, "zero.map");
        });
    };
    const Powers none = symmetric_detector([](Detector& d) { d.param("txe0", "0.002").param("tye0", "0.001"); });
    EXPECT_NEAR(none.north, none.west, 1e-8 * none.north);
    const std::pair<const char*, const char*> pairs[] = {
        {"ndefich12", "ndefich22"}, {"ndefichc11", "ndefichc21"}, {"ndeficht11", "ndeficht21"}};
    for (const auto& [north, west] : pairs) {
        SCOPED_TRACE(std::string(north) + " against " + west);
        const Powers n = run(north);
        const Powers w = run(west);
        // The alignment changes the detector: its tilt costs recycled power.
        EXPECT_GT(std::abs(n.rec - none.rec), 1e-3 * none.rec);
        const double tol = 1e-4;
        EXPECT_NEAR(w.west, n.north, tol * n.north);
        EXPECT_NEAR(w.north, n.west, tol * n.west);
        EXPECT_NEAR(w.rec, n.rec, tol * n.rec);
    }
}

}  // namespace
