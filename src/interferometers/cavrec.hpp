// The power-recycled arm (namespace propag): an arm cavity fed through a
// power-recycling cavity, the recycled field and the arm field iterated
// together until both settle, with optional locks of the arm and of the
// recycling cavity.
#pragma once

#include <string>

#include "propagation/results.hpp"
#include "beams/field.hpp"

namespace propag {

// Power-recycled arm `ncav` fed by the input beam e.
//   ncav = 1: the X (north) arm behind the folded recycling cavity PR1, PR2,
//     PR3 (kernels 6, 7 and 3, kernel 3 running from PR3 straight to the X
//     input mirror; arm kernel 1). Allocates and fills enc, enrefc, entrc,
//     erecc, errecc (they must be unallocated), writes "DCstory1pow",
//     "DCstory1arg", "DCstory1err" and appends the "X arm cavity" report.
//     phacc is not used.
//   ncav = 2: the west arm behind the single recycling mirror over kernel 4
//     (arm kernel 2). Allocates and fills ewc, ewrefc, ewtrc, erecc, errecc,
//     writes "story2", appends the "West cavity" report and adds every arm
//     tuning phase to phacc. Kernels 2 and 4 must have been built.
//   Any other ncav: " error: the cavity does not exist", fatal, nothing
//     allocated or opened.
// lockarm "lock" tunes the arm kernel while iterating, lockrec "lock" the
// recycling kernel (6, or 4 for the west arm); the tuned kernels stay tuned.
// last_pass: the pass limit of the X arm (a short one makes a run whose locks
// cannot settle in time); the west arm keeps its own. An X-arm run that
// stops at it says so under the title of its report, naming the errors of
// its fields against their thresholds.
void cavrec(int ncav, const std::string& lockarm, const std::string& lockrec, const field& e, double& phacc,
            int last_pass = carrier_pass_limit);

// The west branch, after the entry steps common to both arms: etr is the input
// beam through PR1 and erecold the recycled start field.
void cavrec_west(const std::string& lockarm, const std::string& lockrec, const field& e, double& phacc,
                 const field& etr, field erecold);

}  // namespace propag
