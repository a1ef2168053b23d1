// The power-recycled arm, north and west, on a detector whose every mirror is
// tilted, offset and mapped lopsidedly in x and in y: a few passes of the
// model against a plain transcription of its formulas, every operation a new
// field, at one and at several threads. A reflection that loses its mirror
// flip, or gains one, puts the beam on the wrong side and shows at once.
#include "interferometers/cavrec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "mirrors/mirrors.hpp"
#include "propagation/cavity.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/lopsided.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "beams/modes.hpp"
#include "files/textio.hpp"

namespace {

using testenv::Detector;
using namespace plainf;

// ---------------------------------------------------------------------------
// North arm behind PR1, PR2, PR3.
// ---------------------------------------------------------------------------
struct North {
    field enc, enrefc, erecc, entrc, errecc;
    int it = 0;
};

North north(const field& e, bool larm, bool lrec)
{
    using namespace mirrors;
    const double full_scheme = static_cast<double>(4e-7f);
    // PR1 -> PR2 -> PR3 -> outside of the input mirror, and the way back to PR1.
    auto way_in = [](const field& x) { return D(3, fl(mul(prm3.rmapc, D(7, fl(mul(prm2.rmapa, D(6, x))))))); };
    auto way_back = [](const field& x) { return D(6, fl(mul(prm2.rmapa, D(7, fl(mul(prm3.rmapc, D(3, x))))))); };
    // To the end mirror and back; the round trip.
    auto half = [](const field& x) { return D(1, fl(mul(m12.rmapa, D(1, x)))); };
    auto rt = [&](const field& x) { return fl(mul(m11.rmapc, half(x))); };

    const field etr = mul(prm1.tmap, e);
    field erecold = mul(scale(surt, prm1.tmap), e);
    field earm = mul(scale(sic1, m11.tmap), way_in(erecold));
    double recerr = 1.0, armerr = 0.0;
    // The locks step until, at a lock step, each has taken out no more than
    // its tolerance while both errors meet the stop thresholds; then frozen.
    bool frozen = !(larm || lrec);
    North r;
    for (r.it = 1;; ++r.it) {
        const int it = r.it;
        const field earr = way_in(erecold);
        const field tarm = mul(m11.tmap, earr);
        const bool alternating = (larm || lrec) && (recerr > full_scheme || !frozen);
        if (alternating && it % 2 != 0) {
            const field rarm = rt(earm);
            const field farm = add(tarm, rarm);
            const Mr m = mr(sub(earm, rarm), sub(farm, rt(farm)), tarm);
            r.enc = farm;
            armerr = relerr(r.enc, earm);
            earm = m.next(earm, farm);
        } else {
            r.enc = add(tarm, rt(earm));
            r.enrefc = add(fl(mul(m11.rmapa, earr)), mul(fl(m11.tmap), half(earm)));
            const field eret = fl(mul(prm1.rmapc, way_back(r.enrefc)));
            r.erecc = add(etr, eret);
            recerr = relerr(r.erecc, erecold);
            if (alternating) {
                if (it % 4 == 0 && !frozen) {
                    // Round-trip phase taken out and loop gain of each lock.
                    double earmlock = 0, garm = 0, ereclock = 0, grec = 0;
                    if (larm) {
                        const cplx h = hilbert::hprod(rt(earm), earm);
                        propag::tunecav_wav(1, earm);
                        earmlock = std::abs(std::arg(h));
                        garm = std::abs(h) / hilbert::power(earm);
                    }
                    if (lrec) {
                        const cplx h = hilbert::hprod(eret, erecold);
                        propag::correct_prop(6, 0.5 * hilbert::argument(h));
                        ereclock = std::abs(std::arg(h));
                        grec = std::abs(h) / hilbert::power(erecold);
                    }
                    const double tol_rec = 1e-3 * (1 - grec);
                    const double tol_arm = lrec ? 1e-3 * (1 - garm) * (1 - grec) / 2 : 1e-3 * (1 - garm);
                    frozen = earmlock <= tol_arm && ereclock <= tol_rec && recerr < init::eps_rec &&
                             armerr < init::eps_cav;
                }
            } else {
                armerr = relerr(r.enc, earm);
                earm = r.enc;
            }
            erecold = r.erecc;
        }
        if (recerr < init::eps_rec && armerr < init::eps_cav && frozen) break;
        // The transcription covers a few passes.
        if (it == 400) {
            ADD_FAILURE() << "the north run did not end within its first passes";
            break;
        }
    }
    r.entrc = mul(m12.tmap, D(1, r.enc));
    r.errecc = add(fl(mul(prm1.rmapa, e)), mul(fl(prm1.tmap), way_back(r.enrefc)));
    return r;
}

// ---------------------------------------------------------------------------
// West arm behind the single recycling mirror.
// ---------------------------------------------------------------------------
struct West {
    field ewc, ewrefc, erecc, ewtrc, errecc;
    int it = 0;
    int accelerated = 0;  // passes of the minimal-residual regime
};

West west(const field& e, bool larm, bool lrec)
{
    using namespace mirrors;
    auto half = [](const field& x) { return D(2, fl(mul(m22.rmapa, D(2, x)))); };
    auto rt = [&](const field& x) { return fl(mul(m21.rmapc, half(x))); };
    auto returned = [](const field& ewrefc) { return fl(mul(recyc.rmapc, D(4, ewrefc))); };

    const field etr = mul(prm1.tmap, e);
    field erecold = mul(scale(surt, prm1.tmap), e);
    field ewarm = mul(scale(sic2, m21.tmap), D(4, erecold));
    const double rho = r22 * r21c;
    const double finw = 3.141592653589793 * std::sqrt(rho) / (1 - rho);
    const field ein_rec = mul(recyc.tmap, e);
    double recerr = 1.0;
    West r;
    for (r.it = 0;; ++r.it) {
        const int it = r.it;
        const bool accel = finw > 150.0f && static_cast<double>(0.004f) < recerr &&
                           recerr < static_cast<double>(0.04f) && it <= 5999;
        const int cadence = accel ? 10 : 100;
        if (larm && it % cadence == 0) propag::tunecav_wav(2, ewarm);
        const field earr = D(4, erecold);
        const field T = mul(m21.tmap, earr);
        Mr m;
        if (accel) {
            const field rarm = rt(ewarm);
            r.ewc = add(T, rarm);
            m = mr(sub(ewarm, rarm), sub(r.ewc, rt(r.ewc)), T);
            ++r.accelerated;
        } else {
            r.ewc = add(T, rt(ewarm));
        }
        r.ewrefc = add(fl(mul(m21.rmapa, earr)), mul(fl(m21.tmap), half(ewarm)));
        field eret = returned(r.ewrefc);
        if (lrec && it % cadence == 0) {
            propag::correct_prop(4, 2 * hilbert::argument(hilbert::hprod(eret, ein_rec)) / std::sqrt(finw));
            eret = returned(r.ewrefc);
        }
        r.erecc = add(etr, eret);
        recerr = relerr(r.erecc, erecold);
        if (accel && recerr < init::eps_rec) break;
        ewarm = accel ? m.next(ewarm, r.ewc) : r.ewc;
        erecold = r.erecc;
        // The transcription covers a few passes: no run here reaches the
        // averaging of pass 10000.
        if (it == 9999) {
            ADD_FAILURE() << "the west run did not end within its first passes";
            break;
        }
    }
    r.ewtrc = mul(m22.tmap, D(2, r.ewc));
    r.errecc = add(fl(mul(recyc.rmapa, e)), mul(fl(recyc.tmap), D(4, r.ewrefc)));
    return r;
}

using testenv::kernels;
void restore(const std::array<field, 11>& k)
{
    for (int s = 1; s <= 10; ++s)
        if (!k[static_cast<std::size_t>(s)].empty()) propag::kernel(s) = k[static_cast<std::size_t>(s)];
}

// Relative distance of two fields.
double dist(const field& a, const field& b) { return hilbert::disth(a, b) / std::sqrt(hilbert::power(b)); }

// Each field the model left (first) equals, to the bit, the transcription's
// (second), which must carry light for the comparison to mean anything.
void expect_same_fields(const std::array<std::pair<const field*, const field*>, 5>& pairs, const std::string& at)
{
    int n = 0;
    for (const auto& [got, want] : pairs) {
        ++n;
        ASSERT_GT(hilbert::power(*want), 0.0) << at << " field " << n;
        EXPECT_TRUE(*got == *want) << at << " field " << n << " off by " << dist(*got, *want);
    }
}

class CavrecLopsidedTest : public ::testing::Test {
protected:
    void TearDown() override { Detector::release(); }

