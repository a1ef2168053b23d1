#include "files/validate.hpp"

#include <algorithm>

namespace validate {

bool Domain::admits(double v) const
{
    if (!std::isfinite(v)) return false;
    if (nonzero && v == 0.0) return false;
    if (lo_open ? !(v > lo) : !(v >= lo)) return false;
    if (hi_open ? !(v < hi) : !(v <= hi)) return false;
    return true;
}

namespace {

// A bound in words: whole numbers without their point ("0", "1").
std::string bound(double v)
{
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return textio::free_int(static_cast<long long>(v));
    return textio::free_real(v);
}

}  // namespace

std::string Domain::text() const
{
    const auto free_real = bound;
    const bool has_lo = std::isfinite(lo), has_hi = std::isfinite(hi);
    if (nonzero && !has_lo && !has_hi) return "a finite real other than 0";
    if (has_lo && has_hi && !lo_open && !hi_open) return "from " + free_real(lo) + " to " + free_real(hi);
    std::string s = "a finite real";
    if (has_lo) s += std::string(lo_open ? " > " : " >= ") + free_real(lo);
    if (has_lo && has_hi) s += " and";
    if (has_hi) s += std::string(hi_open ? " < " : " <= ") + free_real(hi);
    if (nonzero) s += ", not 0";
    return s;
}

Domain finite() { return {}; }
Domain positive() { return {0.0, HUGE_VAL, true, false, false}; }
Domain nonnegative() { return {0.0, HUGE_VAL, false, false, false}; }
Domain fraction(double hi) { return {0.0, hi, false, false, false}; }
Domain nonzero() { return {-HUGE_VAL, HUGE_VAL, false, false, true}; }
Domain at_least(double lo) { return {lo, HUGE_VAL, false, false, false}; }

std::string refusal(const std::string& name, double v, const Domain& d)
{
    return name + "= " + textio::free_real(v) + " is outside its allowed range (" + d.text() + ")";
}

// A file is read one value a record: where a record line is missing, each
// value after it is read from the record below its own, so the first that
// falls out of its range may be a neighbour's (a missing w0 line makes p0
// read pbl's 0). The refusal of one record says so (RecordReader::
// missing_above), as the refusal of a text line where a number is due does.
void require(const textio::RecordReader& r, const std::string& name, double v, const Domain& d)
{
    if (!d.admits(v)) r.refuse(refusal(name, v, d) + r.missing_above());
}

void refuse(const textio::RecordReader& r, const std::string& name, const std::string& value,
            const std::string& range)
{
    r.refuse(name + "= " + value + " is outside its allowed range (" + range + ")" + r.missing_above());
}

void refuse(const textio::RecordReader& r, const std::vector<textio::NamedRecord>& records, const std::string& name,
            const std::string& value, const std::string& range)
{
    textio::input_error(r.name(), records, name + "= " + value + " is outside its allowed range (" + range + ")");
}

void require_int(const textio::RecordReader& r, const std::string& name, long long v, long long lo,
                 long long hi, const std::string& range)
{
    if (v >= lo && v <= hi) return;
    const std::string words =
        range.empty() ? "an integer from " + textio::free_int(lo) + " to " + textio::free_int(hi) : range;
    refuse(r, name, textio::free_int(v), words);
}

void require_sum(const textio::RecordReader& r, const std::vector<textio::NamedRecord>& records,
                 const std::string& terms, double sum, const std::string& power)
{
    if (sum <= 1.0) return;
    textio::input_error(r.name(), records,
                        terms + "= " + textio::free_real(sum) + " is outside its allowed range (" + power +
                            " and the losses of one mirror add up to at most 1)");
}

double read(textio::RecordReader& r, double& v, const std::string& name, const Domain& d)
{
    r.read(v, name);
    require(r, name, v, d);
    return v;
}

namespace {

// True when a "/"-separated component of `n` is "..".
bool has_parent_step(std::string_view n)
{
    for (std::size_t a = 0; a <= n.size();) {
        const std::size_t b = std::min(n.find('/', a), n.size());
        if (n.substr(a, b - a) == "..") return true;
        a = b + 1;
    }
    return false;
}

}  // namespace

NameUse plain_name(const std::string& what, std::size_t len) { return {what, len, len, "", ""}; }

std::string name_refusal(const std::string& name, const NameUse& use)
{
    const std::string_view n = textio::trim(name);
    if (n.find_first_not_of(' ') == std::string_view::npos) return use.what + " name is blank";
    const std::string quoted = "\"" + std::string(n) + "\"";
    if (n.size() > use.room) {
        // The record holds a fixed number of bytes, not of characters.
        const std::string limit =
            use.room < use.len ? textio::free_int(static_cast<long long>(use.room)) + " bytes (" +
                                     textio::free_int(static_cast<long long>(use.len)) +
                                     " with the directory \"" + use.dir + "/\" before it)"
                               : textio::free_int(static_cast<long long>(use.room)) + " bytes";
        return use.what + " name " + quoted + " is " + textio::byte_length(n) + ", beyond its limit of " + limit +
               ": cut to its limit it would name another file";
    }
    if (!use.dir_words.empty() && n[0] == '/')
        return use.what + " name " + quoted + " begins with \"/\": it names a file in " + use.dir_words +
               " (here \"" + use.dir + "/" + std::string(n) + "\"), not the absolute path it looks like";
    if (use.inside && has_parent_step(n))
        // Refused whether or not it steps back in ("sub/../q" names a file
        // inside): a name with one can lead outside, so the words say no more.
        return use.what + " name " + quoted + " holds a \"..\" component, which can lead outside " + use.dir_words +
               " (here \"" + use.dir + "/" + std::string(n) + "\"), where no output of the run may go";
    return "";
}

void read_name(textio::RecordReader& r, std::string& v, const std::string& record, const NameUse& use)
{
    const std::string name = r.read_text(record);
    const std::string why = name_refusal(name, use);
    if (!why.empty()) r.refuse(why);
    v = textio::fixed(name, use.len);
}

}  // namespace validate
