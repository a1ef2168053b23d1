#include "toolkit/fieldfiles.hpp"

#include <cmath>

#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

namespace interpol {

using hilbert::idx;
using textio::OutFile;
using textio::Rec;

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

// Closed-grid walk, x outer and y inner: column ndimx+1 repeats column 1 and
// row ndimy+1 repeats row 1, so both window edges lie on the written grid.
template <class Write>
void closed_grid(Write write)
{
    const int nx = init::ndimx, ny = init::ndimy;
    for (int i = 1; i <= nx + 1; ++i) {
        const int ii = i == nx + 1 ? 1 : i;
        for (int j = 1; j <= ny + 1; ++j) write(idx(ii, j == ny + 1 ? 1 : j));
    }
}

// Open-grid walk, x outer and y inner, every sample once.
template <class Write>
void open_grid(Write write)
{
    const int nx = init::ndimx, ny = init::ndimy;
    for (int i = 1; i <= nx; ++i)
        for (int j = 1; j <= ny; ++j) write(idx(i, j));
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
    OutFile f(name, OutFile::create);
    const bool oned = init::ndimx == 1 || init::ndimy == 1;
    pair_record(f, oned ? init::ndimx : init::ndimx + 1);
    pair_record(f, oned ? init::ndimy : init::ndimy + 1);
    pair_record(f, -init::fenx / 2);
    pair_record(f, init::fenx / 2);
    pair_record(f, -init::feny / 2);
    pair_record(f, init::feny / 2);
    auto write = [&](std::size_t k) {
        Rec r;
        r << e[k].real() << e[k].imag();
        f.line(r.str());
    };
    if (oned)
        open_grid(write);
    else
        closed_grid(write);
    f.flush();
}

void savebeam(const field& e, const std::string& name)
{
    OutFile f(name, OutFile::create);
    open_header(f);
    open_grid([&](std::size_t k) { single_record(f, e[k]); });
    f.flush();
}

void savebeam2(const field& e, const std::string& name)
{
    OutFile f(name, OutFile::create);
    open_header(f);
    open_grid([&](std::size_t k) {
        Rec r;
        r << e[k].real() << e[k].imag();
        f.line(r.str());
    });
    f.flush();
}

void savebeampow(const field& e, const std::string& name)
{
    OutFile f(name, OutFile::create);
    open_grid([&](std::size_t k) {
        const double i = e[k].real() * e[k].real() + e[k].imag() * e[k].imag();
        single_record(f, std::log(i));
    });
    f.flush();
}

void outchreal(const rgrid& a, const std::string& name)
{
    OutFile f(name, OutFile::create);
    closed_header(f);
    closed_grid([&](std::size_t k) { single_record(f, a[k]); });
    f.flush();
}

void outchcomp(const field& e, const std::string& name)
{
    OutFile f(name, OutFile::create);
    closed_header(f);
    closed_grid([&](std::size_t k) {
        single_record(f, e[k].real() * e[k].real() + e[k].imag() * e[k].imag());
    });
    f.flush();
}

}  // namespace interpol
