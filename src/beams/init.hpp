// Run parameters of one run (namespace init): the values of the run parameter
// file, the three file names of "paramfiles.in", the grid steps, the input beam
// and the few values the driver sets; plus the results-directory and map-file
// naming rules. All texts are fixed-length and blank-padded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "beams/field.hpp"
#include "files/textio.hpp"
#include "files/validate.hpp"

namespace init {

// Largest grid count along one axis that the run parameters accept, and the
// largest mode order m + n of a Hermite-Gauss or Laguerre-Gauss input beam
// (its normalisation factorials stay finite).
inline constexpr int max_count = 65536;
inline constexpr int max_order = 150;

// Speed of light in vacuum (m/s): turns path lengths into the phases of
// frequency-shifted fields.
inline constexpr double clight = 299792458.0;

// --- values of the run parameter file -------------------------------------
inline double fenx = 0, feny = 0;          // window size (m)
inline int ndimx = 0, ndimy = 0;           // samples in x and y
inline double eps_cav = 0, eps_rec = 0;    // convergence thresholds
inline std::string base(2, ' ');           // "HG", "LG" or "FM"
inline std::string lgtype(3, ' ');         // "cos", "sin" or "R&I"
inline double w0 = 0, rflat = 0, posit = 0;
inline double p0 = 0, pbl = 0, pbl2 = 0, pbl3 = 0;
inline int m = 0, n = 0;                   // mode indices of the input beam
inline std::string filene0_fm(80, ' ');    // beam file of an "FM" input beam, or "nomap"
inline double tete0 = 0, phie0 = 0, txe0 = 0, tye0 = 0;
inline double lambda = 0;
inline double fm = 0, fm2 = 0, fm3 = 0;    // video sideband frequencies (Hz)
inline double nug = 0;                     // gravitational-wave frequency (Hz)
inline double brasn = 0, brasw = 0, pr1pr2 = 0, pr2pr3 = 0, pr3bs = 0;
inline double bsni = 0, bswi = 0, sr1sr2 = 0, sr2sr3 = 0, sr3bs = 0;
inline double distomc = 0, womc = 0, tetomc = 0, phiomc = 0, txomc = 0, tyomc = 0;
inline std::string autoalig(1, ' ');       // "Y": automatic alignment of loaded maps
inline std::string simu(80, ' ');          // kind of simulation

// --- further run state ----------------------------------------------------
inline std::string kindfft(80, ' ');       // always "fft2d" after readparam
inline std::string filene0(80, ' ');       // run parameter file (paramfiles.in, record 1)
inline std::string filenmir(80, ' ');      // mirror file (record 2)
inline std::string filenout(80, ' ');      // results file name inside the results directory (record 3)
inline double dx = 0, dy = 0;              // grid steps, set by the driver once
inline double outfenx = 0, outfeny = 0;    // window written by the closed-grid dumps
inline field e0;                           // the input beam
inline int sz = 0;                         // trimmed length of TMPDIR at the last naming
inline double limc = 0, prbs = 0, srbs = 0; // never set by any record: 0 for the whole run

// The files that an input names (the run parameter file its beam file, the
// mirror file its maps), found before the run reads it, for the check of
// the standard streams: every existing file (no directory) that the first
// word of a line of the regular file `path` names (textio::first_words),
// whatever record that line is and whatever fault it has, as the run opens
// a map or beam file: in the map directory ("./CARTES/beam.dat"); a word
// that begins with "/", which the run refuses there, also as the path it
// looks like. Each file once, in the order of the lines. A name too many
// (a title word that happens to name a file there) only keeps the streams
// out of that file. A word that reads as a number is looked for as any
// other (a map may be named "001"). Only the first textio::look_ahead_records
// records and textio::look_ahead_bytes bytes are read (files/lookahead.hpp):
// a map or another large file given in place of a run parameter or mirror
// file costs that reading and at most four look-ups a record (two words, the
// one a read takes and the one meant, each in the map directory and, when it
// begins with "/", as it stands). Nothing when `path` is no regular file.
// A stop ends it between two look-ups or blocks as stopsignal::check_in_look
// says (Stopped).
std::vector<std::string> files_named_in(const std::string& path);

// Reads the run parameter file `filene0` and creates the results file anew
// with the 58-line parameter summary. `before_summary`, when given, runs once
// the last record (the kind of simulation) is read, with the reader still at
// that record, and before anything is written: the checks a run makes before
// its first output.
void readparam(const std::function<void(const textio::RecordReader&)>& before_summary = {});

// The real lengths of the detector's ten paths by kernel slot 1..10 (entry 0
// unused): the run parameter that holds each, and its record name. Path k is
// the path that carrier kernel k propagates over (the X and Y arms, PR3 to
// the beam splitter, the beam splitter to ITMx and to ITMy, the two folds of
// the power-recycling cavity, the two folds of the signal-recycling cavity,
// SR3 to the beam splitter).
struct PathLength {
    const char* record;
    const double* value;
};
extern const PathLength path_lengths[11];

// Largest magnitude of the signal frequency nug (Hz) whose audio-sideband
// kernels a double resolves over the present path lengths (a power of ten;
// +Inf when the paths are too short to set one). The run parameter read
// refuses a larger one; a variation of nug keeps to it.
double max_signal_frequency();

// Sets dx, dy, outfenx, outfeny from the window and the sample counts, as the
// driver does right after the first readparam.
void setgrid();

// Squared spatial frequency of the transform bin with signed indices (ci, cj)
// on the window fenx x feny, as the propagation kernels take it (1/m^2):
//   f^2 = (ci/fenx)^2 + (cj/feny)^2,
// and lambda^2 f^2, the quantity under the kernels' root. On a square window
// both are formed as h/A with h = ci^2 + cj^2 and A = fenx feny, the
// rounding the kernels of a square window have always had; on any other
// window axis by axis. An axis of one sample (its index always 0) adds
// nothing, whatever its window.
struct SpatialFrequency {
    double fx, fy;  // the window (m)
    bool square() const { return fx == fy; }
    double f2(int ci, int cj) const
    {
        if (square()) return index2(ci, cj) / (fx * fy);
        const double u = ci / fx, v = cj / fy;
        return u * u + v * v;
    }
    double lambda2_f2(double lambda, int ci, int cj) const
    {
        if (square()) return lambda * lambda * index2(ci, cj) / (fx * fy);
        return lambda * lambda * f2(ci, cj);
    }
    // ci^2 + cj^2 in double: exact for any grid count, where the integer sum
    // would overflow beyond 46340 samples on an axis.
    static double index2(int ci, int cj)
    {
        return static_cast<double>(ci) * ci + static_cast<double>(cj) * cj;
    }
};
// The present window.
inline SpatialFrequency spatial_frequency() { return {fenx, feny}; }

// Results directory (TMPDIR without one trailing "/", or "RESULTS"), 128 characters.
std::string get_tmp_dir();
// Start-up check of the results directory, before anything is read or
// written. The run ends (status 2) when the directory cannot take the outputs:
// it does not exist (the run does not create it), is no directory, is not
// writable by this user, or, named by TMPDIR, does not fit the 128 characters
// of its name (every output would go to the directory its first 128
// characters name). The message says where the name comes from (TMPDIR, or
// RESULTS when TMPDIR is unset or blank). When TMPDIR names it, one line on
// standard output says where the results go: on a batch cluster TMPDIR is
// often a folder of the job that is wiped when the job ends. The directory is
// then locked for the rest of the process: another run holding it ends this
// one (status 2, naming the directory); one that cannot be locked (the file
// system takes no lock on it) is said in a warning line and the run goes on.
void check_results_dir();
// Trimmed results directory + "/" + trimmed name, padded to name.size() + 129.
std::string get_tmp_filename(const std::string& name);
// "./CARTES/" + trimmed name, cut or padded to 80 characters.
std::string get_map_filename(const std::string& name);
// How a name read from a record is used when it places a file in the results
// directory (an output of `len` characters), or in the map directory (a map
// or beam file: 80 characters with the directory "./CARTES/" before it).
validate::NameUse output_name(const std::string& what, std::size_t len);
validate::NameUse map_name(const std::string& what);

// The results file path, trimmed (what every writer of the results file opens).
std::string results_path();

// The one appender of the results file, for every writer after the run
// parameter read that creates it: the file must exist (a missing one ends the
// run, status 2). A writer flushes its block before it returns.
struct Results : textio::OutFile {
    Results() : textio::OutFile(results_path(), textio::OutFile::append_existing) {}
};

// A model's report in the results file, one block or more. Every model
// appends its report through these, so that the output core knows what the
// results file holds of it (textio::note_report_block): a stop report names
// the results file as without the report until the block that ends it, and
// says which blocks it holds of a report written in blocks. `block` names a
// block as the model names the frequency component whose figures it holds
// (empty for a report in one block); `ends`: the report is whole with it
// (before the field files the model writes after it).
//
// Appends the block's rows and notes the block.
void write_report(const std::vector<textio::Row>& rows, const std::string& block = {}, bool ends = true);
// Appends the block's last lines (the model's own text) and notes the block.
void write_report_lines(const std::vector<std::string>& lines, const std::string& block = {}, bool ends = true);
// Notes the block that the model has just appended piece by piece (its own
// lines among those of the beam analyses).
void report_block_written(const std::string& block = {}, bool ends = true);

}  // namespace init
