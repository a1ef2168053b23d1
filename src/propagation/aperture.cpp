/*
 * Marks, for a set of grid-sized maps, the rows where every map is bitwise zero, and hands out one
 * shared row of zeros in their place. The constructor fixes these flags, cover() admits another
 * map only after checking it is zero in each flagged row, and check_covers stops the program when
 * a map outside the set is read.
 */
#include "propagation/aperture.hpp"

#include <cstdio>
#include <cstdlib>

#include "beams/init.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

// True when every bit of row j of m is zero (a -0 part is not: the product
// with it may differ in the sign of zero).
bool zero_row(const field& m, std::size_t j, std::size_t nx)
{
    // Bytes are compared, so a -0.0 part counts as nonzero and keeps the row inside.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(m.data() + j * nx);
    for (std::size_t i = 0; i < nx * sizeof(cplx); ++i)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace

Aperture::Aperture(std::initializer_list<const field*> maps) : maps_(maps)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx), ny = static_cast<std::size_t>(init::ndimy);
    // A map of the wrong size leaves outside_ empty, so row() always reads the maps' own rows.
    for (const field* m : maps)
        if (m->size() != nx * ny) return;
    outside_.assign(ny, 1);
    for (const field* m : maps)
        for (std::size_t j = 0; j < ny; ++j)
            if (outside_[j] && !zero_row(*m, j, nx)) outside_[j] = 0;
    zeros_.assign(nx, cplx(0, 0));
}

void Aperture::cover(const field& m)
{
    const std::size_t nx = static_cast<std::size_t>(init::ndimx);
    // With no rows outside this check never runs, so any map, of any size, is accepted.
    for (std::size_t j = 0; j < outside_.size(); ++j)
        if (outside_[j] && (m.size() != nx * outside_.size() || !zero_row(m, j, nx)))
            textio::fatal(" error in the aperture of a mirror: a map read through it is not zero outside it");
    maps_.push_back(&m);
}

std::size_t Aperture::rows_outside() const
{
    std::size_t k = 0;
    for (char o : outside_) k += o != 0;
    return k;
}

bool Aperture::covers(const field& m) const
{
    for (const field* p : maps_)
        if (p == &m) return true;
    return false;
}

void Aperture::check_covers(const field& m) const
{
    if (covers(m)) return;
    streams::error("a map was read through an aperture not made for it");
    std::abort();
}

}  // namespace propag
