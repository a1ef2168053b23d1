// The carrier passes of the full detector against the plain sequence of their
// operations: every propagation, product, mirror image, sum and difference
// formed on its own, sample by sample, from the fields the pass starts from,
// the errors and the step coefficients from the plain inner products. The
// passes fuse these sweeps, read rows outside the mirrors' apertures as zeros,
// carry sums along rows and share the rows out over threads; every field,
// error and coefficient must come out to the last bit, at one thread and at
// several.
#include "interferometers/fulldetector_stages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/textio.hpp"

namespace {

using namespace propag;
using namespace propag::fulldet;

// The plain operations, each its own sweep of std::complex<double>.
template <class Op>
field samplewise(const field& a, const field& b, Op op)
{
    field r(a.size());
    for (std::size_t q = 0; q < a.size(); ++q) r[q] = op(a[q], b[q]);
    return r;
}
field P(const field& a, const field& b) { return samplewise(a, b, [](cplx x, cplx y) { return x * y; }); }
field S(const field& a, const field& b) { return samplewise(a, b, [](cplx x, cplx y) { return x + y; }); }
field D(const field& a, const field& b) { return samplewise(a, b, [](cplx x, cplx y) { return x - y; }); }
// Column i of every row takes column (nx - i) mod nx.
field F(const field& a)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    field r(a.size());
    for (std::size_t q = 0; q < a.size(); ++q) r[q] = a[q - q % nx + (nx - q % nx) % nx];
    return r;
}
field O(int k, const field& a) { return diffract(k, a); }
double relchange(const field& now, const field& before)
{
    return hilbert::disth(now, before) / std::sqrt(hilbert::power(before));
}

