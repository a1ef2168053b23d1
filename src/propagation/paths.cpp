// The table of the ten paths, and walking a folded recycling path.
#include "propagation/paths.hpp"

#include <string>

#include "mirrors/mirrors.hpp"
#include "propagation/carrier_sweeps.hpp"
#include "propagation/mirror_ops.hpp"
#include "propagation/propag.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

// One path: what it joins and, on a folded recycling path, the beam-size
// ratios its carrier kernel sees it through (first fold: alpha and beta,
// second fold: alpha alone). Its real length is init::path_lengths[k].
struct PathEntry {
    // The text path_name returns.
    const char* name;
    // Null on a straight path. On a first fold both ratios are set and on a second fold only
    // alpha, which is how kernel_distance picks its divisor.
    const double* alpha = nullptr;
    const double* beta = nullptr;
};

// Paths 1..10 by kernel slot (entry 0 unused).
const PathEntry table[11] = {
    {""},
    {"X (north) arm, ITMx to ETMx"},
    {"Y (west) arm, ITMy to ETMy"},
    {"PR3 to beam splitter"},
    {"beam splitter to ITMx"},
    {"beam splitter to ITMy"},
    {"PR1 to PR2", &mirrors::alphar, &mirrors::betar},
    {"PR2 to PR3", &mirrors::alphar},
    {"SR1 to SR2", &mirrors::alphas, &mirrors::betas},
    {"SR2 to SR3", &mirrors::alphas},
    {"SR3 to beam splitter"},
};

// Every lookup goes through check_path, so the unused entry 0 is never returned.
const PathEntry& entry(int k, const char* who)
{
    check_path(k, who);
    return table[k];
}

}  // namespace

void check_path(int k, const char* who)
{
    if (k < 1 || k > 10) {
        textio::Rec r;
        r << (std::string("error in ") + who + ": path") << k << "outside 1..10";
        textio::fatal(r.str());
    }
}

const char* path_name(int k) { return entry(k, "path_name").name; }

double path_length(int k)
{
    // Called only for its range check; the length itself comes from the run parameters.
    entry(k, "path_length");
    return *init::path_lengths[k].value;
}

double kernel_distance(int k)
{
    const PathEntry& p = entry(k, "kernel_distance");
    const double length = *init::path_lengths[k].value;
    // Example: a length of 10 m with alpha 2 and beta 1.5 gives 10 / (2 * 2 * 1.5) = 1.667 m on a
    // first fold, and 10 / 2 = 5 m on a second.
    if (!p.alpha) return length;
    if (!p.beta) return length / *p.alpha;
    return length / (*p.alpha * *p.alpha * *p.beta);
}

const field& face_map(Face f)
{
    switch (f) {
    case Face::pr2: return mirrors::prm2.rmapa;
    case Face::pr3: return mirrors::prm3.rmapc;
    case Face::sr2: return mirrors::srm2.rmapa;
    case Face::sr3: return mirrors::srm3.rmapc;
    }
    // Reached only for a value outside the four enumerators.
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
        // Walking from the splitter takes the legs in reverse, so the same five-leg array serves
        // both directions.
        const Leg& leg = path[way == Way::to_splitter ? i : n - 1 - i];
        // Intermediate results alternate a, b, a, b, and the last leg writes out. With five legs
        // the last leg reads from b, which is why out may be a but not b; no leg writes the field
        // it reads.
        field& to = i + 1 == n ? out : (i % 2 == 0 ? a : b);
        // With slots given, the leg's path number is remapped to another kernel slot, so the same
        // path can be walked with other kernels.
        if (leg.kind == Leg::path) diffract(slots ? (*slots)[static_cast<std::size_t>(leg.p)] : leg.p, *from, to);
        else if (const Aperture* rows = ap.of(leg.f)) carrier::flipmul(face_map(leg.f), *from, to, rows);
        else flipmul(face_map(leg.f), *from, to);
        from = &to;
    }
}

}  // namespace propag
