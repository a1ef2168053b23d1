#include "beams/init.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "files/dirlock.hpp"
#include "files/lookahead.hpp"
#include "files/outputs.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"
#include "files/validate.hpp"

namespace init {

using textio::trim;

namespace {

// The results directory, locked for the whole run (textio::lock_directory):
// a second run given the same directory, under any of its names, is refused
// here, before it reads or writes anything. The descriptor is never closed:
// the lock ends with the process. The variation's points are runs of this
// process and write under the same lock.
void hold_results_dir(const std::string& dir, const std::string& origin)
{
    static int held = -1;
    if (held >= 0) return;
    const textio::DirLock l = textio::lock_directory(dir);
    if (l.state == textio::DirLock::held) {
        held = l.fd;
        return;
    }
    if (l.state == textio::DirLock::taken)
        throw textio::RunError(2, "sulvo: " + origin +
                                      ": another run holds it; two runs would mix their results, history and field "
                                      "files there (wait for that run to end, or give this run a results directory "
                                      "of its own)");
    textio::say((textio::Rec() << "warning: " + origin + ": it cannot be locked (" + textio::why_not_locked(l.err) +
                                      "); nothing keeps a second run from writing into it at the same time")
                    .str());
}

}  // namespace

std::string get_tmp_dir()
{
    const char* env = std::getenv("TMPDIR");
    std::string dir = textio::fixed(env ? env : "", 128);
    sz = static_cast<int>(trim(dir).size());
    if (sz == 0) return textio::fixed("RESULTS", 128);
    if (dir[sz - 1] == '/') dir[sz - 1] = ' ';
    return textio::fixed(trim(dir), 128);
}

void check_results_dir()
{
    const char* env = std::getenv("TMPDIR");
    const std::string value(trim(env ? env : ""));
    // One trailing "/" is dropped from the name, so it need not fit.
    const std::size_t len = value.size() > 1 && value.back() == '/' ? value.size() - 1 : value.size();
    if (len > 128)
        throw textio::RunError(2, "sulvo: results directory \"" + streams::one_line(value) + "\" (TMPDIR) is " +
                                      textio::byte_length(std::string_view(value).substr(0, len)) +
                                      ": the results directory name holds at most 128 bytes");
    const bool named = !value.empty();
    const std::string trimmed(trim(get_tmp_dir()));
    const std::string dir = trimmed.empty() ? "/" : trimmed;  // TMPDIR "/": the root directory
    // The folder's name as one line of the messages (TMPDIR may hold a line end).
    const std::string shown = streams::one_line(dir);
    const std::string origin = named ? "results directory \"" + shown + "\", named by the environment variable TMPDIR"
                                     : "results directory \"" + shown + "\" (TMPDIR is unset or blank)";
    auto refuse = [&](const std::string& what) {
        throw textio::RunError(2, "sulvo: " + origin + ": " + what +
                                      (named ? " (unset or blank, TMPDIR leaves the outputs in RESULTS in the"
                                               " working directory)"
                                             : ""));
    };
    struct stat st = {};
    if (::stat(dir.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) refuse("it does not exist; the run writes every output there and does not create it");
        if (err == ENOTDIR) refuse("a part of its path is no directory");
        refuse("it cannot be reached (" + textio::why_failed(err) + ")");
    }
    if (!S_ISDIR(st.st_mode)) refuse("it is no directory");
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        refuse("this user may not write into it (" + textio::why_failed(errno) + ")");
    hold_results_dir(dir, origin);
    if (named) textio::say((textio::Rec() << "Results directory (TMPDIR): \"" + dir + "\"").str());
}

std::string get_tmp_filename(const std::string& name)
{
    std::string path = std::string(trim(get_tmp_dir())) + "/" + std::string(trim(name));
    return textio::fixed(path, name.size() + 129);
}

std::string get_map_filename(const std::string& name)
{
    return textio::fixed("./CARTES/" + std::string(trim(name)), 80);
}

validate::NameUse output_name(const std::string& what, std::size_t len)
{
    const std::string dir(trim(get_tmp_dir()));
    return {what, len, len, dir,
            sz > 0 ? "the results directory \"" + dir + "\" (TMPDIR)" : "the results directory \"" + dir + "\"",
            true};
}

validate::NameUse map_name(const std::string& what)
{
    // get_map_filename keeps the joined name at 80 characters.
    const std::string dir = "./CARTES";
    return {what, 80, 80 - (dir.size() + 1), dir, "the map directory \"" + dir + "/\""};
}

std::string results_path() { return std::string(trim(get_tmp_filename(filenout))); }

// The block and its note go together into the words of a second stop: the
// stop signals wait from the block's first line to its note (a regular file
// only: a write to a device may block, and a stop must cut it short).
void write_report(const std::vector<textio::Row>& rows, const std::string& block, bool ends)
{
    std::optional<stopsignal::Held> held;
    {
        Results out;
        if (out.regular()) held.emplace();
        textio::write_rows(out, rows);
    }
    report_block_written(block, ends);
}

void write_report_lines(const std::vector<std::string>& lines, const std::string& block, bool ends)
{
    std::optional<stopsignal::Held> held;
    {
        Results out;
        if (out.regular()) held.emplace();
        for (const std::string& l : lines) out.line(l);
        out.flush();
    }
    report_block_written(block, ends);
}

void report_block_written(const std::string& block, bool ends)
{
    textio::note_report_block(results_path(), block, ends);
}

const PathLength path_lengths[11] = {
    {"", nullptr},          {"brasn", &brasn},   {"brasw", &brasw},   {"pr3bs", &pr3bs},
    {"bsni", &bsni},        {"bswi", &bswi},     {"pr1pr2", &pr1pr2}, {"pr2pr3", &pr2pr3},
    {"sr1sr2", &sr1sr2},    {"sr2sr3", &sr2sr3}, {"sr3bs", &sr3bs},
};

namespace {

const PathLength& longest_path()
{
    const PathLength* d = &path_lengths[1];
    for (int k = 2; k <= 10; ++k)
        if (*path_lengths[k].value > *d->value) d = &path_lengths[k];
    return *d;
}

// The audio-sideband kernels turn the carrier kernel of a path of length L by
// the phase x = 2 pi nug L / c (and by half of it). x is formed in double
// precision, every step rounded by up to x 2^-53: below 2^30 rad the phase
// stays known to about 1e-7 rad, finer than the 1e-6 rad arm offset that sets
// the detector's operating point at the dark port. Beyond, the sidebands'
// tuning in the arms is lost in rounding; far beyond (nug = 1e300) the
// conversion factor sinc(x), about 1/x, takes the sideband power below the
// smallest double, and the phase overflows. With arms of km the limit lies
// above 1e12 Hz, far beyond the audio band and any radio-frequency sideband.
constexpr double max_sideband_phase = 1073741824.0;  // 2^30 rad

// Signal frequencies up to here (the audio band and any radio-frequency
// sideband) are taken as meant: when such a frequency and the paths do not go
// together, the path is the record at fault (an arm of 1e308 m), not the
// frequency, which a run without audio sidebands does not even use.
constexpr double plausible_signal_frequency = 1e9;  // Hz

// The wavelengths of lasers, from the ultraviolet lines of excimer and
// frequency-multiplied lasers (about 0.1 um) to the far-infrared gas lasers
// (about 100 um). A wavelength outside this band is most likely written
// in another unit than metres (1.064 meant as 1.064 um): a refusal that it
// causes says in which unit lambda is read. Such a value is not refused for
// itself: with a grid as coarse as its wavelength it is a valid scalar
// diffraction problem, which someone may mean.
constexpr double shortest_laser_wavelength = 1e-7;  // m
constexpr double longest_laser_wavelength = 1e-4;   // m

// The words that a refusal caused by lambda adds when lambda lies outside
// the wavelengths of lasers: its unit, and a wavelength written in it.
std::string wavelength_unit_words()
{
    if (lambda >= shortest_laser_wavelength && lambda <= longest_laser_wavelength) return "";
    return "; lambda is given in metres (1.064e-6 for the 1064 nm line of a Nd:YAG laser), and " +
           textio::free_real(lambda) + " m lies outside the optical band, about 1e-7 m (ultraviolet) to"
           " 1e-4 m (far infrared)";
}

// The longest path (m) over which the audio sidebands of frequency `nug`
// keep their phase resolved, rounded down to two digits.
double max_path_length(double nug)
{
    const double l = max_sideband_phase * clight / (2.0 * std::numbers::pi * std::fabs(nug));
    const double p = std::pow(10.0, std::floor(std::log10(l)) - 1.0);
    return std::floor(l / p) * p;
}

// The kernels of every path take the root of 1 - lambda^2 f^2 over the
// spatial frequencies f^2 = (ci/fenx)^2 + (cj/feny)^2 of the grid
// (SpatialFrequency), up to (ndimx/2, ndimy/2): steps too fine for the
// wavelength turn it negative (evanescent waves, which a kernel of unit
// modulus cannot carry). Each axis counts with its own step, (lambda/(2 step))^2
// at the corner: equal steps must be at least about lambda/sqrt(2), and a step
// of one axis alone at least lambda/2. The test is the kernel's own
// expression at that corner, which decides every sample (it grows with ci^2
// and cj^2); it is NaN or infinite when lambda^2 overflows, or, on a square
// window, when the product fenx feny underflows. The words come from the
// terms formed axis by axis, stepwise and in logarithms, which neither
// underflow nor overflow. A check of several records of `file`: the message
// names the wavelength's and those of the axis at fault (its window and count),
// and, for a wavelength outside those of lasers, the unit lambda is read in.
void check_kernel_grid(const std::string& file)
{
    auto record = [&file](const char* name) { return textio::named_record(file, name); };
    const int ci = ndimx / 2, cj = ndimy / 2;
    const SpatialFrequency freq = spatial_frequency();
    const double q = freq.lambda2_f2(lambda, ci, cj);
    if (q <= 1.0) return;
    // The record at fault: the axis of the finer step (an axis of one sample
    // has no spatial frequency), or of the smaller window on a single sample.
    const double sx = ci > 0 ? fenx / ndimx : cj > 0 ? HUGE_VAL : fenx;
    const double sy = cj > 0 ? feny / ndimy : ci > 0 ? HUGE_VAL : feny;
    const bool x = sx <= sy;
    const std::vector<textio::NamedRecord> records = {record(x ? "fenx" : "feny"), record(x ? "ndimx" : "ndimy"),
                                                      record("lambda")};
    const std::string axis = x ? "fenx= " + textio::free_real(fenx) + " m over ndimx= " + textio::free_int(ndimx)
                               : "feny= " + textio::free_real(feny) + " m over ndimy= " + textio::free_int(ndimy);
    const std::string lam = "lambda= " + textio::free_real(lambda) + " m";
    // The values given are echoed as written; a figure computed from them is
    // written to the digits a report gives, since its last places are the
    // rounding of the arithmetic (57963.315200000005 for 57963.3152).
    auto figure = [](double v) { return textio::free_real_rounded(v, textio::figure_digits); };
    // lambda^2 (c/fen)^2 of one axis: its value formed stepwise and its
    // decimal logarithm (0 and -Inf for an axis of one sample).
    struct Term {
        double value, lg;
    };
    auto term = [](int c, double fen) {
        if (c == 0) return Term{0.0, -HUGE_VAL};
        const double r = lambda / fen * c;
        return Term{r * r, 2.0 * (std::log10(lambda) + std::log10(static_cast<double>(c)) - std::log10(fen))};
    };
    const Term tx = term(ci, fenx), ty = term(cj, feny);
    const double hi = std::max(tx.lg, ty.lg), lo = std::min(tx.lg, ty.lg);
    const double lg = hi + std::log10(1.0 + std::pow(10.0, lo - hi));
    const double area = fenx * feny;
    const bool formed = std::isfinite(lambda * lambda) && (!freq.square() || std::isnormal(area));
    if ((ci > 0 || cj > 0) && (formed || lg > 0.0)) {
        const double stepwise = tx.value + ty.value;
        const std::string value = std::isfinite(stepwise)
                                      ? figure(stepwise)
                                      : "about 10^" + textio::free_int(static_cast<long long>(std::floor(lg)));
        textio::input_error(file, records,
                            axis + " samples: grid step too fine for the wavelength " + lam +
                                ": the propagation kernel needs lambda**2*(ci**2/fenx**2+cj**2/feny**2) <= 1 up to"
                                " ci= " + textio::free_int(ci) + ", cj= " + textio::free_int(cj) + ", where it is " +
                                value + " (a grid step of at least about lambda/sqrt(2) on each axis)" +
                                wavelength_unit_words());
    }
    if (freq.square() && !std::isnormal(area))
        textio::input_error(file, {record("fenx"), record("feny")},
                            "fenx= " + textio::free_real(fenx) + " m and feny= " + textio::free_real(feny) +
                                " m: the window area fenx*feny underflows to " + figure(area) +
                                " (below the smallest normal double), and the propagation kernel divides by it");
    textio::input_error(file, record("lambda").record,
                        lam + ": lambda**2 overflows to " + figure(lambda * lambda) +
                            ", and the propagation kernel multiplies by it" + wavelength_unit_words());
}

}  // namespace

double max_signal_frequency()
{
    const double lim = max_sideband_phase * clight / (2.0 * std::numbers::pi * *longest_path().value);
    if (!(lim < DBL_MAX)) return HUGE_VAL;
    // Rounded down to a power of ten, the limit reads as a round number.
    double p = 1.0;
    while (p * 10.0 <= lim) p *= 10.0;
    while (p > lim) p /= 10.0;
    return p;
}

void setgrid()
{
    dx = ndimx == 1 ? 1.0 : fenx / ndimx;
    dy = ndimy == 1 ? 1.0 : feny / ndimy;
    outfenx = fenx;
    outfeny = feny;
}

namespace {

// Summary line forms: label followed by the value (and the unit).
std::string f5(const char* label, double v, const char* unit) { return label + textio::F(v, 12, 5) + unit; }
std::string f3(const char* label, double v, const char* unit) { return label + textio::F(v, 12, 3) + unit; }
std::string e5(const char* label, double v, const char* unit = "") { return label + textio::ES(v, 12, 5) + unit; }
std::string i0(const char* label, int v) { return label + textio::I(v); }
std::string a0(const char* label, const std::string& s) { return label + s; }
std::string t(const char* text) { return std::string(" ") + text; }

}  // namespace

std::vector<std::string> files_named_in(const std::string& path)
{
    std::vector<std::string> files;
    std::set<std::string> seen;
    const std::string dir = map_name("").dir + "/";
    std::string last;
    auto note = [&](const std::string& file) {
        // A look-up may be slow (a name through thousands of folders): a
        // stop is looked for before each.
        stopsignal::check_in_look(stopsignal::stream_check);
        struct stat st = {};
        if (::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && seen.insert(file).second) files.push_back(file);
    };
    textio::first_words(
        path,
        [&](std::string_view word) {
            // A column of one word (a title repeated) is looked up once. A
            // word that reads as a number is looked up too: a map may be
            // named "001".
            if (word == last) return;
            last.assign(word);
            note(dir + last);
            if (last[0] == '/') note(last);
        },
        textio::look_ahead_records, textio::look_ahead_bytes);
    return files;
}

void readparam(const std::function<void(const textio::RecordReader&)>& before_summary)
{
    {
        textio::RecordReader r(std::string(trim(filene0)));
        // A file read in the role of another (the file list's names swapped)
        // is seen so: the refusals of its records that do not stand where
        // they are due say which role it is read in.
        r.read_as(textio::run_parameter_file_role);
        // No further than the check of the standard streams looked.
        r.within_look();
        // Every record is named as the records reference names it: the
        // messages about it say which value it should hold, and the checks
        // made after the file is read find its record by that name.
        r.keep_names();
        // Each value is checked against the domain its use requires right
        // after its record is read, so that the message names that record.
        auto read = [&r](double& v, const char* name, const validate::Domain& d) { validate::read(r, v, name, d); };
        auto record = [&r](const char* name) { return textio::named_record(r.name(), name); };
        const validate::Domain pos = validate::positive(), fin = validate::finite();
        const validate::Domain nonneg = validate::nonnegative();
        // Grid counts: powers of two (the FFT's radix-2 passes) and no more
        // than max_count along an axis.
        auto count = [&r](int& v, const char* name) {
            r.read(v, name);
            if (v < 1 || v > max_count || (v & (v - 1)) != 0)
                validate::refuse(r, name, textio::free_int(v),
                                 "a power of two from 1 to " + textio::free_int(max_count));
        };
        r.skip(1);
        read(fenx, "fenx", pos);
        read(feny, "feny", pos);
        count(ndimx, "ndimx"); count(ndimy, "ndimy");
        // A convergence threshold is a relative change: 1 or more is met by
        // the first pass, whatever the field (0: never converge).
        const validate::Domain threshold{0.0, 1.0, false, true, false};
        read(eps_cav, "eps_cav", nonneg); validate::require(r, "eps_cav", eps_cav, threshold);
        read(eps_rec, "eps_rec", nonneg); validate::require(r, "eps_rec", eps_rec, threshold);
        r.skip(2);
        r.read_keyword(base, 2, "base");
        // Every beam is built in one of three bases: a record naming another
        // one is a bad record, which ends the run before any output.
        if (!textio::same(base, "HG") && !textio::same(base, "LG") && !textio::same(base, "FM"))
            r.refuse("error in the TEM basis: base= \"" + std::string(trim(base)) +
                     "\" is none of \"HG\", \"LG\", \"FM\"" + r.shift_cause());
        // A Laguerre-Gauss beam takes its azimuthal form from this record: in
        // that basis another form is a bad record too. Another basis reads
        // nothing from it, and a longer text there warns of nothing.
        if (textio::same(base, "LG")) r.read_keyword(lgtype, 3, "lgtype");
        else r.read(lgtype, 3, "lgtype");
        if (textio::same(base, "LG") && !textio::same(lgtype, "cos") && !textio::same(lgtype, "sin") &&
            !textio::same(lgtype, "R&I"))
            r.refuse("error in the type of the LG mode: lgtype= \"" + std::string(trim(lgtype)) +
                     "\" is none of \"cos\", \"sin\", \"R&I\"" + r.shift_cause());
        read(w0, "w0", pos);
        // The flat-top radius matters to the flat-top beam only.
        read(rflat, "rflat", textio::same(base, "FM") ? pos : fin);
        read(posit, "posit", fin); read(p0, "p0", pos);
        read(pbl, "pbl", nonneg); read(pbl2, "pbl2", nonneg); read(pbl3, "pbl3", nonneg);
        // Mode indices: the normalisation 2^m m! 2^n n! (Hermite-Gauss) and
        // (p + l)! (Laguerre-Gauss) stay finite for a mode order m + n up to
        // max_order. The flat-top beam has no indices.
        const bool indexed = textio::same(base, "HG") || textio::same(base, "LG");
        r.read(m, "m");
        if (indexed) validate::require_int(r, "m", m, 0, max_order);
        r.read(n, "n");
        // Beyond 0, the order m + n is a check of both records.
        if (indexed && !(n >= 0 && n <= max_order - m))
            validate::refuse(r, n < 0 ? std::vector{record("n")} : std::vector{record("m"), record("n")}, "n",
                             textio::free_int(n),
                             "an integer from 0 to " + textio::free_int(max_order - m) +
                                 ": the mode order m + n is at most " + textio::free_int(max_order));
        // The beam file of a flat-top beam lies in the map directory; the
        // name is read whole, so a name that would be cut is refused. With
        // another basis the record is not used.
        if (textio::same(base, "FM")) validate::read_name(r, filene0_fm, "filene0_fm", map_name("the beam file"));
        else r.read(filene0_fm, 80, "filene0_fm");
        read(tete0, "tete0", fin); read(phie0, "phie0", fin);
        read(txe0, "txe0", fin); read(tye0, "tye0", fin);
        read(lambda, "lambda", pos);
        check_kernel_grid(r.name());
        r.skip(2);
        read(fm, "fm", fin); read(fm2, "fm2", fin); read(fm3, "fm3", fin);
        r.skip(2);
        read(nug, "nug", fin);
        r.skip(2);
        // The paths, each at its record: brasn, brasw; the fold lengths of
        // the recycling cavities divide the beam-size ratios of their
        // telescopes: they must be positive.
        read(brasn, "brasn", pos); read(brasw, "brasw", pos);
        read(pr1pr2, "pr1pr2", pos); read(pr2pr3, "pr2pr3", pos); read(pr3bs, "pr3bs", nonneg);
        read(bsni, "bsni", nonneg); read(bswi, "bswi", nonneg);
        read(sr1sr2, "sr1sr2", pos); read(sr2sr3, "sr2sr3", pos); read(sr3bs, "sr3bs", nonneg);
        // The signal frequency against the paths its kernels turn over: a
        // check of two records, the frequency's and the longest path's.
        if (const double lim = max_signal_frequency(); !(std::fabs(nug) <= lim)) {
            const PathLength& d = longest_path();
            const std::vector<textio::NamedRecord> both = {record("nug"), record(d.record)};
            if (std::fabs(nug) <= plausible_signal_frequency)
                textio::input_error(r.name(), both,
                                    std::string(d.record) + "= " + textio::free_real(*d.value) +
                                        " is outside its allowed range (a finite real > 0 up to " +
                                        textio::free_real(max_path_length(nug)) + " m at the signal frequency nug= " +
                                        textio::free_real(nug) + " Hz: the audio sidebands turn by 2 pi nug L / c over a path of length L, a "
                                        "phase that a double resolves to 1e-7 rad only below 2^30 rad)");
            textio::input_error(r.name(), both,
                                "nug= " + textio::free_real(nug) + " is outside its allowed range (from " +
                                    textio::free_real(-lim) + " to " + textio::free_real(lim) +
                                    " Hz: the audio sidebands turn by 2 pi nug L / c over a path of length L, here"
                                    " up to " + d.record + "= " + textio::free_real(*d.value) +
                                    " m, a phase that a double resolves to 1e-7 rad only below 2^30 rad)");
        }
        r.skip(2);
        read(distomc, "distomc", nonneg); read(womc, "womc", pos);
        read(tetomc, "tetomc", fin); read(phiomc, "phiomc", fin);
        read(txomc, "txomc", fin); read(tyomc, "tyomc", fin);
        r.skip(2);
        // Only "Y" aligns the maps: a record that begins otherwise ("yes")
        // runs without alignment, which its warning says.
        r.read_keyword(autoalig, 1, "autoalig", [](std::string_view keyword) {
            return keyword == "Y" ? std::string("automatic alignment of the mirror maps is on")
                                  : std::string("automatic alignment of the mirror maps is off (it takes \"Y\")");
        });
        r.skip(8, textio::RecordReader::spares);
        r.read_keyword(simu, 80, "simu");
        if (before_summary) before_summary(r);
    }
    kindfft = textio::fixed("fft2d", 80);
    if (textio::same(base, "FM") && !textio::same(filene0_fm, "nomap")) filene0_fm = get_map_filename(filene0_fm);

    textio::OutFile out(results_path(), textio::OutFile::create);
    out.line(t("*************** Simulation parameters ***************"));
    out.line(f5("window x size  fenx=", fenx, "m"));
    out.line(f5("window y size  feny=", feny, "m"));
    out.line(i0("number of x points=Nx,  ndimx=", ndimx));
    out.line(i0("number of y points=Ny,  ndimy=", ndimy));
    out.line(e5("Cavity convergence error  eps_cav=", eps_cav));
    out.line(e5("Recycling convergence error  eps_rec=", eps_rec));
    out.line(t(" "));
    out.line(t("*************** Initial beam parameters ***************"));
    out.line(a0("TEM basis=", base));
    out.line(a0("Laguerre-Gauss type=", lgtype));
    out.line(f5("width  w0=", w0, "m"));
    out.line(f5("radius of the flat mode=", rflat, "m"));
    out.line(f5("beam position (waist=0)  posit=", posit, "m"));
    out.line(f5("initial carrier power  p0=", p0, "W"));
    out.line(f5("initial sidebands 1 power  pbl1=", pbl, "W"));
    out.line(f5("initial sidebands 2 power  pbl2=", pbl2, "W"));
    out.line(i0("TEM(m,n)  m=", m));
    out.line(i0("TEM(m,n)  n=", n));
    out.line(a0("name of the file for flat mode=", filene0_fm));
    out.line(e5("beam tilt  tete0=", tete0, "rad"));
    out.line(e5("tilt rotation  phie0=", phie0, "rad"));
    out.line(f5("horizontal translation  txe0=", txe0, "m"));
    out.line(f5("vertical translation  tye0=", tye0, "m"));
    out.line(e5("wavelength  lambda=", lambda, "m"));
    out.line(t(" "));
    out.line(t("*************** Modulation frequency (Video SideBands) ***************"));
    out.line(f3("fm1=", fm, "Hz"));
    out.line(f3("fm2=", fm2, "Hz"));
    out.line(t(" "));
    out.line(t("*************** Gravitational Wave frequency (Audio SideBands) ***************"));
    out.line(f5("GW frequency=", nug, "Hz"));
    out.line(t(" "));
    out.line(t("***** Interferometer lengths *****"));
    out.line(f5("X arm cavity length  Xarm=", brasn, "m"));
    out.line(f5("Y arm cavity length  Yarm=", brasw, "m"));
    out.line(f5("length PR1-PR2  PR1PR2=", pr1pr2, "m"));
    out.line(f5("length PR2-PR3  PR2PR3=", pr2pr3, "m"));
    out.line(f5("length PR3-BS  PR3BS=", pr3bs, "m"));
    out.line(f5("length BS-ITMx  BSITMx=", bsni, "m"));
    out.line(f5("length BS-ITMy  BSITMy=", bswi, "m"));
    out.line(f5("length SR1-SR2  SR1SR2=", sr1sr2, "m"));
    out.line(f5("length SR2-SR3  SR2SR3=", sr2sr3, "m"));
    out.line(f5("length SR3-BS  SR3BS=", sr3bs, "m"));
    out.line(t(" "));
    out.line(t("***** Output Mode Cleaner *****"));
    out.line(f5("BS-OMC length  distOMC=", distomc, "m"));
    out.line(f5("Width of the TEM00  wOMC=", womc, "m"));
    out.line(e5("OMC tilt  tetOMC=", tetomc, "rad"));
    out.line(e5("OMC tilt rotation  phiOMC=", phiomc, "rad"));
    out.line(f5("horizontal translation  txOMC=", txomc, "m"));
    out.line(f5("vertical translation  tyOMC=", tyomc, "m"));
    out.line(t(" "));
    out.line(t("*************** Automatic alignment ***************"));
    out.line(a0("autoalig=", autoalig));
    out.line(t(" "));
    out.line(t("*************** Simulation ***************"));
    out.line(a0("kind of simulation=", simu));
    out.flush();
}

}  // namespace init
