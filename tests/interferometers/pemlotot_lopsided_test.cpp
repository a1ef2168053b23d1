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
#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

namespace {

using testenv::Detector;
namespace loc = propag::resloc;
namespace comp = propag::rescomp;

const field& res(int l, int c) { return propag::resfields[static_cast<std::size_t>(l)][static_cast<std::size_t>(c)]; }

std::array<field, 11> kernels()
{
    std::array<field, 11> k;
    for (int s = 1; s <= 10; ++s) k[static_cast<std::size_t>(s)] = propag::kernel(s);
    return k;
}

// The fields of a component the model leaves in its field set, with the
// transcription's.
std::array<std::pair<int, const field*>, 11> fields_of(const plainfd::Component& r)
{
    return {{{loc::df, &r.edf},
             {loc::ref, &r.eref},
             {loc::tr1, &r.etr1},
             {loc::tr2, &r.etr2},
             {loc::nref, &r.enref},
             {loc::wref, &r.ewref},
             {loc::rec, &r.erec},
             {loc::srec, &r.esrec},
             {loc::rrec, &r.errec},
             {loc::n, &r.enc},
             {loc::w, &r.ewc}}};
}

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
            for (const auto& [l, want] : fields_of(*k.r)) {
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
