// Plain transcription of the full detector (both arms behind the beam
// splitter, the folded power- and signal-recycling cavities), formula by
// formula with every operation a new field: the carrier iteration with its
// locks, the final fields of the carrier, and a video sideband's set-up and
// iteration. The reference of the transcription tests of the full-detector
// models; it covers a few passes (400 at most).
#pragma once

#include <array>
#include <utility>

#include "beams/field.hpp"

namespace plainfd {

// The fields of one frequency component, named as in the models.
struct Component {
    field e0tr, erecold, esrecold, en, ew;  // injection and the fields a pass starts from
    field etr1, etr2, enc, ewc, enref, ewref, edfn, edfw, erefn, erefw, edf, esrec, eref, eret, erec;
    field entr, ewtr, errec;  // after the iteration
    double recerr = 1.0, errn = 0.0, errw = 0.0;
    int it = 0;
};

// The fields of a component that a model leaves in its field set (location
// in the result fields, the transcription's field), the transmitted fields
// of the end mirrors aside.
std::array<std::pair<int, const field*>, 11> fields_of(const Component& r);

// Signal recycling present (SR1 not transmitting everything).
bool signal_recycling();

// The carrier of a run on the kernels as they stand: start, iteration (with
// the lock steps when `lock`) and the three final fields. Fails the test when
// the run has not ended (its locks frozen) by pass 400.
Component carrier(const field& ein, bool lock);

// One sideband after the carrier: the kernels put back to `kept` and turned
// over each path's real length by 2 pi f L / c_signed (c_signed -c for a
// lower, +c for an upper sideband); pair 1's start (surt on the recycled
// field, no arm build-up factors) when `pair1`; `esrecold` carried over from
// the previous component; iterated with the full-scheme threshold `threshold`
// to eps_rec; then the field toward the laser.
Component sideband(const field& ein, const field& esrecold, bool pair1, double f, double c_signed,
                   double threshold, const std::array<field, 11>& kept);

}  // namespace plainfd
