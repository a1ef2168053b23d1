// Sample-wise work on fields of the simulation grid shared out over the
// threads in blocks of whole rows (namespace propag).
//
// A loop that computes every sample of its outputs from the same samples of
// its inputs (a product with a map, a sum or difference of fields, a copy)
// gives the same bits whichever thread takes which block, so it can go on the
// pool as it stands; a sum over samples cannot (its order of addition would
// change) and stays a plain loop on the calling thread, or follows the blocks
// of a sweep in order (propag::sweep::each_row_then).
#pragma once

#include <cstddef>

#include "beams/field.hpp"
#include "beams/init.hpp"
#include "threads/parallel.hpp"

namespace propag {

// fn(q0, q1) over sample ranges [q0, q1) covering a field of n samples, cut
// at whole rows of the grid and shared out over the threads; a field of
// another size than the grid's goes in one call on the calling thread.
template <class Fn>
void over_samples(std::size_t n, Fn&& fn)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    const std::size_t ny = static_cast<std::size_t>(init::ndimy);
    if (n != nx * ny || n == 0) {
        if (n > 0) fn(std::size_t{0}, n);
        return;
    }
    parallel::for_pieces(0, static_cast<int>(ny), n, parallel::pieces_per_thread, [&fn, nx](int j0, int j1) {
        fn(static_cast<std::size_t>(j0) * nx, static_cast<std::size_t>(j1) * nx);
    });
}

// fn(q) for every sample q of a field of n samples, in row blocks as above.
template <class Fn>
void each_sample(std::size_t n, Fn&& fn)
{
    over_samples(n, [&fn](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) fn(q);
    });
}

// dst = src, sample by sample (dst takes src's size).
void copy_samples(const field& src, field& dst);

}  // namespace propag
