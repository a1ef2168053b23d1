// Model result fields, arm figures and tuning phases: names, allocation and release.
#include "propagation/results.hpp"

#include <gtest/gtest.h>

#include "support/testenv.hpp"
#include "files/textio.hpp"

namespace {

using namespace propag;

// Checks the propag result tables: that the named globals are cells of resfields and armfig, how
// resname and reslabel spell a location and component, and how result fields are allocated,
// refused a second time and released. The fixture sets a 16 by 8 grid and calls reset_results
// before and after each test, so each test starts with nothing allocated and leaves nothing
// allocated for the tests that follow in the same process.
class Results : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The grid is set before any allocation because field sizes follow it: 16 by 8 gives the
        // 128 samples checked in the allocation test.
        testenv::set_grid(16, 8, 0.2, 0.1);
        reset_results();
    }
    // Resetting again here keeps one test's fields out of the next test, since the tables are
    // globals.
    void TearDown() override { reset_results(); }
};

TEST_F(Results, NamesMapToTheTable)
{
    // Addresses are compared, not values, so each named global must be the same object as its
    // table cell, indexed by location and then component.
    EXPECT_EQ(&enc, &resfields[resloc::n][rescomp::c]);
    EXPECT_EQ(&erecc, &resfields[resloc::rec][rescomp::c]);
    EXPECT_EQ(&ewtrusb3, &resfields[resloc::wtr][rescomp::usb3]);
    EXPECT_EQ(&edflsb2, &resfields[resloc::df][rescomp::lsb2]);
    EXPECT_EQ(&lnrdc, &armfig[armfam::lnrd][rescomp::c]);
    EXPECT_EQ(&defcoupwiusb3, &armfig[armfam::defcoupwi][rescomp::usb3]);
    EXPECT_EQ(&scnelsb, &armfig[armfam::scne][rescomp::lsb]);

    // resname gives the lower-case spelling that matches the global's identifier; reslabel below
    // spells the same cell differently.
    EXPECT_EQ(resname(resloc::n, rescomp::c), "enc");
    EXPECT_EQ(resname(resloc::tr1, rescomp::c), "etr1c");
    EXPECT_EQ(resname(resloc::wtr, rescomp::usb3), "ewtrusb3");
    // Names in report labels and field files.
    const std::pair<int, const char*> carrier[] = {
        {resloc::rec, "erecC"},   {resloc::srec, "esrecC"}, {resloc::rrec, "eRrecC"}, {resloc::ref, ""},
        {resloc::df, "edfC"},     {resloc::tr1, "etr1C"},   {resloc::tr2, "etr2C"},   {resloc::n, "eXC"},
        {resloc::w, "eYC"},       {resloc::nref, "eXrefC"}, {resloc::wref, "eYrefC"}, {resloc::ntr, "eXtrC"},
        {resloc::wtr, "eYtrC"}};
    // In the labels the component is upper case, and the n and w locations are spelled with X and
    // Y.
    for (auto [loc, label] : carrier) EXPECT_EQ(reslabel(loc, rescomp::c), label);
    EXPECT_EQ(reslabel(resloc::rec, rescomp::lsb2), "erecLSB2");
    EXPECT_EQ(reslabel(resloc::df, rescomp::usb), "edfUSB");
}

TEST_F(Results, ArmCavityRunsAllocateAndTheDriverReleases)
{
    // Empty because SetUp reset the results.
    EXPECT_TRUE(allocated_results().empty());
    // A second pass shows that after release_results the same names can be allocated again without
    // the already-allocated error.
    for (int run = 0; run < 2; ++run) {
        // What the north arm of the arm cavity allocates at its entry.
        allocres(etr1c);
        allocres(enc);
        allocres(enrefc);
        allocres(entrc);
        // Names are listed in the order they were allocated.
        EXPECT_EQ(allocated_results(), (std::vector<std::string>{"etr1c", "enc", "enrefc", "entrc"}));
        // 16 by 8 samples, and every one is zero.
        EXPECT_EQ(enc.size(), 128u);
        for (cplx z : enc) ASSERT_EQ(z, cplx(0.0, 0.0));
        EXPECT_TRUE(resallocated(resloc::n, rescomp::c));
        EXPECT_FALSE(resallocated(resloc::w, rescomp::c));
        // A sample written before release must not come back: the second pass checks for zeros
        // again.
        enc[5] = cplx(1.0, 2.0);
        // The driver's release between runs.
        release_results();
        EXPECT_TRUE(allocated_results().empty());
    }
}

TEST_F(Results, SecondAllocationStopsTheRun)
{
    // Allocating by location and component and by the named global reach the same cell, so the
    // second call is a duplicate.
    allocres(resloc::ntr, rescomp::c);
    try {
        allocres(entrc);
        FAIL() << "no error";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(e.status, 1);
        // The message starts with a space and ends with the field's name.
        EXPECT_EQ(std::string(e.what()), " Array already allocated: entrc");
    }
    // A field written by assignment counts as allocated too.
    ewrefusb = hilbert::newfield();
    EXPECT_THROW(allocres(resloc::wref, rescomp::usb), textio::RunError);
    field other = hilbert::newfield();
    try {
        // allocfield checks any field, not only table cells, and names it with the given label in
        // the message.
        allocfield(other, "backup");
        FAIL() << "no error";
    } catch (const textio::RunError& e) {
        EXPECT_EQ(std::string(e.what()), " Array already allocated: backup");
    }
}

TEST_F(Results, WholeSetsAndReset)
{
    allocset(rescomp::c);
    allocset(rescomp::lsb3);
    // Each set covers 13 locations, so two sets list 26 names, component by component, from rec
    // through wtr.
    EXPECT_EQ(allocated_results().size(), 26u);
    EXPECT_EQ(allocated_results().front(), "erecc");
    EXPECT_EQ(allocated_results().back(), "ewtrlsb3");
    // A set already allocated is refused like a single duplicate.
    EXPECT_THROW(allocset(rescomp::c), textio::RunError);
    // Only the carrier component is freed, which leaves the 13 lsb3 fields.
    releaseset(rescomp::c);
    EXPECT_EQ(allocated_results().size(), 13u);
    releaseres(ewtrlsb3);
    EXPECT_FALSE(resallocated(resloc::wtr, rescomp::lsb3));

    // reset_results zeroes scalar globals such as argn, argrec and cwrdusb as well as emptying the
    // field table.
    argn = 0.25;
    argrec = -1.0;
    cwrdusb = 3.0;
    reset_results();
    EXPECT_EQ(argn, 0.0);
    EXPECT_EQ(argrec, 0.0);
    EXPECT_EQ(cwrdusb, 0.0);
    EXPECT_TRUE(allocated_results().empty());
}

}  // namespace
