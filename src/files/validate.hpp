// Domains of the values read from the input files and the terminal. A value
// outside the domain its use requires (a count that is not positive, a length
// that is divided by or square-rooted while not positive, a power fraction
// outside [0, 1], a real that is not finite) ends the run before any
// computation: one message naming the file, the record, the value and its
// allowed range, status 2 (textio::input_error).
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "files/textio.hpp"

namespace validate {

// A closed or open interval of the reals; every bound is finite or infinite,
// and the value itself must always be finite.
struct Domain {
    double lo = -HUGE_VAL, hi = HUGE_VAL;
    bool lo_open = false, hi_open = false;
    bool nonzero = false;  // 0 excluded (a curvature radius that divides)

    bool admits(double v) const;
    // The allowed range in words, e.g. "a finite real > 0", "from 0 to 1".
    std::string text() const;
};

// Any finite real.
Domain finite();
// A finite real > 0.
Domain positive();
// A finite real >= 0.
Domain nonnegative();
// A power fraction: from 0 to `hi` (1 by default).
Domain fraction(double hi = 1.0);
// A finite real other than 0.
Domain nonzero();
// A finite real >= lo.
Domain at_least(double lo);

// "name= value is outside its allowed range (range)".
std::string refusal(const std::string& name, double v, const Domain& d);

// The checks below that take a reader name the record it read last, by the
// name its read gave it; `name` is the value's name in the message ("t11= 2
// is outside ..."), which a record of the mirror file gives with its mirror
// ("ITMx t11"). A check of several records names each of them. A refusal of
// one record of a file adds that a record may be missing above it (a missing
// line shifts every value after it by one record).

// Ends the run (input_error, status 2) when v lies outside d, at the last
// record the reader read.
void require(const textio::RecordReader& r, const std::string& name, double v, const Domain& d);

// Ends the run (status 2): "name= value is outside its allowed range (range)".
[[noreturn]] void refuse(const textio::RecordReader& r, const std::string& name, const std::string& value,
                         const std::string& range);
// The same for a range that other records set, naming them with the record
// refused.
[[noreturn]] void refuse(const textio::RecordReader& r, const std::vector<textio::NamedRecord>& records,
                         const std::string& name, const std::string& value, const std::string& range);

// An integer from lo to hi; `range` words the allowed range when the bounds
// alone do not say it (empty: "an integer from lo to hi").
void require_int(const textio::RecordReader& r, const std::string& name, long long v, long long lo,
                 long long hi, const std::string& range = "");

// A sum of power fractions (transmission, or reflection, plus losses of one
// mirror) at most 1: `terms` words the sum, e.g. "t12 + p12", `records` are the
// records of its terms, each named in the refusal, and `power` the fraction
// the losses are added to, e.g. "a reflection" for the beam splitter's
// "rsc + psc".
void require_sum(const textio::RecordReader& r, const std::vector<textio::NamedRecord>& records,
                 const std::string& terms, double sum, const std::string& power = "a transmission");

// Reads one real from the record named `name` and checks it at once.
double read(textio::RecordReader& r, double& v, const std::string& name, const Domain& d);

// File names read from records. A name is used whole or not at all: cut to
// its declared length it would name another file (the first 80 characters of
// a longer results name may name an earlier run's results, which the run would
// replace). `what` names the file in words ("the results file"); `len` is the
// declared length and `room` the characters the name may hold (fewer when the
// program puts a directory before it and keeps the joined name at `len`);
// `dir` is the directory the program joins the name to (with a "/" between),
// `dir_words` that directory in words, both empty for a name opened as it
// stands (relative to the working directory, or absolute).
struct NameUse {
    std::string what;
    std::size_t len = 80;
    std::size_t room = 80;
    std::string dir;
    std::string dir_words;
    // An output's name: it must stay inside `dir` (no ".." component).
    bool inside = false;
};
// A name opened as it stands.
NameUse plain_name(const std::string& what, std::size_t len);

// Why `name`, as written, cannot be used so, in words: it is blank, longer
// than its room, or begins with "/" where the program joins it to a directory
// (it would be taken relative to that directory, not as the absolute path it
// looks like), or, for an output's name, holds a ".." component (it would
// lead out of the directory, onto a file of the working folder or of another
// case). Empty when it can.
std::string name_refusal(const std::string& name, const NameUse& use);

// Reads a name whole from the record named `record` into `v`, blank-padded to
// its declared length; a name that name_refusal refuses ends the run (status
// 2) at that record.
void read_name(textio::RecordReader& r, std::string& v, const std::string& record, const NameUse& use);

}  // namespace validate
