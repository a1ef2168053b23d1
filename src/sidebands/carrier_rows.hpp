// The carrier block shared by the reports of both full-detector models with
// audio sidebands: the report's head and the nine rows of each arm.
#pragma once

#include <vector>

#include "toolkit/textio.hpp"

namespace operators {

// The figures of one arm: powers before the input mirror, inside, reflected,
// transmitted by the end mirror, of the round trip of the carried field and of
// that field.
struct ArmFigures {
    double pin, pc, pref, ptr, prt, pold;
};

// The head of the results report and the carrier rows of the X and Y arms,
// the round-trip losses relative to the mirrors' amplitude reflectivities.
std::vector<textio::Row> carrier_arm_rows(const ArmFigures& x, const ArmFigures& y);

}  // namespace operators
