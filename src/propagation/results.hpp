// Model result fields, arm figures and tuning phases (namespace propag): the
// state through which the simulation models hand their results to the driver.
//
// Result fields: 13 locations x 7 frequency components, each a field on the
// simulation grid (amplitude in sqrt(W)/m), named "e" + location + component:
//   locations  rec   power-recycling cavity just inside PR1
//              srec  signal-recycling cavity just after SR1
//              rrec  reflected by the recycled interferometer toward the laser
//              ref   leaving the beam splitter toward PR3
//              df    dark (output) port
//              tr1   arriving at the north input mirror from the beam splitter
//              tr2   arriving at the west input mirror
//              n, w  north / west arm intracavity field at its input mirror
//              nref, wref  reflected by the north / west arm
//              ntr, wtr    transmitted by the north / west end mirror
//   components c (carrier), lsb, usb, lsb2, usb2, lsb3, usb3 (video sidebands)
// A field is allocated when its array is not empty. Every field is unallocated
// at program start; a model allocates the fields it computes at its entry
// (allocres: allocating a field that is still allocated stops the run), and
// the driver releases them after reading them, before the model runs again.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "beams/field.hpp"
#include "propagation/passlimit.hpp"

namespace propag {

// Location and component indices of the result-field table.
namespace resloc {
enum : int { rec, srec, rrec, ref, df, tr1, tr2, n, w, nref, wref, ntr, wtr, count };
}
namespace rescomp {
enum : int { c, lsb, usb, lsb2, usb2, lsb3, usb3, count };
}

// --- the 91 result fields ------------------------------------------------------
inline std::array<std::array<field, rescomp::count>, resloc::count> resfields;

// component c
inline field& erecc = resfields[0][0];
inline field& esrecc = resfields[1][0];
inline field& errecc = resfields[2][0];
inline field& erefc = resfields[3][0];
inline field& edfc = resfields[4][0];
inline field& etr1c = resfields[5][0];
inline field& etr2c = resfields[6][0];
inline field& enc = resfields[7][0];
inline field& ewc = resfields[8][0];
inline field& enrefc = resfields[9][0];
inline field& ewrefc = resfields[10][0];
inline field& entrc = resfields[11][0];
inline field& ewtrc = resfields[12][0];
// component lsb
inline field& ereclsb = resfields[0][1];
inline field& esreclsb = resfields[1][1];
inline field& erreclsb = resfields[2][1];
inline field& ereflsb = resfields[3][1];
inline field& edflsb = resfields[4][1];
inline field& etr1lsb = resfields[5][1];
inline field& etr2lsb = resfields[6][1];
inline field& enlsb = resfields[7][1];
inline field& ewlsb = resfields[8][1];
inline field& enreflsb = resfields[9][1];
inline field& ewreflsb = resfields[10][1];
inline field& entrlsb = resfields[11][1];
inline field& ewtrlsb = resfields[12][1];
// component usb
inline field& erecusb = resfields[0][2];
inline field& esrecusb = resfields[1][2];
inline field& errecusb = resfields[2][2];
inline field& erefusb = resfields[3][2];
inline field& edfusb = resfields[4][2];
inline field& etr1usb = resfields[5][2];
inline field& etr2usb = resfields[6][2];
inline field& enusb = resfields[7][2];
inline field& ewusb = resfields[8][2];
inline field& enrefusb = resfields[9][2];
inline field& ewrefusb = resfields[10][2];
inline field& entrusb = resfields[11][2];
inline field& ewtrusb = resfields[12][2];
// component lsb2
inline field& ereclsb2 = resfields[0][3];
inline field& esreclsb2 = resfields[1][3];
inline field& erreclsb2 = resfields[2][3];
inline field& ereflsb2 = resfields[3][3];
inline field& edflsb2 = resfields[4][3];
inline field& etr1lsb2 = resfields[5][3];
inline field& etr2lsb2 = resfields[6][3];
inline field& enlsb2 = resfields[7][3];
inline field& ewlsb2 = resfields[8][3];
inline field& enreflsb2 = resfields[9][3];
inline field& ewreflsb2 = resfields[10][3];
inline field& entrlsb2 = resfields[11][3];
inline field& ewtrlsb2 = resfields[12][3];
// component usb2
inline field& erecusb2 = resfields[0][4];
inline field& esrecusb2 = resfields[1][4];
inline field& errecusb2 = resfields[2][4];
inline field& erefusb2 = resfields[3][4];
inline field& edfusb2 = resfields[4][4];
inline field& etr1usb2 = resfields[5][4];
inline field& etr2usb2 = resfields[6][4];
inline field& enusb2 = resfields[7][4];
inline field& ewusb2 = resfields[8][4];
inline field& enrefusb2 = resfields[9][4];
inline field& ewrefusb2 = resfields[10][4];
inline field& entrusb2 = resfields[11][4];
inline field& ewtrusb2 = resfields[12][4];
// component lsb3
inline field& ereclsb3 = resfields[0][5];
inline field& esreclsb3 = resfields[1][5];
inline field& erreclsb3 = resfields[2][5];
inline field& ereflsb3 = resfields[3][5];
inline field& edflsb3 = resfields[4][5];
inline field& etr1lsb3 = resfields[5][5];
inline field& etr2lsb3 = resfields[6][5];
inline field& enlsb3 = resfields[7][5];
inline field& ewlsb3 = resfields[8][5];
inline field& enreflsb3 = resfields[9][5];
inline field& ewreflsb3 = resfields[10][5];
inline field& entrlsb3 = resfields[11][5];
inline field& ewtrlsb3 = resfields[12][5];
// component usb3
inline field& erecusb3 = resfields[0][6];
inline field& esrecusb3 = resfields[1][6];
inline field& errecusb3 = resfields[2][6];
inline field& erefusb3 = resfields[3][6];
inline field& edfusb3 = resfields[4][6];
inline field& etr1usb3 = resfields[5][6];
inline field& etr2usb3 = resfields[6][6];
inline field& enusb3 = resfields[7][6];
inline field& ewusb3 = resfields[8][6];
inline field& enrefusb3 = resfields[9][6];
inline field& ewrefusb3 = resfields[10][6];
inline field& entrusb3 = resfields[11][6];
inline field& ewtrusb3 = resfields[12][6];

// --- arm figures of the full-detector reports (12 families x 7 components) -------
// lnrd, lwrd: round-trip loss of the north / west arm field, mirror losses excluded;
// cnrd, cwrd: coupling of two successive round trips of the north / west arm field;
// scne, scni, scwe, scwi: clipping loss at the north end, north input, west end,
// west input mirror; defcoupne, defcoupni, defcoupwe, defcoupwi: coupling defect
// of the field on those mirrors. All 0 at program start.
namespace armfam {
enum : int { lnrd, lwrd, cnrd, cwrd, scne, scni, scwe, scwi,
             defcoupne, defcoupni, defcoupwe, defcoupwi, count };
}
inline std::array<std::array<double, rescomp::count>, armfam::count> armfig{};

inline double& lnrdc = armfig[0][0];
inline double& lnrdlsb = armfig[0][1];
inline double& lnrdusb = armfig[0][2];
inline double& lnrdlsb2 = armfig[0][3];
inline double& lnrdusb2 = armfig[0][4];
inline double& lnrdlsb3 = armfig[0][5];
inline double& lnrdusb3 = armfig[0][6];
inline double& lwrdc = armfig[1][0];
inline double& lwrdlsb = armfig[1][1];
inline double& lwrdusb = armfig[1][2];
inline double& lwrdlsb2 = armfig[1][3];
inline double& lwrdusb2 = armfig[1][4];
inline double& lwrdlsb3 = armfig[1][5];
inline double& lwrdusb3 = armfig[1][6];
inline double& cnrdc = armfig[2][0];
inline double& cnrdlsb = armfig[2][1];
inline double& cnrdusb = armfig[2][2];
inline double& cnrdlsb2 = armfig[2][3];
inline double& cnrdusb2 = armfig[2][4];
inline double& cnrdlsb3 = armfig[2][5];
inline double& cnrdusb3 = armfig[2][6];
inline double& cwrdc = armfig[3][0];
inline double& cwrdlsb = armfig[3][1];
inline double& cwrdusb = armfig[3][2];
inline double& cwrdlsb2 = armfig[3][3];
inline double& cwrdusb2 = armfig[3][4];
inline double& cwrdlsb3 = armfig[3][5];
inline double& cwrdusb3 = armfig[3][6];
inline double& scnec = armfig[4][0];
inline double& scnelsb = armfig[4][1];
inline double& scneusb = armfig[4][2];
inline double& scnelsb2 = armfig[4][3];
inline double& scneusb2 = armfig[4][4];
inline double& scnelsb3 = armfig[4][5];
inline double& scneusb3 = armfig[4][6];
inline double& scnic = armfig[5][0];
inline double& scnilsb = armfig[5][1];
inline double& scniusb = armfig[5][2];
inline double& scnilsb2 = armfig[5][3];
inline double& scniusb2 = armfig[5][4];
inline double& scnilsb3 = armfig[5][5];
inline double& scniusb3 = armfig[5][6];
inline double& scwec = armfig[6][0];
inline double& scwelsb = armfig[6][1];
inline double& scweusb = armfig[6][2];
inline double& scwelsb2 = armfig[6][3];
inline double& scweusb2 = armfig[6][4];
inline double& scwelsb3 = armfig[6][5];
inline double& scweusb3 = armfig[6][6];
inline double& scwic = armfig[7][0];
inline double& scwilsb = armfig[7][1];
inline double& scwiusb = armfig[7][2];
inline double& scwilsb2 = armfig[7][3];
inline double& scwiusb2 = armfig[7][4];
inline double& scwilsb3 = armfig[7][5];
inline double& scwiusb3 = armfig[7][6];
inline double& defcoupnec = armfig[8][0];
inline double& defcoupnelsb = armfig[8][1];
inline double& defcoupneusb = armfig[8][2];
inline double& defcoupnelsb2 = armfig[8][3];
inline double& defcoupneusb2 = armfig[8][4];
inline double& defcoupnelsb3 = armfig[8][5];
inline double& defcoupneusb3 = armfig[8][6];
inline double& defcoupnic = armfig[9][0];
inline double& defcoupnilsb = armfig[9][1];
inline double& defcoupniusb = armfig[9][2];
inline double& defcoupnilsb2 = armfig[9][3];
inline double& defcoupniusb2 = armfig[9][4];
inline double& defcoupnilsb3 = armfig[9][5];
inline double& defcoupniusb3 = armfig[9][6];
inline double& defcoupwec = armfig[10][0];
inline double& defcoupwelsb = armfig[10][1];
inline double& defcoupweusb = armfig[10][2];
inline double& defcoupwelsb2 = armfig[10][3];
inline double& defcoupweusb2 = armfig[10][4];
inline double& defcoupwelsb3 = armfig[10][5];
inline double& defcoupweusb3 = armfig[10][6];
inline double& defcoupwic = armfig[11][0];
inline double& defcoupwilsb = armfig[11][1];
inline double& defcoupwiusb = armfig[11][2];
inline double& defcoupwilsb2 = armfig[11][3];
inline double& defcoupwiusb2 = armfig[11][4];
inline double& defcoupwilsb3 = armfig[11][5];
inline double& defcoupwiusb3 = armfig[11][6];

// --- tuning phases (rad), 0 at program start ---------------------------------
inline double argn = 0;    // last tuning step of the north arm (turn applied to kernel 1)
inline double argw = 0;    // last tuning step of the west arm (kernel 2)
inline double argdf = 0;   // total dark-fringe lock turn of kernel 5
inline double argrec = 0;  // total power-recycling lock turn of kernel 6

// --- how the last model run ended --------------------------------------------------
// The pass limit of a carrier iteration: the arm cavity, the power-recycled
// arm, the central interferometer and the full detector's carrier (also in
// both models with audio sidebands at a signal frequency of 0).
inline constexpr int carrier_pass_limit = 10000;

// A run that stops at its pass limit says so through the record of
// passlimit.hpp (propag::PassLimit, propag::unconverged).

// --- allocation and release --------------------------------------------------------

// Allocates f as a zero field of grid size; stops the run with
// "Array already allocated: <name>" when f is already allocated.
void allocfield(field& f, std::string_view name);
// The same for a result field (or a kernel slot), named from the tables.
void allocres(field& f);
void allocres(int loc, int comp);
// Allocates the 13 fields of one component in table order (rec .. wtr).
void allocset(int comp);

bool resallocated(int loc, int comp);
// Releases one field, the 13 fields of one component, or every result field.
void releaseres(field& f);
void releaseset(int comp);
void release_results();
// Back to the program-start state: every result field released, every arm
// figure and tuning phase 0.
void reset_results();

// Names of the allocated result fields, in table order (location fastest
// within the carrier set, then lsb, ...).
std::vector<std::string> allocated_results();

// Variable name of a result field ("enc", "ewtrusb3").
std::string resname(int loc, int comp);
// Name in report labels and field files ("eXC", "erecLSB", "eYrefC"); empty for
// the ref location, which has none.
std::string reslabel(int loc, int comp);

}  // namespace propag
