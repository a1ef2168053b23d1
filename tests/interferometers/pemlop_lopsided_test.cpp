// The full-detector carrier on a detector whose every mirror is tilted,
// offset and mapped lopsidedly in x and in y: a few passes of the model, locks
// included, against a plain transcription of its formulas, every operation a
// new field, at one and at several threads. A reflection that loses its
// mirror flip, or gains one, puts the beam on the wrong side and shows at once.
#include "interferometers/pemlop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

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

const field& res(int l) { return propag::resfields[static_cast<std::size_t>(l)][propag::rescomp::c]; }

using testenv::kernels;

class PemlopLopsidedTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }
    testenv::ScratchDir dir;
};

}  // namespace

// Odd passes take the minimal-residual step on both arms, even passes carry
// every field through the whole detector, and in mode "lock" every fourth
// pass turns kernels 1, 2, 4, 5 and 6 until settled. The model forms the step's sums in the
// order of the plain inner products, so every field and kernel agrees bit for
// bit; so do the fields formed after the loop.
TEST_F(PemlopLopsidedTest, CarrierAgreesWithThePlainTranscription)
{
    for (const char* mode : {"lock", "unlock"}) {
        for (int threads : {1, 3}) {
            const testenv::Threads use(threads);
            Detector d = testenv::lopsided();
            d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1");
            d.param("eps_rec", "1e-1");
            d.load();
            d.recycling_beam();
            testenv::lopside_maps();
            Detector::recycled_kernels();
            ASSERT_TRUE(plainfd::signal_recycling());
            const auto k0 = kernels();
            ::testing::internal::CaptureStdout();
            propag::pemlop(init::e0, mode);
            const std::string out = ::testing::internal::GetCapturedStdout();
            const auto tuned = kernels();
            for (int s = 1; s <= 10; ++s) propag::kernel(s) = k0[static_cast<std::size_t>(s)];
            const plainfd::Component r = plainfd::carrier(init::e0, textio::is_lock(mode));

            const std::string at = std::string(mode) + " threads " + std::to_string(threads);
            EXPECT_NE(out.find(" Number of iterations for the convergence of the Carrier= " + std::to_string(r.it)),
                      std::string::npos)
                << at << "\n" << out;
            // Several passes of each kind; in mode "lock" three lock steps at least.
            EXPECT_GE(r.it, textio::is_lock(mode) ? 12 : 8) << at;
            const auto set = plainfd::fields_of(r);
            std::vector<std::pair<int, const field*>> pairs(set.begin(), set.end());
            pairs.insert(pairs.end(), {{loc::ntr, &r.entr}, {loc::wtr, &r.ewtr}});
            for (const auto& [l, want] : pairs) {
                ASSERT_GT(hilbert::power(*want), 0.0) << at << " field " << l;
                EXPECT_TRUE(res(l) == *want) << at << " field " << l << " off by "
                                             << hilbert::disth(res(l), *want) / std::sqrt(hilbert::power(*want));
            }
            for (int s = 1; s <= 10; ++s) {
                const std::size_t u = static_cast<std::size_t>(s);
                EXPECT_TRUE(tuned[u] == propag::kernel(s)) << at << " kernel " << s;
                const bool turned = textio::is_lock(mode) && (s == 1 || s == 2 || s == 4 || s == 5 || s == 6);
                EXPECT_EQ(turned, tuned[u] != k0[u]) << at << " kernel " << s;
            }
            propag::releaseset(propag::rescomp::c);
            Detector::release();
        }
    }
}
