// The mirror operations on one field (namespace propag): a reflection on a
// coated face is the product with the face's map followed by the mirror
// image x -> -x, formed in one sweep, and a transmission the product with the
// transmission map. These are the plain forms: the production forms of the
// Fabry-Perot arm, the recycled arm, the central interferometer and the
// sideband models, and the reference of the fused sweeps of the full
// detector. Each result is, sample for sample, the product, sum and mirror
// image of the build to the last bit; rows are shared out over the threads.
#pragma once

#include "beams/field.hpp"

namespace propag {

// out = hflip(map * in) (or add + hflip(map * in)). out must not alias map,
// in or add.
void flipmul(const field& map, const field& in, field& out, const field* add = nullptr);

// out = hflip(map * in) + a * b (the reflection of one beam plus the
// transmission of another).
void flipmul_madd(const field& map, const field& in, const field& a, const field& b, field& out);

// out = hflip(map * in) and sum = add + out (a returned field and the new
// field it makes with an injection).
void flipmul_sum(const field& map, const field& in, field& out, const field& add, field& sum);

// out = a * b, a + b sample by sample. out may be a or b.
void mul_into(const field& a, const field& b, field& out);
void add_into(const field& a, const field& b, field& out);

}  // namespace propag