bool same_bits(const field& a, const field& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cplx)) == 0;
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(cplx a, cplx b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The fields a pass starts from.
struct Start {
    field erec, esrec, en, ew;
    explicit Start(const BandState& s) : erec(s.erecold), esrec(s.esrecold), en(s.en), ew(s.ew) {}
};

// The head of a pass: the fields arriving at both input mirrors.
struct Head {
    field etr1, etr2;
};
Head head(const Start& u, bool sr)
{
    using namespace mirrors;
    const field ebs = O(3, F(P(prm3.rmapc, O(7, F(P(prm2.rmapa, O(6, u.erec)))))));
    if (!sr) return {O(4, P(split.tmapn, ebs)), O(5, F(P(split.rmapc, ebs)))};
    const field esbs = O(10, F(P(srm3.rmapc, O(9, F(P(srm2.rmapa, O(8, u.esrec)))))));
    return {O(4, S(P(split.tmapn, ebs), F(P(split.rmapa, esbs)))),
            O(5, S(P(esbs, F(split.tmapw)), F(P(split.rmapc, ebs))))};
}

// Round trip of arm kernel k: hflip(rin * O(hflip(rend * O(x)))).
field round_trip(int k, const field& rin, const field& rend, const field& x)
{
    return F(P(rin, O(k, F(P(rend, O(k, x))))));
}

// One minimal-residual step of an arm, then the estimate it advances to.
struct ArmStep {
    field F1, E;  // the plain update T + RT(E) and the advanced estimate
    double err = 0;
    cplx x1, x2;
};
ArmStep arm_step(int k, const mirrors::mirtype& itm, const mirrors::mirtype& etm, const field& etr, const field& E)
{
    ArmStep r;
    const field T = P(itm.tmap, etr);
    const field rt = round_trip(k, itm.rmapc, etm.rmapa, E);
    r.F1 = S(T, rt);
    const field d1 = D(E, rt);
    const field d2 = D(r.F1, round_trip(k, itm.rmapc, etm.rmapa, r.F1));
    r.err = relchange(r.F1, E);
    const MrStep st = mr_coefficients(d1, d2, T, r.x1, r.x2);
    r.E = st == MrStep::plain ? r.F1 : S(samplewise(E, E, [&](cplx x, cplx) { return r.x1 * x; }),
                                            samplewise(r.F1, r.F1, [&](cplx x, cplx) { return r.x2 * x; }));
    return r;
}

// Every field of a whole pass.
struct Whole {
    field etr1, etr2, enc, ewc, enref, ewref, edfn, edfw, erefn, erefw, edf, eref, esr1, esrec, eret, erec;
    double recerr = 0;
};
Whole whole(const Start& u, const field& e0tr, bool sr)
{
    using namespace mirrors;
    Whole w;
    const Head h = head(u, sr);
    w.etr1 = h.etr1;
    w.etr2 = h.etr2;
    const field halfn = O(1, F(P(m12.rmapa, O(1, u.en))));
    const field halfw = O(2, F(P(m22.rmapa, O(2, u.ew))));
    w.enc = S(P(m11.tmap, w.etr1), F(P(m11.rmapc, halfn)));
    w.ewc = S(P(m21.tmap, w.etr2), F(P(m21.rmapc, halfw)));
    w.enref = S(P(F(m11.tmap), halfn), F(P(m11.rmapa, w.etr1)));
    w.ewref = S(P(F(m21.tmap), halfw), F(P(m21.rmapa, w.etr2)));
    const field bsn = O(4, w.enref), bsw = O(5, w.ewref);
    w.edfn = F(P(split.rmapa, bsn));
    w.edfw = P(split.tmapw, bsw);
    w.erefn = P(F(split.tmapn), bsn);
    w.erefw = F(P(split.rmapc, bsw));
    const field d = D(w.edfn, w.edfw);
    if (sr) {
        w.esr1 = O(8, F(P(srm2.rmapa, O(9, F(P(srm3.rmapc, O(10, d)))))));
        w.edf = P(F(srm1.tmap), w.esr1);
        w.esrec = F(P(srm1.rmapc, w.esr1));
    } else {
        w.edf = d;
    }
    w.eref = D(w.erefn, w.erefw);
    w.eret = F(P(prm1.rmapc, O(6, F(P(prm2.rmapa, O(7, F(P(prm3.rmapc, O(3, w.eref)))))))));
    w.erec = S(w.eret, e0tr);
    w.recerr = relchange(w.erec, u.erec);
    return w;
}

class FullDetectorPasses : public ::testing::Test {
protected:
    void TearDown() override { testenv::Detector::release(); }
    testenv::ScratchDir dir;
};

// The alternating scheme (arm steps, advancing passes, a lock pass) and the
// full-scheme pass, each against the plain sequence from its start, on a grid
// whose mirror maps are zero in rows outside their apertures (the north end
// mirror smaller than the others).
TEST_F(FullDetectorPasses, CarrierPassesAreThePlainSequenceToTheLastBit)
{
    const int threads0 = parallel::threads();
    const std::size_t work0 = parallel::set_min_work(0);
    for (const bool sr : {false, true})
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::string(sr ? "SR" : "no SR") + ", threads " + std::to_string(threads));
        parallel::set_threads(threads);
        testenv::Detector d;
        d.param("ndimx", "16").param("ndimy", "8").param("fenx", "0.8").param("feny", "0.8");
        d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1").mirror("rm12", "0.08");
        if (!sr) d.mirror("td1", "1.0").mirror("pd1", "0.0");
        else d.mirror("td1", "0.35").mirror("pd1", "0.0");
        d.load();
        d.recycling_beam();
        testenv::Detector::recycled_kernels(sr);
        init::kindfft = textio::fixed("fft2d", 80);

        Maps m;
        m.make();
        ASSERT_EQ(m.sr, sr);
        // Rows outside the apertures, read as zeros by the sweeps.
        EXPECT_GT(m.pr1.rows_outside(), 0u);
        EXPECT_GT(m.itmn.rows_outside(), 0u);
        EXPECT_GT(m.bs.rows_outside(), 0u);
        // The smaller north end mirror has rows outside that its input
        // mirror has inside: each mirror's sweeps take its own aperture.
        EXPECT_GT(m.etmn.rows_outside(), m.itmn.rows_outside());
        const Band band = carrier_band();
        BandState s;
        start(s, band, init::e0);
        using namespace resloc;

        const auto check_whole = [&](const Whole& x, bool parts) {
            EXPECT_TRUE(same_bits(s.res(tr1), x.etr1) && same_bits(s.res(tr2), x.etr2));
            EXPECT_TRUE(same_bits(s.res(n), x.enc) && same_bits(s.res(w), x.ewc));
            EXPECT_TRUE(same_bits(s.res(nref), x.enref) && same_bits(s.res(wref), x.ewref));
            if (parts) {
                EXPECT_TRUE(same_bits(s.edfn, x.edfn) && same_bits(s.edfw, x.edfw) && same_bits(s.erefn, x.erefn) &&
                            same_bits(s.erefw, x.erefw));
            }
            EXPECT_TRUE(same_bits(s.res(df), x.edf));
            EXPECT_TRUE(same_bits(s.res(ref), x.eref));
            if (sr) {
                EXPECT_TRUE(same_bits(s.esr1, x.esr1) && same_bits(s.res(srec), x.esrec));
            }
            EXPECT_TRUE(same_bits(s.eret, x.eret) && same_bits(s.res(rec), x.erec));
            EXPECT_TRUE(same_bits(s.recerr, x.recerr)) << s.recerr << " " << x.recerr;
        };

        for (int pass = 1; pass <= 6; ++pass) {
            SCOPED_TRACE(pass);
            const Start u(s);
            loop_head(s, m);
            const Head h = head(u, sr);
            EXPECT_TRUE(same_bits(s.res(tr1), h.etr1) && same_bits(s.res(tr2), h.etr2));
            if (pass % 2 != 0) {
                arm_steps(s, m);
                arm_update(s);
                const ArmStep an = arm_step(s.k(1), mirrors::m11, mirrors::m12, h.etr1, u.en);
                const ArmStep aw = arm_step(s.k(2), mirrors::m21, mirrors::m22, h.etr2, u.ew);
                EXPECT_TRUE(same_bits(s.res(n), an.F1) && same_bits(s.res(w), aw.F1));
                EXPECT_TRUE(same_bits(s.xn1, an.x1) && same_bits(s.xn2, an.x2));
                EXPECT_TRUE(same_bits(s.xw1, aw.x1) && same_bits(s.xw2, aw.x2));
                EXPECT_TRUE(same_bits(s.errn, an.err) && same_bits(s.errw, aw.err));
                EXPECT_TRUE(same_bits(s.en, an.E) && same_bits(s.ew, aw.E));
            } else if (pass == 6) {
                // The full-scheme pass keeps the fields it started from.
                whole_pass(s, m);
                check_whole(whole(u, s.e0tr, sr), true);
                EXPECT_TRUE(same_bits(s.erecold, u.erec) && same_bits(s.esrecold, u.esrec));
            } else {
                // The advancing passes make the new recycled fields the
                // starting ones; the lock pass also keeps the split returns.
                if (pass == 4) lock_pass(s, m);
                else advancing_pass(s, m);
                const Whole w = whole(u, s.e0tr, sr);
                check_whole(w, pass == 4);
                EXPECT_TRUE(same_bits(s.erecold, w.erec));
                EXPECT_TRUE(same_bits(s.esrecold, sr ? w.esrec : s.res(srec)));
            }
        }
        // The fields an advancing pass replaced cannot be measured against.
        advancing_pass(s, m);
        try {
            whole_pass(s, m);
            ADD_FAILURE() << "a whole pass read the replaced starting fields";
        } catch (const textio::RunError& e) {
            EXPECT_EQ(e.status, 1);
        }
        testenv::Detector::release();
    }
    parallel::set_threads(threads0);
    parallel::set_min_work(work0);
}

}  // namespace