    std::string run(int arm, const char* larm, const char* lrec)
    {
        double phacc = 0;
        ::testing::internal::CaptureStdout();
        try {
            propag::cavrec(arm, larm, lrec, init::e0, phacc);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    static void release_fields()
    {
        using namespace propag;
        for (field* f : {&enc, &enrefc, &entrc, &erecc, &errecc, &ewc, &ewrefc, &ewtrc})
            if (!f->empty()) releaseres(*f);
    }

    testenv::ScratchDir dir;
};

}  // namespace

// North arm, free (every pass a plain fixed-point pass) and locked (minimal-
// residual passes, lock steps at passes 4, 8, ... until settled): the model's arithmetic is
// the plain one, its minimal-residual sums those of the plain inner products,
// so the fields and the turned kernels agree bit for bit.
TEST_F(CavrecLopsidedTest, NorthArmAgreesWithThePlainTranscription)
{
    struct Case {
        const char *larm, *lrec;
        const char *eps_rec, *eps_cav;
        int min_passes;
    };
    const Case cases[] = {{"unlock", "unlock", "0.3", "0.3", 40}, {"lock", "lock", "0.3", "0.3", 40}};
    for (const Case& c : cases) {
        for (int threads : {1, 3}) {
            const testenv::Threads use(threads);
            Detector d = testenv::lopsided();
            d.param("eps_rec", c.eps_rec).param("eps_cav", c.eps_cav);
            d.load();
            d.recycling_beam();
            testenv::lopside_maps();
            Detector::dc_kernels();
            const auto k0 = kernels();
            const std::string out = run(1, c.larm, c.lrec);
            const auto tuned = kernels();
            restore(k0);
            const North r = north(init::e0, textio::is_lock(c.larm), textio::is_lock(c.lrec));
            const std::string at = std::string(c.larm) + "/" + c.lrec + " threads " + std::to_string(threads);
            EXPECT_NE(out.find(" Signal locked " + std::to_string(r.it) + " iterations"), std::string::npos)
                << at << "\n" << out;
            EXPECT_GE(r.it, c.min_passes) << at;
            const bool locked = textio::is_lock(c.larm) || textio::is_lock(c.lrec);
            const std::array<std::pair<const field*, const field*>, 5> pairs{{{&propag::enc, &r.enc},
                                                                               {&propag::enrefc, &r.enrefc},
                                                                               {&propag::erecc, &r.erecc},
                                                                               {&propag::entrc, &r.entrc},
                                                                               {&propag::errecc, &r.errecc}}};
            expect_same_fields(pairs, at);
            for (int s : {1, 6}) {
                const auto& t = tuned[static_cast<std::size_t>(s)];
                const field& p = propag::kernel(s);
                EXPECT_TRUE(t == p) << at << " kernel " << s;
                EXPECT_EQ(locked, t != k0[static_cast<std::size_t>(s)]) << at << " kernel " << s;
            }
            release_fields();
            Detector::release();
        }
    }
}

// West arm behind the single recycling mirror, both locks on: plain passes
// (locks at pass 0) until the recycling error enters the window of the
// minimal-residual regime, then minimal-residual passes with their locks
// every tenth pass until eps_rec; bit for bit as well.
TEST_F(CavrecLopsidedTest, WestArmAgreesWithThePlainTranscription)
{
    for (int threads : {1, 3}) {
        const testenv::Threads use(threads);
        Detector d = testenv::lopsided();
        d.param("eps_rec", "1e-2");
        d.load();
        testenv::lopside_maps();
        Detector::west_kernels();
        const auto k0 = kernels();
        run(2, "lock", "lock");
        const auto tuned = kernels();
        restore(k0);
        const West r = west(init::e0, true, true);
        const std::string at = "threads " + std::to_string(threads);
        const auto l = testenv::read_lines(init::results_path());
        EXPECT_EQ(l.back(), " it\xC3\xA9ration= " + std::to_string(r.it)) << at;
        EXPECT_GE(r.accelerated, 20) << at;  // two lock steps of that regime at least
        EXPECT_GE(r.it, 10) << at;
        const std::array<std::pair<const field*, const field*>, 5> pairs{{{&propag::ewc, &r.ewc},
                                                                           {&propag::ewrefc, &r.ewrefc},
                                                                           {&propag::erecc, &r.erecc},
                                                                           {&propag::ewtrc, &r.ewtrc},
                                                                           {&propag::errecc, &r.errecc}}};
        expect_same_fields(pairs, at);
        for (int s : {2, 4}) {
            const auto& t = tuned[static_cast<std::size_t>(s)];
            EXPECT_TRUE(t == propag::kernel(s)) << at << " kernel " << s;
            EXPECT_FALSE(t == k0[static_cast<std::size_t>(s)]) << at << " kernel " << s;
        }
        release_fields();
        Detector::release();
    }
}
