// The carrier block shared by the reports of both full-detector models with
// audio sidebands: the report's head and the nine rows of each arm.
#pragma once

#include <string>
#include <vector>

#include "files/textio.hpp"

namespace operators {

// The figures of one arm: powers before the input mirror, inside, reflected,
// transmitted by the end mirror, of the round trip of the carried field and of
// that field.
struct ArmFigures {
    double pin, pc, pref, ptr, prt, pold;
};

// The order in which the divisor of a round-trip loss multiplies the power of
// the carried field and the squared amplitude reflectivities of the arm's
// mirrors: the power first, ((P rin^2) rend^2), or the reflectivities first,
// ((rin^2 rend^2) P).
enum class LossDivisor { power_first, mirrors_first };

// The head of the results report (with `carrier_lines` under the carrier's
// title: the lines of a run stopped at its pass limit, its locks that did not
// settle among them) and the carrier rows of the X and Y
// arms, the round-trip losses relative to the mirrors' amplitude
// reflectivities.
std::vector<textio::Row> carrier_arm_rows(const ArmFigures& x, const ArmFigures& y, LossDivisor order,
                                          const std::vector<std::string>& carrier_lines = {});

}  // namespace operators
