// Time lines, field-file names of the variation points and their abscissas.
#include <gtest/gtest.h>

#include <string>

#include "driver/dialogue.hpp"
#include "driver/timefmt.hpp"

namespace {

TEST(TimeLine, FourWayFormat)
{
    const std::string el = "Elapsed CPU time= ";
    struct Case {
        double d;
        const char* line;
    };
    const Case cases[] = {
        {0.0, " 0.000s"},
        {12.3456, "12.346s"},
        {59.9996, "60.000s"},            // rounds up inside the seconds row
        {60.0, " 1min  0.000s"},
        {119.9999, " 1min 60.000s"},     // the same rounding in the minutes row
        {125.5, " 2min  5.500s"},
        {3599.9999, "59min 60.000s"},
        {3600.0, " 1h  0min"},
        {7384.0, " 2h  3min"},
        {86399.0, "23h 59min"},
        {86400.0, " 1d  0h "},
        {90000.0, " 1d  1h "},
        {99.0 * 86400 + 23 * 3600 + 3599.0, "99d 23h "},
        {100.0 * 86400, "**d  0h "},     // a day count of three digits does not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        EXPECT_EQ(sulvo::time_line(el, c.d), el + c.line);
    }
    EXPECT_EQ(sulvo::time_line("Remaining Time approximately ~ ", 0.25), "Remaining Time approximately ~  0.250s");
}

TEST(VariationPoints, FieldFileNamesKeepThreePlacesThenGrow)
{
    EXPECT_EQ(sulvo::point_filename("eXC_", 0), "eXC_  0");
    EXPECT_EQ(sulvo::point_filename("eXrefC_", 42), "eXrefC_ 42");
    EXPECT_EQ(sulvo::point_filename("eXtrC_", 999), "eXtrC_999");
    // From 1000 on the full number keeps the names distinct.
    EXPECT_EQ(sulvo::point_filename("eXC_", 1000), "eXC_1000");
    EXPECT_EQ(sulvo::point_filename("eXC_", 12345), "eXC_12345");
}

TEST(VariationPoints, Abscissas)
{
    EXPECT_EQ(sulvo::abscissa(1.0, 2.0, 0, 3), 1.0);
    EXPECT_EQ(sulvo::abscissa(1.0, 2.0, 1, 3), 1.5);
    EXPECT_EQ(sulvo::abscissa(1.0, 2.0, 2, 3), 2.0);
    EXPECT_EQ(sulvo::abscissa(1.0, -2.0, 1, 3), -0.5);
    EXPECT_EQ(sulvo::abscissa(1.0, -2.0, 2, 3), -2.0);
    EXPECT_EQ(sulvo::abscissa(0.25, 7.0, 0, 1), 0.25);  // a single point lies at min
}

}  // namespace
