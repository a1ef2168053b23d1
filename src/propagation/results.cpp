/*
 * Allocation, release, naming and reset for the result table and arm figures declared in the
 * header. Each entry point that takes an index checks it first and stops the run through
 * textio::fatal if it is out of range. Allocation fails on a field that is still allocated, so a
 * model must find its fields released before it runs again. Names come from pairs of string tables
 * indexed by resloc and rescomp.
 */
#include "propagation/results.hpp"

#include "propagation/propag.hpp"
#include "files/textio.hpp"

namespace propag {

namespace {

// Variable-name pieces indexed by resloc and rescomp; resname joins them, so loc rec (0) with comp
// lsb (1) gives "e" + "rec" + "lsb" = "ereclsb".
const char* const locname[resloc::count] = {"rec", "srec", "rrec", "ref", "df",   "tr1", "tr2",
                                            "n",   "w",    "nref", "wref", "ntr", "wtr"};
// Location part of the names used in report labels and field files; the ref
// location has none.
const char* const loclabel[resloc::count] = {"rec", "srec", "Rrec", "",     "df",   "tr1", "tr2",
                                             "X",   "Y",    "Xref", "Yref", "Xtr", "Ytr"};
const char* const compname[rescomp::count] = {"c", "lsb", "usb", "lsb2", "usb2", "lsb3", "usb3"};
const char* const complabel[rescomp::count] = {"C", "LSB", "USB", "LSB2", "USB2", "LSB3", "USB3"};

// Runs before any table lookup, so a bad index stops the run with a message instead of reading
// past the arrays.
void check_loc_comp(int loc, int comp)
{
    if (loc < 0 || loc >= resloc::count || comp < 0 || comp >= rescomp::count) {
        textio::Rec r;
        r << "error in the result fields: location" << loc << "component" << comp << "out of range";
        textio::fatal(r.str());
    }
}

void check_comp(int comp)
{
    if (comp < 0 || comp >= rescomp::count) {
        textio::Rec r;
        r << "error in the result fields: component" << comp << "out of range";
        textio::fatal(r.str());
    }
}

// Name of a field of the result table or of the kernel table, found by address.
std::string name_of(const field& f)
{
    // Matches by address, so only a reference into resfields or kernels gets its table name; any
    // other field object falls through to "field".
    for (int l = 0; l < resloc::count; ++l)
        for (int c = 0; c < rescomp::count; ++c)
            if (&resfields[l][c] == &f) return resname(l, c);
    for (int k = 0; k < nslots; ++k)
        if (&kernels[k] == &f) return propname(k);
    return "field";
}

}  // namespace

void allocfield(field& f, std::string_view name)
{
    if (!f.empty()) textio::fatal(" Array already allocated: " + std::string(name));
    f = hilbert::newfield();
}

void allocres(field& f) { allocfield(f, name_of(f)); }

void allocres(int loc, int comp)
{
    check_loc_comp(loc, comp);
    allocfield(resfields[loc][comp], resname(loc, comp));
}

void allocset(int comp)
{
    check_comp(comp);
    for (int l = 0; l < resloc::count; ++l) allocres(l, comp);
}

bool resallocated(int loc, int comp)
{
    check_loc_comp(loc, comp);
    return !resfields[loc][comp].empty();
}

void releaseres(field& f) { hilbert::release(f); }

void releaseset(int comp)
{
    check_comp(comp);
    for (int l = 0; l < resloc::count; ++l) hilbert::release(resfields[l][comp]);
}

void release_results()
{
    for (auto& row : resfields)
        for (field& f : row) hilbert::release(f);
}

void reset_results()
{
    release_results();
    for (auto& row : armfig) row.fill(0.0);
    argn = argw = argdf = argrec = 0.0;
}

std::vector<std::string> allocated_results()
{
    std::vector<std::string> names;
    // Component is the outer loop, so locations vary fastest within each component set.
    for (int c = 0; c < rescomp::count; ++c)
        for (int l = 0; l < resloc::count; ++l)
            if (!resfields[l][c].empty()) names.push_back(resname(l, c));
    return names;
}

std::string resname(int loc, int comp)
{
    check_loc_comp(loc, comp);
    return std::string("e") + locname[loc] + compname[comp];
}

std::string reslabel(int loc, int comp)
{
    check_loc_comp(loc, comp);
    if (loc == resloc::ref) return "";
    return std::string("e") + loclabel[loc] + complabel[comp];
}

}  // namespace propag
