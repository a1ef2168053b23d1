// Map routines of the mirrors (namespace mirutils): the real work maps of the
// mirror build, the complex reflection and transmission maps of one mirror
// face, the weighted surface-map fits, and the loaders of the thermal-lens,
// coating-deformation and thermal-compensation maps.
#pragma once

#include <string>
#include <string_view>

#include "beams/field.hpp"

namespace mirutils {

// --- work maps (real, ndimx x ndimy, metres) -------------------------------
// Allocated by the mirror build at the start of every build, released by the
// driver before the next one.
inline rgrid cfinal;   // surface height of the face last built by coating, 0 outside its aperture
inline rgrid trans;    // substrate optical path of the face last built by transmission
inline rgrid lens;     // thermal-lens optical path of the current mirror
inline rgrid cdef;     // coating-deformation height of the current mirror
inline rgrid thermcs;  // thermal-compensation map of the current mirror

// Curvature radius (m) of the last weighted fit (mircurv or alignment).
inline double rcfit = 0.0;
// Scale factor on measured surface heights; 1 for the whole run.
inline double rugfact = 1.0;

// --- map file names of the thermal loaders (80 characters, "nomap" = none) --
// Read from the mirror file (and prefixed with the map directory) by readmirror.
inline std::string ndefichtl11 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichtl21 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichcdef11 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichcdef21 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichcdef12 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichcdef22 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichtcs11 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichtcs21 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichtcs12 = std::string("nomap") + std::string(75, ' ');
inline std::string ndefichtcs22 = std::string("nomap") + std::string(75, ' ');

// Allocates the five work maps zero-filled on the current grid.
void alloc_workmaps();
// Sets the five work maps to 0 (keeps their size).
void clear_workmaps();
// Releases the five work maps.
void release_workmaps();

// --- reflection and transmission maps ---------------------------------------
// Builds the two complex reflection maps of the mirror face `code` ("NE",
// "WE", "NI", "NIar", "WI", "WIar", "PRM1".."PRM3", "PR", "SR", "SRM1".."SRM3",
// "BS") over the whole grid, and its surface height into cfinal. `name` is the
// face's coating map name: when it is not "nomap" the table grid holds that map.
// An unknown code is fatal.
void coating(std::string_view code, std::string_view name, field& first, field& second);

// Builds the unit-modulus substrate phase factor of mirror `code` ("NI",
// "NIar", "WI", "WIar", "PRM1", "SRM1", "PR", "SR", "BS") into t inside the
// aperture (0 outside) and the substrate optical path into trans. `name` is
// the substrate map name ("nomap" = none, else the table grid holds it).
// The substrate is computed in the frame mirrored in x from the coating's
// (centred at the coating's offset with x negated), so that the build's
// mirroring of t puts it under the coated face.
// For "NIar"/"WIar" t keeps its values inside the aperture. Unknown code: fatal.
void transmission(std::string_view code, std::string_view name, field& t);

// Position of the input beam, offset by (txe0, tye0), on the map of mirror
// `code`'s coated face ("NE", "WE", "NI", "WI", "PRM1".."PRM3", "PR", "SR",
// "SRM1".."SRM3") or, with `substrate`, of its substrate: in that map's own
// frame, relative to the mirror's centre, along the map file's axes. The beam
// is taken where the input beam's offset carries it along the detector's
// axes, reflection after reflection. Unknown code: fatal.
struct Point {
    double x, y;
};
Point beam_on_map(std::string_view code, bool substrate);

// New field: e inside the disc sqrt(X^2 + Y^2) <= rad centred on the grid, 0 outside.
field ediaph(const field& e, double rad);

// --- weighted surface-map fits ----------------------------------------------
// Weighted fit of z ~ c + b*((X-xc)^2 + (Y-yc)^2) over the grid disc
// X^2 + Y^2 <= rad^2; rcfit := 0.5/b. The weight width follows the beam on a
// mirror of radius rc facing a flat one at lc for kind "curv", else w0.
void mircurv(std::string_view kind, const rgrid& z, double xc, double yc, double rad,
             double rc, double lc);

// Removes from the table map the weighted best-fit tilt and offset about
// (xc, yc) within the table disc of radius rad (kind "curv": with the
// curvature (X^2+Y^2)/(2 rc) added during the fit), and fits its curvature
// into rcfit.
void alignment(std::string_view kind, double xc, double yc, double rad, double rc, double lc);

// --- thermal loaders ----------------------------------------------------------
// Each reads the mirror's map file into the table grid, aligns it about
// (xc, yc) within rad (curvature rc, weight length lc) and samples it onto the
// grid inside the disc of radius rad about the mirror's centre, in the frame
// of the face it is added to: the coating's for a deformation and for the end
// mirrors' compensation, the substrate's for a lens and for the input
// mirrors' compensation. The map moves with the mirror; its origin lies under
// the mirror's centre. Unknown mirror code: fatal.
void thermalens(std::string_view code, double xc, double yc, double rad, double rc, double lc); // -> lens ("NI","WI")
void cthdef(std::string_view code, double xc, double yc, double rad, double rc, double lc);     // -> cdef ("NI","WI","NE","WE")
void tcomps(std::string_view code, double xc, double yc, double rad, double rc, double lc);     // -> thermcs ("NI","WI","NE","WE")

}  // namespace mirutils
