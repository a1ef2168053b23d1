// The full detector with video sidebands on a detector whose every mirror is
// tilted, offset and mapped lopsidedly in x and in y: the carrier and the
// lower and upper sideband of one pair, a few passes each, against a plain
// transcription of the model's formulas, every operation a new field, at one
// and at several threads. A sideband detuned with the other sideband's sign
// sees another detector and shows at once.
#include "interferometers/pemlotot.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/fulldet_plain.hpp"
#include "support/lopsided.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;
namespace loc = propag::resloc;
namespace comp = propag::rescomp;

const field& res(int l, int c) { return propag::resfields[static_cast<std::size_t>(l)][static_cast<std::size_t>(c)]; }

using testenv::kernels;

class PemlototLopsidedTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }
    testenv::ScratchDir dir;
};

}  // namespace

// Carrier as in the full-detector carrier model; then the pair's lower
// sideband (every path turned by -2 pi f L / c) and upper sideband (+), each
// started from the carrier's kernels, every pass a minimal-residual step on
// both arms with the whole road through the detector. Every field agrees bit
// for bit, and the model leaves the carrier's kernels.
TEST_F(PemlototLopsidedTest, CarrierAndSidebandsAgreeWithThePlainTranscription)
{
    for (int threads : {1, 3}) {
        const testenv::Threads use(threads);
        Detector d = testenv::lopsided();
        d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1");
        // A pair frequency that turns no path by a whole number of turns.
        d.param("eps_rec", "0.1").param("fm", "6.26408e6").param("pbl", "0.3");
        d.load();
        d.recycling_beam();
        testenv::lopside_maps();
        Detector::recycled_kernels();
        ASSERT_TRUE(plainfd::signal_recycling());
        const field ein = init::e0;
        const auto k0 = kernels();
        ::testing::internal::CaptureStdout();
        propag::pemlotot(init::e0, "lock");
        const std::string out = ::testing::internal::GetCapturedStdout();
        const auto after = kernels();
        for (int s = 1; s <= 10; ++s) propag::kernel(s) = k0[static_cast<std::size_t>(s)];

        const plainfd::Component c = plainfd::carrier(ein, true);
        const auto kept = kernels();
        field eside = ein;
        for (cplx& z : eside) z = (z / std::sqrt(init::p0)) * std::sqrt(init::pbl);
        const double c_light = 299792458.0, threshold = static_cast<double>(2e-7f);
        const plainfd::Component lsb =
            plainfd::sideband(eside, c.esrecold, true, init::fm, -c_light, threshold, kept);
        const plainfd::Component usb =
            plainfd::sideband(eside, lsb.esrecold, true, init::fm, c_light, threshold, kept);

        const std::string at = "threads " + std::to_string(threads);
        EXPECT_TRUE(init::e0 == eside) << at;
        const struct {
            int comp;
            const char* name;
            const plainfd::Component* r;
        } comps[] = {{comp::c, "Carrier", &c}, {comp::lsb, "LSB", &lsb}, {comp::usb, "USB", &usb}};
        for (const auto& k : comps) {
            EXPECT_NE(out.find(std::string(" Number of iterations for the convergence of the ") + k.name + "= " +
                               std::to_string(k.r->it)),
                      std::string::npos)
                << at << " " << k.name << "\n" << out;
            EXPECT_GE(k.r->it, 8) << at << " " << k.name;
            for (const auto& [l, want] : plainfd::fields_of(*k.r)) {
                ASSERT_GT(hilbert::power(*want), 0.0) << at << " " << k.name << " field " << l;
                EXPECT_TRUE(res(l, k.comp) == *want)
                    << at << " " << k.name << " field " << l << " off by "
                    << hilbert::disth(res(l, k.comp), *want) / std::sqrt(hilbert::power(*want));
            }
        }
        // The two sidebands of the lopsided detector differ.
        EXPECT_GT(hilbert::disth(lsb.edf, usb.edf), 0.1 * std::sqrt(hilbert::power(lsb.edf))) << at;
        for (int s = 1; s <= 10; ++s)
            EXPECT_TRUE(after[static_cast<std::size_t>(s)] == kept[static_cast<std::size_t>(s)]) << at << " kernel " << s;
        propag::release_results();
        Detector::release();
    }
}

// A sideband at f sees every path of length L turned by 2 pi f L / c, the
// upper one forward, the lower one backward. With f = (c/2)(1 + eps) and
// paths of whole metres, that is a whole number of half turns (which every
// closed road crosses an even number of times) plus pi L eps. Detuning each
// path of the carrier's detector by -pi L eps beforehand leaves the upper
// sideband exactly the carrier's detector, while the lower one sees every
// path detuned twice over (the arms by 0.05 rad each way).
TEST_F(PemlototLopsidedTest, PreDetuningThatOnlyTheUpperSidebandUndoes)
{
    Detector d;
    d.param("ndimx", "1").param("ndimy", "1").param("eps_rec", "1e-12").param("pbl", "0.25");
    d.param("fm", "0.0").param("fm2", "0.0").param("fm3", "0.0");
    d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1");
    d.load();
    d.recycling_beam();
    double* lengths[] = {&init::brasn, &init::brasw, &init::pr3bs,  &init::bsni,   &init::bswi,
                         &init::pr1pr2, &init::pr2pr3, &init::sr1sr2, &init::sr2sr3, &init::sr3bs};
    const double metres[] = {3000, 2999, 19, 5, 6, 17, 16, 15, 16, 19};
    for (std::size_t k = 0; k < 10; ++k) *lengths[k] = metres[k];
    Detector::recycled_kernels();
    const field ein = init::e0;
    auto run = [&](const char* mode) {
        init::e0 = ein;
        ::testing::internal::CaptureStdout();
        propag::pemlotot(init::e0, mode);
        ::testing::internal::GetCapturedStdout();
    };
    // Recycled, north-arm and west-arm powers over the input power.
    auto relative = [](int c, double pin) {
        return std::array<double, 3>{hilbert::power(res(loc::rec, c)) / pin, hilbert::power(res(loc::n, c)) / pin,
                                     hilbert::power(res(loc::w, c)) / pin};
    };

    // The carrier locked, then its detector as the locks left it.
    run("lock");
    propag::release_results();
    const auto locked = kernels();
    run("unlock");
    const auto carrier = relative(comp::c, init::p0);
    propag::release_results();

    const double c_light = 299792458.0;
    const double eps = 0.05 / (6.283185307179586 * 3000);
    init::fm = 0.5 * c_light * (1 + eps);
    for (int k = 1; k <= 10; ++k) {
        propag::kernel(k) = locked[static_cast<std::size_t>(k)];
        propag::correct_prop(k, -3.141592653589793 * metres[k - 1] * eps);
    }
    run("unlock");
    const auto upper = relative(comp::usb, init::pbl), lower = relative(comp::lsb, init::pbl);
    for (std::size_t q = 0; q < carrier.size(); ++q) {
        EXPECT_NEAR(upper[q], carrier[q], 1e-6 * carrier[q]) << q;
        EXPECT_LT(lower[q], 0.9 * carrier[q]) << q;  // off resonance
    }
}
