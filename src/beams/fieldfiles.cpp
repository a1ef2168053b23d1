#include "beams/fieldfiles.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "beams/init.hpp"
#include "threads/parallel.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"
#include "files/wholefile.hpp"

namespace interpol {

using hilbert::idx;
using textio::OutFile;
using textio::Rec;
using textio::WholeFile;

namespace {

// Header of the field file: every value followed by the item 0.
template <class T>
void pair_record(OutFile& f, T v)
{
    Rec r;
    r << v << 0;
    f.line(r.str());
}

template <class T>
void single_record(OutFile& f, T v)
{
    Rec r;
    r << v;
    f.line(r.str());
}

// Six header records of the open-grid dumps (beam-file format).
void open_header(OutFile& f)
{
    single_record(f, init::ndimx);
    single_record(f, init::ndimy);
    single_record(f, -init::fenx / 2);
    single_record(f, init::fenx / 2);
    single_record(f, -init::feny / 2);
    single_record(f, init::feny / 2);
}

// Records of a walk over the grid, x outer and y inner: `nout` columns of
// `nin` records, record j of column i (0-based) made by put(rec, k) from
// sample k = sample(i, j). The columns are formatted on the pool, a few
// hundred thousand records at a time (the text of a large grid is never held
// whole), and written in the walk's order: the file is the same byte for byte
// for any number of threads. A stop request ends the writing between two
// rounds (the file's temporary is then removed).
template <class Sample, class Put>
void walk_records(WholeFile& w, int nout, int nin, Sample sample, Put put)
{
    OutFile& f = w.out();
    constexpr int records_per_round = 1 << 18;
    // The longest record: two reals, or a complex value, with their blanks
    // and the newline.
    constexpr std::size_t record_max = 2 * textio::free_real_max + 4;
    const int round = std::max(1, records_per_round / std::max(nin, 1));
    std::vector<std::string> text(static_cast<std::size_t>(std::min(nout, round)));
    for (int i0 = 0; i0 < nout; i0 += round) {
        if (stopsignal::pending()) stopsignal::stop("the writing of the field file \"" + w.path() + "\"");
        const int i1 = std::min(nout, i0 + round);
        const std::size_t work = static_cast<std::size_t>(i1 - i0) * static_cast<std::size_t>(nin);
        // One record object a piece, emptied for each record, and the text of
        // a column sized once for its longest records and kept from round to
        // round: under a tight limit of the address space an allocation a
        // number (a mapping of its own) would take the writing of a large
        // grid from seconds to hours.
        parallel::for_pieces(i0, i1, work, parallel::pieces_per_thread, [&](int a, int b) {
            Rec r;
            for (int i = a; i < b; ++i) {
                std::string& t = text[static_cast<std::size_t>(i - i0)];
                t.clear();
                t.reserve(static_cast<std::size_t>(nin) * record_max);
                for (int j = 0; j < nin; ++j) {
                    r.clear();
                    put(r, sample(i, j));
                    t += r.str();
                    t += '\n';
                }
            }
        });
        for (int i = i0; i < i1; ++i) f.lines(text[static_cast<std::size_t>(i - i0)]);
    }
}

// Closed-grid walk: column ndimx+1 repeats column 1 and row ndimy+1 repeats
// row 1, so both window edges lie on the written grid.
template <class Put>
void closed_grid(WholeFile& f, Put put)
{
    const int nx = init::ndimx, ny = init::ndimy;
    walk_records(f, nx + 1, ny + 1, [=](int i, int j) { return idx(i == nx ? 1 : i + 1, j == ny ? 1 : j + 1); },
                 put);
}

// Open-grid walk, every sample once.
template <class Put>
void open_grid(WholeFile& f, Put put)
{
    walk_records(f, init::ndimx, init::ndimy, [](int i, int j) { return idx(i + 1, j + 1); }, put);
}

// Header of the closed-grid dumps: counts ndimx+1, ndimy+1 and the output window.
void closed_header(OutFile& f)
{
    single_record(f, init::ndimx + 1);
    single_record(f, init::ndimy + 1);
    single_record(f, -init::outfenx / 2);
    single_record(f, init::outfenx / 2);
    single_record(f, -init::outfeny / 2);
    single_record(f, init::outfeny / 2);
}

}  // namespace

void savebeamcmplx(const field& e, const std::string& name)
{
    WholeFile w(name);
    OutFile& f = w.out();
    const bool oned = init::ndimx == 1 || init::ndimy == 1;
    pair_record(f, oned ? init::ndimx : init::ndimx + 1);
    pair_record(f, oned ? init::ndimy : init::ndimy + 1);
    pair_record(f, -init::fenx / 2);
    pair_record(f, init::fenx / 2);
    pair_record(f, -init::feny / 2);
    pair_record(f, init::feny / 2);
    const auto put = [&e](Rec& r, std::size_t k) { r << e[k].real() << e[k].imag(); };
    if (oned)
        open_grid(w, put);
    else
        closed_grid(w, put);
    w.commit();
}

void savebeam(const field& e, const std::string& name)
{
    WholeFile w(name);
    OutFile& f = w.out();
    open_header(f);
    open_grid(w, [&e](Rec& r, std::size_t k) { r << e[k]; });
    w.commit();
}

void savebeam2(const field& e, const std::string& name)
{
    WholeFile w(name);
    OutFile& f = w.out();
    open_header(f);
    open_grid(w, [&e](Rec& r, std::size_t k) { r << e[k].real() << e[k].imag(); });
    w.commit();
}

void savebeampow(const field& e, const std::string& name)
{
    WholeFile w(name);
    open_grid(w, [&e](Rec& r, std::size_t k) {
        const double i = e[k].real() * e[k].real() + e[k].imag() * e[k].imag();
        r << std::log(i);
    });
    w.commit();
}

void outchreal(const rgrid& a, const std::string& name)
{
    WholeFile w(name);
    OutFile& f = w.out();
    closed_header(f);
    closed_grid(w, [&a](Rec& r, std::size_t k) { r << a[k]; });
    w.commit();
}

void outchcomp(const field& e, const std::string& name)
{
    WholeFile w(name);
    OutFile& f = w.out();
    closed_header(f);
    closed_grid(w, [&e](Rec& r, std::size_t k) { r << e[k].real() * e[k].real() + e[k].imag() * e[k].imag(); });
    w.commit();
}

}  // namespace interpol
