// The ten paths of the full detector and its folded recycling paths
// (namespace propag).
//
// Path k (1..10) is the path that carrier kernel k propagates over:
//   1 X (north) arm, ITMx to ETMx       6 PR1 to PR2
//   2 Y (west) arm, ITMy to ETMy        7 PR2 to PR3
//   3 PR3 to beam splitter              8 SR1 to SR2
//   4 beam splitter to ITMx             9 SR2 to SR3
//   5 beam splitter to ITMy            10 SR3 to beam splitter
// Each has a real length, a run parameter (init::path_lengths). The carrier
// kernels of the folded recycling cavities are those of equivalent straight
// telescopes: the distance of the first fold (PR1-PR2, SR1-SR2) is the real
// length divided by alpha^2 beta, that of the second (PR2-PR3, SR2-SR3) by
// alpha, with the beam-size ratios alphar, betar (alphas, betas) of the mirror
// build. A sideband's extra phase over a path is that of its real length.
//
// The power-recycling cavity is folded: from just inside PR1 the beam runs
// over path 6 to PR2, is reflected by its coated face, runs over path 7 to
// PR3, is reflected by its coated face and runs over path 3 to the beam
// splitter (in the power-recycled arm, straight to the X input mirror). The
// signal-recycling cavity is folded alike: from just after SR1 over path 8 to
// SR2, path 9 to SR3 and path 10 to the beam splitter. Each reflection mirrors
// the field in x. A path is this sequence of legs, kernel and mirror face, and
// is walked either way: toward the beam splitter, or back from it to the end
// mirror (PR1, SR1), up to but not through that mirror.
#pragma once

#include <array>

#include "propagation/aperture.hpp"
#include "beams/field.hpp"

namespace propag {

// Path k (1..10): what it joins, its real length (m) and the distance of its
// carrier kernel (m) under the present run parameters and beam-size ratios.
// Each stops the run for k outside 1..10 ("error in <who>: path k outside
// 1..10", who the function's name).
const char* path_name(int k);
double path_length(int k);
double kernel_distance(int k);
// The same check for the functions of other tables of paths 1..10.
void check_path(int k, const char* who);

// The mirror faces inside the folded cavities.
enum class Face { pr2, pr3, sr2, sr3 };

// The map of a face: prm2.rmapa, prm3.rmapc, srm2.rmapa, srm3.rmapc.
const field& face_map(Face f);

// One leg: the propagation over a path 1..10, or the reflection (with the
// x-mirroring) on a face.
struct Leg {
    enum Kind { path, face } kind;
    int p = 0;
    Face f = Face::pr2;
};

// A folded path, from its end mirror toward the beam splitter.
using FoldedPath = std::array<Leg, 5>;

inline constexpr FoldedPath power_recycling = {
    {{Leg::path, 6}, {Leg::face, 0, Face::pr2}, {Leg::path, 7}, {Leg::face, 0, Face::pr3}, {Leg::path, 3}}};
inline constexpr FoldedPath signal_recycling = {
    {{Leg::path, 8}, {Leg::face, 0, Face::sr2}, {Leg::path, 9}, {Leg::face, 0, Face::sr3}, {Leg::path, 10}}};

// Which way a path is walked.
enum class Way { to_splitter, from_splitter };

// The rows outside the apertures of the faces (none where null).
struct FaceApertures {
    const Aperture* pr2 = nullptr;
    const Aperture* pr3 = nullptr;
    const Aperture* sr2 = nullptr;
    const Aperture* sr3 = nullptr;
    const Aperture* of(Face f) const;
};

// x carried along the path the given way: each leg in turn, a propagation
// over the kernel slot of its path (slots[p], or slot p itself when slots is
// null) or the reflection hflip(face_map(f) * field): the carrier sweep over
// the face's aperture where the run's plan gives one, the plain product
// otherwise (the same bits either way). a and b are scratch;
// out may be a, but not b or x.
void walk(const FoldedPath& path, Way way, const field& x, field& out, field& a, field& b,
          const std::array<int, 11>* slots = nullptr, const FaceApertures& ap = {});

}  // namespace propag
