// Writers of fields and real grid arrays to text files (namespace interpol).
// Each call writes every record in free format to a temporary beside the file
// and renames it to the file when complete (textio::WholeFile): an error or a
// stop request while it writes leaves the earlier file, or none, under the
// name, never a cut one. The name is used without its trailing
// blanks; callers pass init::get_tmp_filename(...). Records run x outer,
// y inner.
#pragma once

#include <string>

#include "beams/field.hpp"

namespace interpol {

// Field file: header (N1,0) (N2,0) (-fenx/2,0) (fenx/2,0) (-feny/2,0)
// (feny/2,0), then "re im" per sample on the closed grid (column ndimx+1 and
// row ndimy+1 repeat column and row 1), N1 = ndimx+1, N2 = ndimy+1; on a
// one-dimensional grid (ndimx or ndimy 1) the open grid, N1 = ndimx, N2 = ndimy.
void savebeamcmplx(const field& e, const std::string& name);

// Beam-file dump: ndimx, ndimy, -fenx/2, fenx/2, -feny/2, feny/2, then one
// "(re,im)" per sample on the open grid (read back by the beam reader).
void savebeam(const field& e, const std::string& name);

// The six header records of savebeam, then "re im" per sample, open grid.
void savebeam2(const field& e, const std::string& name);

// No header: ln(re^2 + im^2) per sample, open grid (a zero sample gives
// "-Infinity").
void savebeampow(const field& e, const std::string& name);

// Closed-grid dump of a real grid array: ndimx+1, ndimy+1, -outfenx/2,
// outfenx/2, -outfeny/2, outfeny/2, then one value per record; always the
// closed grid, also for a one-dimensional grid.
void outchreal(const rgrid& a, const std::string& name);

// Closed-grid dump (as outchreal) of the intensity re^2 + im^2 of a field.
void outchcomp(const field& e, const std::string& name);

}  // namespace interpol
