// Memory of the joint passes of the full detector with audio sidebands: once
// the model is set up, a joint pass carries its intermediate three-component
// fields in work fields allocated with the model and allocates no field.
// This program replaces the global operator new to count field-sized
// allocations, so it holds no other test.
#include "sidebands/pemlop_as.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "mirrors/mirrors.hpp"
#include "propagation/propag.hpp"
#include "propagation/results.hpp"
#include "support/alloc_count.hpp"
#include "support/detector.hpp"
#include "support/testenv.hpp"
#include "beams/field.hpp"
#include "beams/init.hpp"

namespace {
using alloc_count::big_allocs;
using alloc_count::big_size;
}  // namespace

namespace {

using operators::asdetector::Model;
using operators::asdetector::Pass;
using operators::asdetector::Wf;
using testenv::Detector;

class PemlopAsAlloc : public ::testing::Test {
protected:
    void TearDown() override
    {
        big_size = ~std::size_t(0);
        Detector::release();
    }
    // Moderate mirrors, a 16 x 16 grid, signal frequency 100 Hz.
    static void load(bool sr)
    {
        Detector d;
        d.mirror("t11", "0.1").mirror("t21", "0.1").mirror("tr1", "0.1");
        d.param("ndimx", "16").param("ndimy", "16");
        if (!sr) d.mirror("td1", "1.0").mirror("pd1", "0.0");
        else d.mirror("td1", "0.35").mirror("pd1", "0.0");
        d.load();
        d.recycling_beam();
        Detector::recycled_kernels(sr);
        init::nug = 100.0;
        init::eps_rec = 0;  // the joint passes never meet the stop test
    }
    testenv::ScratchDir dir;
};

TEST_F(PemlopAsAlloc, JointPassesAllocateNoFields)
{
    for (bool sr : {false, true}) {
        SCOPED_TRACE(sr ? "SR" : "no SR");
        load(sr);
        {
            Model m(init::e0, "unlock");
            ::testing::internal::CaptureStdout();
            while (operators::asdetector::next_pass(m.recerr()) == Pass::carrier && m.step()) {
            }
            // Two joint passes fill whatever scratch the first needs.
            for (int p = 0; p < 2; ++p) ASSERT_TRUE(m.step());
            big_size = hilbert::gridsize() * sizeof(cplx);
            big_allocs = 0;
            int joint = 0;
            for (; joint < 150; ++joint) {
                ASSERT_EQ(operators::asdetector::next_pass(m.recerr()), Pass::joint);
                if (!m.step()) break;
            }
            const long allocs = big_allocs;
            big_size = ~std::size_t(0);
            ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(joint, 150);
            EXPECT_EQ(allocs, 0) << "field-sized allocations in " << joint << " joint passes";
        }
        propag::releaseset(propag::rescomp::c);
        Detector::release();
    }
}

}  // namespace
