// The apertures of the mirrors for the sweeps (namespace propag).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "beams/field.hpp"

namespace propag {

// The rows of the grid that lie wholly outside the apertures of a sweep's
// maps: every map holds exactly +0 there (both parts, to the bit). In those
// rows a sweep reads one row of zeros, which stays in the L1 cache, in place
// of the maps' own rows: the same products to the bit, without fetching the
// rows from memory. (Only whole rows: inside a row the maps are read as one
// stream, which the prefetchers follow.)
//
// An aperture knows the maps it covers: those it was made for, and copies
// added by cover() (checked to hold +0 in every row outside). A map read
// through an aperture that does not cover it could lose light in the rows
// read as zeros; the sanitizer build checks every read.
class Aperture {
public:
    Aperture() = default;
    // The rows where every one of `maps` is zero; none when one of them does
    // not have the size of the grid.
    explicit Aperture(std::initializer_list<const field*> maps);
    // m, a map the aperture was not made for (a copy of one of them, or the
    // mirror image of one), also covered: stops the run when m is not +0 in
    // every row outside.
    void cover(const field& m);
    // Row j of map m, which starts at sample `at`, or the row of zeros.
    const double* row(const field& m, std::size_t j, std::size_t at) const
    {
#if defined(__SANITIZE_ADDRESS__)
        check_covers(m);
#endif
        return j < outside_.size() && outside_[j] ? reinterpret_cast<const double*>(zeros_.data())
                                                  : reinterpret_cast<const double*>(m.data() + at);
    }
    // The number of rows outside.
    std::size_t rows_outside() const;
    // True when m is one of the maps covered.
    bool covers(const field& m) const;

private:
    // Stops the program when m is not covered.
    void check_covers(const field& m) const;

    std::vector<char> outside_;
    std::vector<const field*> maps_;
    field zeros_;
};

}  // namespace propag
