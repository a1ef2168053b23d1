// Walking a folded recycling path.
#include "propagation/paths.hpp"

#include "mirrors/mirrors.hpp"
#include "propagation/carrier_sweeps.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"

namespace propag {

const field& face_map(Face f)
{
    switch (f) {
    case Face::pr2: return mirrors::prm2.rmapa;
    case Face::pr3: return mirrors::prm3.rmapc;
    case Face::sr2: return mirrors::srm2.rmapa;
    case Face::sr3: return mirrors::srm3.rmapc;
    }
    return mirrors::prm2.rmapa;
}

const Aperture* FaceApertures::of(Face f) const
{
    switch (f) {
    case Face::pr2: return pr2;
    case Face::pr3: return pr3;
    case Face::sr2: return sr2;
    case Face::sr3: return sr3;
    }
    return nullptr;
}

void walk(const FoldedPath& path, Way way, const field& x, field& out, field& a, field& b,
          const std::array<int, 11>* slots, const FaceApertures& ap)
{
    const std::size_t n = path.size();
    const field* from = &x;
    for (std::size_t i = 0; i < n; ++i) {
        const Leg& leg = path[way == Way::to_splitter ? i : n - 1 - i];
        field& to = i + 1 == n ? out : (i % 2 == 0 ? a : b);
        if (leg.kind == Leg::path) diffract(slots ? (*slots)[static_cast<std::size_t>(leg.p)] : leg.p, *from, to);
        else if (const Aperture* rows = ap.of(leg.f)) carrier::flipmul(face_map(leg.f), *from, to, rows);
        else flipmul(face_map(leg.f), *from, to);
        from = &to;
    }
}

}  // namespace propag
