#include "files/textio.hpp"
#include "files/streams.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/lookahead.hpp"
#include "files/stopsignal.hpp"

namespace textio {

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

std::string fixed(std::string_view s, std::size_t len)
{
    std::string r(s.substr(0, std::min(len, s.size())));
    r.resize(len, ' ');
    return r;
}

std::string_view trim(std::string_view s)
{
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return s.substr(0, n);
}

bool same(std::string_view a, std::string_view b) { return trim(a) == trim(b); }

namespace {

// The characters of `s` when it is well-formed UTF-8 (shortest forms, no
// surrogates, nothing past U+10FFFF); -1 otherwise.
long utf8_characters(std::string_view s)
{
    long n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The sequence's length, the lead byte's bits and the least code
        // point that needs that length.
        std::size_t len = 1;
        char32_t c = b, least = 0;
        if (b >= 0x80) {
            if (b >= 0xC2 && b <= 0xDF) {
                len = 2;
                c = b & 0x1Fu;
                least = 0x80;
            } else if (b >= 0xE0 && b <= 0xEF) {
                len = 3;
                c = b & 0x0Fu;
                least = 0x800;
            } else if (b >= 0xF0 && b <= 0xF4) {
                len = 4;
                c = b & 0x07u;
                least = 0x10000;
            } else {
                return -1;
            }
        }
        if (i + len > s.size()) return -1;
        for (std::size_t k = 1; k < len; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0u) != 0x80u) return -1;
            c = (c << 6) | (t & 0x3Fu);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
        i += len;
        ++n;
    }
    return n;
}

}  // namespace

std::string hex_byte(unsigned char b)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 0xF]};
}

std::string byte_length(std::string_view s)
{
    const auto bytes = static_cast<long long>(s.size());
    std::string words = free_int(bytes) + (bytes == 1 ? " byte long" : " bytes long");
    const long chars = utf8_characters(s);
    if (chars >= 0 && static_cast<std::size_t>(chars) != s.size())
        words += " (" + free_int(chars) + (chars == 1 ? " character" : " characters") + " of UTF-8)";
    return words;
}

bool is_lock(std::string_view flag) { return trim(flag) == "lock"; }

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

void fatal(const std::string& line) { throw RunError(1, line); }

namespace {

// The names of the records of the files whose readers keep them, by file (as
// the reader was given it, trimmed).
std::vector<std::pair<std::string, std::vector<NamedRecord>>>& kept_names()
{
    static std::vector<std::pair<std::string, std::vector<NamedRecord>>> kept;
    return kept;
}

std::vector<NamedRecord>* kept_names_of(std::string_view file)
{
    for (auto& [f, names] : kept_names())
        if (f == trim(file)) return &names;
    return nullptr;
}

// The records of a message in the order of the file, each once, those without
// a number left out.
std::vector<NamedRecord> in_file_order(const std::vector<NamedRecord>& records)
{
    // A few records: each put in its place as it comes, the first of a
    // record kept.
    std::vector<NamedRecord> r;
    for (const NamedRecord& n : records) {
        if (n.record <= 0) continue;
        auto at = r.begin();
        while (at != r.end() && at->record < n.record) ++at;
        if (at == r.end() || at->record != n.record) r.insert(at, n);
    }
    return r;
}

std::string one_record(const NamedRecord& n)
{
    return std::to_string(n.record) + (n.name.empty() ? "" : " (" + n.name + ")");
}

}  // namespace

std::string record_words(const std::vector<NamedRecord>& records)
{
    const std::vector<NamedRecord> r = in_file_order(records);
    if (r.empty()) return "";
    std::string words = r.size() == 1 ? "record " : "records ";
    for (std::size_t k = 0; k < r.size(); ++k)
        words += (k == 0 ? "" : k + 1 == r.size() ? " and " : ", ") + one_record(r[k]);
    return words;
}

namespace {

// The words that name the blank line `line` of `file`, read as a title (or a
// spare record) where one was due, as the likely cause of a refusal below it.
std::string blank_line_words(std::string_view file, long line, bool spare)
{
    const std::string one = spare ? "spare record" : "title";
    return "line " + std::to_string(line) + " of \"" + std::string(trim(file)) + "\" is blank where a " + one +
           " is due: a " + one + " is the next line, blank or not, so a blank line put before a " + one +
           " is read as that " + (spare ? "record" : one) + ", and every record after it is read one line late" +
           " (spacing goes after " + (spare ? "the spare records" : "a title") +
           ": where a value is due, a blank line is passed over)";
}

}  // namespace

void input_error(const std::string& file, const std::vector<NamedRecord>& records, const std::string& what)
{
    std::string msg = "sulvo: ";
    const std::vector<NamedRecord> r = in_file_order(records);
    if (file == "terminal") {
        // The terminal's records are the lines of standard input, each the
        // answer to a question.
        msg += "terminal input";
        if (!r.empty()) msg += ", line " + one_record(r.front());
    } else {
        msg += "file \"" + std::string(trim(file)) + "\"";
        if (!r.empty()) msg += ", " + record_words(r);
    }
    throw RunError(2, msg + ": " + what);
}

void input_error(const std::string& file, long record, const std::string& what)
{
    input_error(file, {{record, record_name(file, record)}}, what);
}

std::string record_name(std::string_view file, long record)
{
    if (const std::vector<NamedRecord>* names = kept_names_of(file))
        for (const NamedRecord& n : *names)
            if (n.record == record) return n.name;
    return "";
}

std::string cite_records(std::string_view file, const std::vector<std::string>& names)
{
    std::vector<NamedRecord> records;
    for (const std::string& n : names) records.push_back(named_record(file, n));
    const std::string words = record_words(records);
    return "file \"" + std::string(trim(file)) + "\"" + (words.empty() ? "" : ", " + words);
}

long record_of(std::string_view file, std::string_view name)
{
    if (const std::vector<NamedRecord>* names = kept_names_of(file))
        for (const NamedRecord& n : *names)
            if (n.name == name) return n.record;
    return 0;
}

// ---------------------------------------------------------------------------
// Token parsing
// ---------------------------------------------------------------------------

bool parse_int(std::string_view tok, int& v)
{
    if (tok.empty()) return false;
    std::size_t p = 0;
    if (tok[0] == '+' || tok[0] == '-') p = 1;
    if (p == tok.size()) return false;
    for (std::size_t k = p; k < tok.size(); ++k)
        if (tok[k] < '0' || tok[k] > '9') return false;
    long long x = 0;
    for (std::size_t k = p; k < tok.size(); ++k) {
        x = x * 10 + (tok[k] - '0');
        if (x > 2147483648LL) return false;
    }
    if (tok[0] == '-') x = -x;
    if (x > 2147483647LL || x < -2147483648LL) return false;
    v = static_cast<int>(x);
    return true;
}

namespace {

// The forms of a real that a number read takes: a named non-finite value
// ("NaN", "-Inf", "infinity", any case) or [sign] digits [. digits] [(E|D)
// [sign] digits] with at least one mantissa digit (`exponent`: where its
// letter stands, npos without one).
enum class RealForm { none, named, digits };

RealForm real_form(std::string_view t, std::size_t& exponent)
{
    exponent = std::string_view::npos;
    if (t.empty()) return RealForm::none;
    std::string_view body = t;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    const auto named = [body](std::string_view n) {
        return body.size() == n.size() &&
               std::equal(body.begin(), body.end(), n.begin(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    if (named("nan") || named("inf") || named("infinity")) return RealForm::named;
    std::size_t p = t.size() - body.size();
    std::size_t digits = 0;
    while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) { ++p; ++digits; }
    if (p < t.size() && t[p] == '.') {
        ++p;
        while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) { ++p; ++digits; }
    }
    if (digits == 0) return RealForm::none;
    if (p < t.size()) {
        const char c = t[p];
        if (c != 'e' && c != 'E' && c != 'd' && c != 'D') return RealForm::none;
        exponent = p;
        ++p;
        if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
        std::size_t ed = 0;
        while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) { ++p; ++ed; }
        if (ed == 0 || p != t.size()) return RealForm::none;
    }
    return RealForm::digits;
}

}  // namespace

bool parse_real(std::string_view tok, double& v)
{
    std::size_t exponent = 0;
    const RealForm form = real_form(tok, exponent);
    if (form == RealForm::none) return false;
    if (form == RealForm::named) {
        const bool neg = tok[0] == '-';
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(tok[neg || tok[0] == '+'])));
        v = c == 'n' ? std::nan("") : neg ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    std::string t(tok);
    if (exponent != std::string::npos) t[exponent] = 'E';
    const char* b = t.c_str();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, t.c_str() + t.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity and underflow a zero, as a Fortran read does.
        v = std::strtod(t.c_str(), nullptr);
        return true;
    }
    return r.ec == std::errc() && r.ptr == t.c_str() + t.size();
}

// ---------------------------------------------------------------------------
// Record reader
// ---------------------------------------------------------------------------

struct RecordReader::File {
    int fd;
    stopsignal::Input buf;
    std::istream in;
    explicit File(int f) : fd(f), buf(f), in(&buf) {}
    ~File() { ::close(fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

namespace {

// The FIFOs read by name, each with the text of its first reading (`taken`:
// that reading has begun). A list: the texts keep their places while readers
// append to them.
struct ReadOnce {
    std::string path;
    std::string text;
    bool taken = false;
};
std::vector<std::unique_ptr<ReadOnce>>& read_once_inputs()
{
    static std::vector<std::unique_ptr<ReadOnce>> v;
    return v;
}

ReadOnce* read_once_of(std::string_view path)
{
    for (auto& r : read_once_inputs())
        if (r->path == path) return r.get();
    return nullptr;
}

bool is_fifo(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

RecordReader::RecordReader(const std::string& path) : in_(nullptr), name_(trim(path))
{
    // A FIFO read once before: its text as that reading got it.
    ReadOnce* once = read_once_of(name_);
    if (once && once->taken && is_fifo(name_)) {
        kept_ = std::make_unique<std::istringstream>(once->text);
        in_ = kept_.get();
        return;
    }
    // An opening may wait (a FIFO, until its writer comes): a stop is looked
    // for before it, and after it when it fails, for a stop signal ends the
    // wait. Either way the run stops there; the file is not at fault.
    const std::string opening = "the opening of the file \"" + name_ + "\"";
    stopsignal::check(opening);
    const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        file_ = std::make_unique<File>(fd);
        in_ = &file_->in;
        struct stat st = {};
        if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            if (!once)
                once = read_once_inputs().emplace_back(std::make_unique<ReadOnce>(ReadOnce{name_, "", false})).get();
            once->text.clear();
            once->taken = true;
            keep_into_ = &once->text;
        }
    }
    // The first record is the one that cannot be read.
    std::error_code ec;
    if (std::filesystem::is_directory(name_, ec))
        input_error(name_, 1, "is a directory, not a file that can be read");
    if (!file_) {
        stopsignal::check(opening);
        input_error(name_, 1, "cannot be opened for reading (missing or unreadable file)");
    }
}

RecordReader::RecordReader(std::istream& in, std::string name) : in_(&in), name_(std::move(name)) {}

void RecordReader::keep_names()
{
    keep_ = true;
    // A new reading of the file names its records anew.
    if (std::vector<NamedRecord>* names = kept_names_of(name_)) names->clear();
    else kept_names().emplace_back(std::string(trim(name_)), std::vector<NamedRecord>{});
}

void RecordReader::refuse(const std::string& what) const { input_error(name_, {last_}, what); }

namespace {

// The roles that the file list read last gave its files (note_role).
struct Role {
    std::string role, file, list;
    NamedRecord record;
};
std::vector<Role>& roles()
{
    static std::vector<Role> r;
    return r;
}

}  // namespace

void note_role(const std::string& role, const std::string& file, const std::string& list, const NamedRecord& record)
{
    for (Role& r : roles())
        if (r.role == role) {
            r = {role, std::string(trim(file)), list, record};
            return;
        }
    roles().push_back({role, std::string(trim(file)), list, record});
}

void RecordReader::read_as(const std::string& role)
{
    role_.clear();
    for (const Role& r : roles())
        if (r.role == role && r.file == trim(name_))
            role_ = "; \"" + r.file + "\" is read as " + role + ", named by " + record_words({r.record}) + " of \"" +
                    r.list + "\"";
}

std::string RecordReader::missing_above() const
{
    if (terminal()) return "";
    // A blank line read as a title shifts the records after it the other
    // way: read one line late, not one early.
    const std::string blank = shift_cause();
    return (blank.empty() ? std::string(record_may_be_missing) : blank) + role_;
}

std::string RecordReader::shift_cause() const
{
    if (terminal() || blank_kept_ == 0 || !blank_settled_ || last_.record <= blank_kept_) return "";
    return "; " + blank_line_words(name_, blank_kept_, blank_spare_);
}

void RecordReader::look_for_stop() const
{
    if (stopsignal::pending())
        stopsignal::stop("a read of the " + std::string(terminal() ? "terminal" : "file \"" + name_ + "\""));
}

bool RecordReader::bounded_line()
{
    line_.clear();
    if (ended_) return false;
    // One byte more than a record holds, for the CR of a CR LF line end, and
    // one for the end of the text getline puts after them.
    if (buf_.empty()) buf_.resize(max_record_bytes + 2);
    in_->getline(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    const std::ios_base::iostate st = in_->rdstate();
    const bool eof = (st & std::ios_base::eofbit) != 0;
    // Filled without its line end: the line goes on beyond what it may hold.
    const bool full = !eof && (st & std::ios_base::failbit) != 0;
    const std::size_t n = static_cast<std::size_t>(in_->gcount()) - (eof || full ? 0 : 1);
    offset_ += static_cast<std::size_t>(in_->gcount());
    const std::string_view l(buf_.data(), n);
    // The bytes as read, line end included, for the later readings of a FIFO.
    if (keep_into_) keep_into_->append(l).append(eof || full ? "" : "\n");
    if (full && pass_over_long_) {
        // The rest of the line, read and dropped: the next read takes the
        // next line. A line of more than a megabyte is no text (a binary, a
        // file of zeros): the start-up's reading of the map names, which
        // alone passes over long lines, ends there rather than read it all. It
        // runs after the check of the standard streams, the stop signals let
        // in: a stop ends the passing over at the input's next read (which
        // gives the end of the input then), and the next record's read stops.
        constexpr long most = 1L << 20;
        in_->clear();
        std::streambuf* rest = in_->rdbuf();
        int c = 0;
        for (long k = 0; k < most; ++k) {
            if (c = rest->sbumpc(); c == std::char_traits<char>::eof()) break;
            ++offset_;
            if (c == '\n') break;
        }
        if (c != '\n') ended_ = true;
    }
    if (eof) {
        // A read cut short by a stop signal is no end of the input.
        look_for_stop();
        ended_ = true;
        if (n == 0) return false;
    }
    const bool at_first = record_ == 0;
    // Bytes that are not text are refused before any value or message holds
    // them (a NUL byte would end a message where it stands). A UTF-16 file
    // says so by its byte-order mark, whatever bytes follow it.
    fault_.clear();
    line_.assign(l);
    if (at_first && (l.substr(0, 2) == "\xFF\xFE" || l.substr(0, 2) == "\xFE\xFF")) {
        fault_ = "holds non-text bytes: it begins with a UTF-16 byte-order mark (records are read as plain 8-bit"
                 " text: save the file as ASCII or UTF-8)";
        return true;
    }
    // Columns count from the text, after a UTF-8 byte-order mark.
    const std::size_t bom = at_first && l.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    // A CR alone is one not at the line's end: there it is the CR of a CR LF
    // line end, or the input's last byte. One CR alone in a line that LF
    // ends is a stray byte inside one record; two or more, or one with no LF
    // after it, end records of their own that would read as one, the first
    // alone giving its value (a file of CR line ends, from its first line or
    // from this one on).
    const std::string_view inside = l.substr(0, full ? n : n - (n > 0));
    const std::size_t nul = l.find('\0'), cr = inside.find('\r');
    // A line whose CRs come among bytes that no text holds (a binary file,
    // /dev/urandom) is named for those bytes, not for its line ends: a NUL
    // byte anywhere in it, or a control byte but the tab, VT, FF and ESC
    // (an escape sequence of a terminal may stand in a name).
    std::size_t control = std::string_view::npos;
    for (std::size_t k = 0; cr != std::string_view::npos && k < inside.size(); ++k) {
        const unsigned char b = static_cast<unsigned char>(inside[k]);
        if ((b < 0x20 && b != '\t' && b != '\v' && b != '\f' && b != '\r' && b != 0x1B) || b == 0x7F) {
            control = k;
            break;
        }
    }
    // What may have been given instead of text.
    const auto binary = [this](const char* file) {
        if (terminal())
            return std::string(" (answers are read as plain 8-bit text: does standard input come from a binary file"
                               " or a device?)");
        return std::string(" (records are read as plain 8-bit text: is it ") + file + "?)";
    };
    if (nul != std::string_view::npos) {
        fault_ = "holds non-text bytes: a NUL byte at column " + std::to_string(nul - bom + 1) +
                 binary("a UTF-16 or binary file");
    } else if (control != std::string_view::npos) {
        fault_ = "holds non-text bytes: the control byte 0x" + hex_byte(static_cast<unsigned char>(inside[control])) +
                 " at column " + std::to_string(control - bom + 1) + binary("a binary file");
    } else if (cr != std::string_view::npos && !eof && !full && inside.find('\r', cr + 1) == std::string_view::npos) {
        fault_ = "holds a stray carriage return (CR) at column " + std::to_string(cr - bom + 1) +
                 ": a CR alone ends no " + (terminal() ? "answer" : "record") +
                 " here, so the text after it would read as part of this one (records end at LF or CR LF:"
                 " remove the CR)";
    } else if (cr != std::string_view::npos) {
        fault_ = at_first ? "its line ends are CR (old Mac text): its records run together in one line (records end"
                            " at LF or CR LF: save the file with Unix or DOS line ends)"
                          : "its line ends from this record on are CR alone (old Mac text): those records run"
                            " together in one line (records end at LF or CR LF: save the file with Unix or DOS line"
                            " ends)";
    } else if (full || (n > max_record_bytes && l.back() != '\r')) {
        // A record of max_record_bytes bytes may end in CR LF.
        fault_ = "the line is longer than " + std::to_string(max_record_bytes) + " bytes, the most " +
                 (terminal() ? "an answer holds before its line end (answers are lines of text: does standard input"
                               " come from a text file?)"
                             : "a record holds before its line end (records are lines of text: is it a text file?)");
    }
    return true;
}

RecordReader::~RecordReader() = default;
RecordReader::RecordReader(RecordReader&&) noexcept = default;

bool RecordReader::next_line()
{
    if (ahead_) {
        ahead_ = false;
        return true;
    }
    // A stop is looked for at every line: an input that never ends and never
    // waits (a pipe that always has data) still stops the read.
    look_for_stop();
    if (!bounded_line()) return false;
    // A UTF-8 byte-order mark that an editor put before the first record is
    // not part of its text.
    if (record_ == 0 && line_.compare(0, 3, "\xEF\xBB\xBF") == 0) line_.erase(0, 3);
    if (within_look_) {
        if (line_.find_first_not_of(" \t\r") != std::string::npos) ++values_;
        // Past the bound the input ends: a reading that passes over a bad
        // record (the map names') reads no further line.
        if (offset_ > look_ahead_bytes || values_ > look_ahead_records) ended_ = true;
        if (offset_ > look_ahead_bytes)
            fault_ = "lies beyond the first " + std::to_string(look_ahead_bytes) + " bytes (" +
                     std::to_string(look_ahead_bytes >> 20) + " MiB) of the file, where the run stops reading a file"
                     " list, a run parameter file or a mirror file (one holds a few kilobytes: is it the file meant?)" +
                     role_;
        else if (values_ > look_ahead_records)
            // values_ is look_ahead_records + 1 here (4097th): the reading ends.
            fault_ = "is the " + std::to_string(values_) + "th line that holds more than blanks, beyond the " +
                     std::to_string(look_ahead_records) + " such lines the run reads of a file list, a run parameter"
                     " file or a mirror file (one holds a few hundred at most: is it the file meant?)" + role_;
    }
    return true;
}

// The end of the input where a record was due: named at the file's last
// record, as the user counts the lines (a blank line is a record that holds no
// value), or as an empty file; the record due is named in the words.
void RecordReader::ended_early(bool value, std::string_view name) const
{
    if (terminal()) input_error(name_, 0, "end of input");
    const std::string due = (value ? "a value is missing" : "a record is missing") +
                            (name.empty() ? std::string() : " where " + std::string(name) + " is due");
    if (record_ == 0) input_error(name_, 0, "end of file: the file is empty (" + due + ")" + role_);
    input_error(name_, {{record_, ""}},
                "end of file after this record, the last of the file: " + due + " (the file has too few records" +
                    (value ? "; a blank record holds no value)" : ")") + role_);
}

bool RecordReader::take_line(std::string_view name)
{
    if (!next_line()) return false;
    if (!fault_.empty()) input_error(name_, {{record_ + 1, std::string(name)}}, fault_);
    ++record_;
    last_ = {record_, std::string(name)};
    return true;
}

void RecordReader::skip(int n, Passed what)
{
    comment_.clear();
    long blank = 0;  // the first blank line of the group
    for (int k = 0; k < n; ++k) {
        if (!take_line("")) ended_early(false, "");
        if (blank == 0 && line_.find_first_not_of(" \t\r") == std::string::npos) blank = record_;
    }
    // A blank line kept from a group above, its shift not yet refused, is
    // the cause of this group's shift too: every line after it is read late.
    if (blank_kept_ != 0 || blank == 0) return;
    blank_kept_ = blank;
    blank_spare_ = what == spares;
    blank_settled_ = false;
}

void RecordReader::settle_blank(bool shifted)
{
    blank_settled_ = true;
    if (!shifted) blank_kept_ = 0;
}

bool RecordReader::at_end()
{
    if (ahead_) return false;
    while (next_line()) {
        // A line at fault is a record: the read that takes it refuses it.
        if (!fault_.empty() || line_.find_first_not_of(" \t\r") != std::string::npos) {
            ahead_ = true;
            return false;
        }
        ++record_;  // a blank record holds no value
    }
    return true;
}

long RecordReader::count_numbers_left(long* first)
{
    long n = 0;
    if (first) *first = 0;
    while (!at_end()) {
        const std::string_view rec = next_value_record("");
        double v = 0;
        std::size_t end = 0;
        if (rec[0] == '(' || parse_real(token(rec, Kind::number, end), v)) {
            if (n == 0 && first) *first = record_;
            ++n;
        }
    }
    return n;
}

std::string_view RecordReader::next_value_record(std::string_view name)
{
    for (;;) {
        if (!take_line(name)) ended_early(true, name);
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        std::size_t p = line_.find_first_not_of(" \t");
        if (p == std::string::npos) continue;  // a blank record holds no value
        if (keep_ && !name.empty())
            if (std::vector<NamedRecord>* names = kept_names_of(name_)) names->push_back(last_);
        return std::string_view(line_).substr(p);
    }
}

std::string RecordReader::token(std::string_view rec, Kind kind, std::size_t& end) const
{
    end = 0;
    if (rec.empty()) return {};
    char q = rec[0];
    if (kind == Kind::text && (q == '\'' || q == '"')) {
        std::string t;
        std::size_t k = 1;
        for (; k < rec.size(); ++k) {
            if (rec[k] == q) {
                if (k + 1 < rec.size() && rec[k + 1] == q) { t += q; ++k; continue; }
                break;
            }
            t += rec[k];
        }
        // No closing quote: the text would run to the record's end.
        end = k < rec.size() ? k + 1 : std::string_view::npos;
        return t;
    }
    if (kind == Kind::complex && q == '(') {
        std::size_t e = rec.find(')');
        end = e == std::string_view::npos ? rec.size() : e + 1;
        return std::string(rec.substr(0, end));
    }
    std::size_t e = rec.find_first_of(" \t,/");
    end = e == std::string_view::npos ? rec.size() : e;
    return std::string(rec.substr(0, end));
}

namespace {

// The words of a refusal of a text read into `len` bytes that would propose
// the quoted text `whole`: the proposal when the cut keeps it whole,
// otherwise the length, which no quoting changes ('HG,LG' for a basis of 2
// bytes would be read as "HG").
std::string quoting_words(const std::string& proposal, std::size_t whole, std::size_t len)
{
    if (whole <= len) return proposal;
    return "this record's text holds " + free_int(static_cast<long long>(len)) + (len == 1 ? " byte" : " bytes");
}

// A text that begins as a number does (a sign, then a digit or a point and a
// digit, or a parenthesis of a pair): a mistyped number ("3O00.0"), not a
// text line met where a number is due.
bool begins_as_number(std::string_view t)
{
    if (!t.empty() && t[0] == '(') return true;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    if (!t.empty() && t[0] == '.') t.remove_prefix(1);
    return !t.empty() && t[0] >= '0' && t[0] <= '9';
}

// A whole number: an optional sign, then digits alone.
bool whole_number(std::string_view t)
{
    const std::size_t sign = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    return t.size() > sign && t.find_first_not_of("0123456789", sign) == std::string_view::npos;
}

// The value at the start of `rec`, read as a text (`text`) or a number, is
// what a title line or a spare record would give: where a number is due, a
// text (it begins as no number and reads as none); where a text is due, an
// unquoted one without a letter or a digit (a rule of dashes or stars, a
// spare's "-"), which no keyword, name or number is.
bool reads_as_a_title(std::string_view rec, bool text)
{
    if (text && (rec[0] == '\'' || rec[0] == '"')) return false;
    const std::string_view t = rec.substr(0, rec.find_first_of(" \t,/"));
    if (!text) {
        double v = 0;
        return !begins_as_number(t) && !parse_real(t, v);
    }
    return std::none_of(t.begin(), t.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::string RecordReader::value(std::string_view rec, Kind kind, std::string& why, std::size_t len)
{
    why.clear();
    comment_.clear();
    // The value read first after a group of titles with a blank line in it
    // tells whether that line shifted the records.
    if (blank_kept_ != 0 && !blank_settled_) settle_blank(reads_as_a_title(rec, kind == Kind::text));
    // A record that begins with a comma or a slash holds no value (an
    // unquoted value ends there): where a value is due, a variable left as it
    // was would be read as a value nobody wrote.
    if (rec[0] == ',' || rec[0] == '/') {
        const std::string word(rec.substr(0, rec.find_first_of(" \t")));
        why = "\"" + word + "\" holds no value: a value ends at a blank, comma or slash, so a record that begins" +
              " with a " + (rec[0] == ',' ? "comma" : "slash") + " is empty (a value is due at this record" +
              (kind == Kind::text && word.size() > 1
                   ? "; " + quoting_words("quotes keep a text with a slash, comma or blank whole: '" + word + "'",
                                          word.size(), len) + ")"
                   : ")");
        return {};
    }
    std::size_t end = 0;
    std::string t = token(rec, kind, end);
    const bool quoted = kind == Kind::text && (rec[0] == '\'' || rec[0] == '"');
    if (end == std::string_view::npos) {
        why = "\"" + std::string(trim(rec)) + "\": the quote " + rec[0] +
              " that opens the text is not closed, so the text would take in the rest of the record (a quoted"
              " text ends at its closing quote; a comment follows it after a blank)";
        return {};
    }
    const std::string_view rest = rec.substr(end);
    if (rest.empty()) return t;
    const char sep = rest[0];
    // A value ends at a blank (a comment may follow), or at a comma or slash
    // with a blank or the record's end after it. A quoted text or a
    // parenthesised pair ends at its closing character: what follows it
    // directly is no comment either.
    const bool blank = sep == ' ' || sep == '\t';
    const bool separator = (sep == ',' || sep == '/') && (rest.size() == 1 || rest[1] == ' ' || rest[1] == '\t');
    if (!blank && !separator) {
        // Cut short: the whole word written, up to its first blank (or the
        // record's end), against the value it reads as.
        const std::size_t word_end = rec.find_first_of(" \t", end);
        const std::string word(rec.substr(0, word_end));
        const std::string dropped(word.substr(end));
        const std::string rule = quoted                                   ? "a quoted text ends at its closing quote"
                                 : kind == Kind::complex && rec[0] == '(' ? "a pair ends at its closing parenthesis"
                                                                          : "a value ends at a blank, comma or slash";
        const std::string hint =
            quoted ? quoting_words("the whole text in quotes: " + std::string(1, rec[0]) + t + dropped + rec[0],
                                   t.size() + dropped.size(), len) + "; "
            : kind == Kind::text
                ? quoting_words("quotes keep a text with a slash, comma or blank whole: '" + word + "'", word.size(),
                                len) + "; "
            : sep == ',' ? "a number takes a decimal point, not a comma; "
                         : "";
        why = "\"" + word + "\" reads as \"" + t + "\": " + rule + ", so \"" + dropped + "\" would be dropped (" + hint +
              "a comment follows the value after a blank)";
        return {};
    }
    if (blank) {
        const std::size_t a = rest.find_first_not_of(" \t");
        if (a != std::string_view::npos) comment_ = std::string(trim(rest.substr(a)));
    }
    return t;
}

std::string RecordReader::value(Kind kind, std::string_view name, std::size_t len)
{
    std::string why;
    std::string t = value(next_value_record(name), kind, why, len);
    if (!why.empty()) refuse(why);
    return t;
}

void RecordReader::not_a_number(const std::string& t, const char* type, bool count) const
{
    std::string what = "\"" + t + "\" cannot be read as " + type;
    double real = 0;
    // A title line where a value is due: the file has lost a record before
    // this one (every value before it was read one record early), or the
    // title is where it should not be.
    if (!terminal() && !begins_as_number(t)) {
        what += ": a text line stands where " + (last_.name.empty() ? std::string("a value") : last_.name) +
                " is due" + missing_above();
    }
    else if (count && whole_number(t))
        // Sign and digits alone: a count written in full, beyond what an int
        // holds, not a neighbour's value read one record early.
        what += t[0] == '-' ? ": it is past the most negative value an integer record can hold (" +
                                  free_int(INT_MIN) + ")"
                            : ": it is past the largest count an integer record can hold (" + free_int(INT_MAX) + ")";
    else if (!terminal() && count && parse_real(t, real))
        what += missing_above();
    refuse(what);
}

void RecordReader::read(double& v, std::string_view name)
{
    const std::string t = value(Kind::number, name);
    if (!parse_real(t, v)) not_a_number(t, "a real number");
}

void RecordReader::read(int& v, std::string_view name)
{
    const std::string t = value(Kind::number, name);
    if (!parse_int(t, v)) not_a_number(t, "an integer", true);
}

void RecordReader::read(std::complex<double>& v, std::string_view name)
{
    const std::string t = value(Kind::complex, name);
    bool ok = t.size() >= 5 && t.front() == '(' && t.back() == ')';
    double re = 0, im = 0;
    if (ok) {
        std::string_view body(t);
        body = body.substr(1, body.size() - 2);
        std::size_t c = body.find(',');
        ok = c != std::string_view::npos;
        if (ok) {
            auto strip = [](std::string_view s) {
                std::size_t a = s.find_first_not_of(" \t");
                if (a == std::string_view::npos) return std::string_view();
                std::size_t b = s.find_last_not_of(" \t");
                return s.substr(a, b - a + 1);
            };
            ok = parse_real(strip(body.substr(0, c)), re) && parse_real(strip(body.substr(c + 1)), im);
        }
    }
    if (!ok) not_a_number(t, "a complex number (re,im)");
    v = {re, im};
}

bool RecordReader::read(double& v, std::string_view name, std::string& why)
{
    const std::string t = value(next_value_record(name), Kind::number, why);
    if (!why.empty()) return false;
    if (parse_real(t, v)) return true;
    why = "\"" + t + "\" cannot be read as a real number";
    return false;
}

bool RecordReader::read(int& v, std::string_view name, std::string& why)
{
    const std::string t = value(next_value_record(name), Kind::number, why);
    if (!why.empty()) return false;
    if (parse_int(t, v)) return true;
    // A whole number too large for an int.
    if (whole_number(t)) {
        v = t[0] == '-' ? INT_MIN : INT_MAX;
        return true;
    }
    why = "\"" + t + "\" cannot be read as an integer";
    return false;
}

void RecordReader::read(std::string& v, std::size_t len, std::string_view name)
{
    v = fixed(value(Kind::text, name, len), len);
}

namespace {

// The warning lines the record readers have said in this run.
std::vector<std::string>& said_warnings()
{
    static std::vector<std::string> said;
    return said;
}

}  // namespace

void forget_said_warnings() { said_warnings().clear(); }

void RecordReader::read_keyword(std::string& v, std::size_t len, std::string_view name,
                                const std::function<std::string(std::string_view)>& effect)
{
    const std::string t = value(Kind::text, name, len);
    v = fixed(t, len);
    if (t.size() <= len) return;
    const std::string_view rest = std::string_view(t).substr(len);
    if (rest.find_first_not_of(' ') == std::string_view::npos) return;  // blanks: the padding a cut drops
    const std::string first = len == 1 ? "byte" : free_int(static_cast<long long>(len)) + " bytes";
    const std::string keyword = v.substr(0, v.find_last_not_of(' ') + 1);
    const std::string line = streams::visible(
        (Rec() << "warning: file \"" + name_ + "\", " + record_words({last_}) + ": the keyword is \"" + keyword +
                      "\", the first " + first + " of \"" + t + "\"; the rest of the text, \"" + std::string(rest) +
                      "\", is read as a comment" + (effect ? ": " + effect(keyword) : ""))
            .str());
    // Each point of a variation reads the file again: what it said once
    // stands for the run.
    std::vector<std::string>& said = said_warnings();
    if (std::find(said.begin(), said.end(), line) != said.end()) return;
    said.push_back(line);
    say(line);
}

std::string RecordReader::read_text(std::string_view name, std::string* why)
{
    if (!why) return value(Kind::text, name);
    return value(next_value_record(name), Kind::text, *why);
}

// ---------------------------------------------------------------------------
// Number formats
// ---------------------------------------------------------------------------

namespace {

// Appends the characters of `t` at `out`; returns the end.
char* put_text(char* out, std::string_view t)
{
    std::memcpy(out, t.data(), t.size());
    return out + t.size();
}

}  // namespace

char* put_free_real(char* out, double v)
{
    if (std::isnan(v)) return put_text(out, "NaN");
    if (std::isinf(v)) return put_text(out, v > 0 ? "Infinity" : "-Infinity");
    if (v == 0) return put_text(out, std::signbit(v) ? "-0." : "0.");
    // The shortest digits that read back to v: [-]d[.ddd]e(+|-)xx.
    char sci[32];
    const char* const end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') *out++ = *p++;
    char digits[20];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    const bool negative_exponent = p[1] == '-';
    int e = 0;
    for (const char* q = p + 2; q < end; ++q) e = 10 * e + (*q - '0');
    if (negative_exponent) e = -e;
    if (e >= -6 && e <= 6) {
        if (e >= 0) {
            // The integer part: the first e+1 digits, zeros where there are fewer.
            for (int k = 0; k <= e; ++k) *out++ = k < n ? digits[k] : '0';
            *out++ = '.';
            for (int k = e + 1; k < n; ++k) *out++ = digits[k];
        } else {
            *out++ = '0';
            *out++ = '.';
            for (int k = 0; k < -e - 1; ++k) *out++ = '0';
            out = put_text(out, std::string_view(digits, static_cast<std::size_t>(n)));
        }
        return out;
    }
    *out++ = digits[0];
    *out++ = '.';
    out = put_text(out, std::string_view(digits + 1, static_cast<std::size_t>(n - 1)));
    *out++ = 'E';
    *out++ = e < 0 ? '-' : '+';
    return std::to_chars(out, out + 4, e < 0 ? -e : e).ptr;
}

char* put_free_complex(char* out, std::complex<double> v)
{
    *out++ = '(';
    out = put_free_real(out, v.real());
    *out++ = ',';
    out = put_free_real(out, v.imag());
    *out++ = ')';
    return out;
}

std::string free_real(double v)
{
    char buf[free_real_max];
    return std::string(buf, put_free_real(buf, v));
}

std::string free_real_rounded(double v, int digits)
{
    if (!std::isfinite(v) || v == 0 || digits < 1) return free_real(v);
    // The decimal rounded to `digits` places of mantissa, read back: its
    // shortest round-trip digits are at most those places.
    char sci[64];
    const char* const end =
        std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, std::min(digits, 17) - 1).ptr;
    double r = v;
    std::from_chars(sci, end, r);
    return free_real(r);
}

std::string free_int(long long v) { return std::to_string(v); }

std::string free_complex(std::complex<double> v)
{
    char buf[2 * free_real_max + 3];
    return std::string(buf, put_free_complex(buf, v));
}

static std::string right(std::string s, int w)
{
    if (static_cast<int>(s.size()) > w) return std::string(w, '*');
    return std::string(w - s.size(), ' ') + s;
}

static std::string nonfinite(double v, int w)
{
    return right(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"), w);
}

std::string F(double v, int w, int d)
{
    if (!std::isfinite(v)) return nonfinite(v, w);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", d, v);
    std::string s(buf);
    if (static_cast<int>(s.size()) > w) {
        // The optional leading zero goes first when the field is too narrow.
        if (s.rfind("0.", 0) == 0) s.erase(0, 1);
        else if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
    }
    return right(s, w);
}

std::string ES(double v, int w, int d)
{
    if (!std::isfinite(v)) return nonfinite(v, w);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*E", d, v);
    std::string s(buf);
    std::size_t ep = s.find('E');
    std::string mant = s.substr(0, ep);
    char esign = s[ep + 1];
    std::string ed = s.substr(ep + 2);
    std::string out = ed.size() <= 2 ? mant + "E" + esign + ed : mant + esign + ed;
    return right(out, w);
}

std::string brief_es(double v)
{
    const std::string e = ES(v, 12, 2);
    return e.substr(e.find_first_not_of(' '));
}

std::string I(long long v, int w)
{
    std::string s = std::to_string(v);
    return w <= 0 ? s : right(s, w);
}

std::string A(std::string_view s, int w)
{
    if (static_cast<int>(s.size()) >= w) return std::string(s.substr(0, w));
    return std::string(w - s.size(), ' ') + std::string(s);
}

// ---------------------------------------------------------------------------
// Free-format records
// ---------------------------------------------------------------------------

void Rec::item(std::string_view t, bool is_text)
{
    if (empty_ || !(is_text && last_text_)) s_ += ' ';
    s_ += t;
    empty_ = false;
    last_text_ = is_text;
}

void Rec::clear()
{
    s_.clear();
    empty_ = true;
    last_text_ = false;
}

// Numbers are formatted on the stack: a record reused through clear() then
// costs no allocation a number (a field file holds millions of them).
Rec& Rec::operator<<(double v)
{
    char buf[free_real_max];
    item(std::string_view(buf, static_cast<std::size_t>(put_free_real(buf, v) - buf)), false);
    return *this;
}

Rec& Rec::integer(long long v)
{
    char buf[24];
    item(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)), false);
    return *this;
}

Rec& Rec::operator<<(std::complex<double> v)
{
    char buf[2 * free_real_max + 3];
    item(std::string_view(buf, static_cast<std::size_t>(put_free_complex(buf, v) - buf)), false);
    return *this;
}

Rec& Rec::operator<<(std::string_view s) { item(s, true); return *this; }

// ---------------------------------------------------------------------------
// Report rows
// ---------------------------------------------------------------------------

std::string Row::str() const
{
    switch (kind) {
    case blank: return "";
    case text: return (Rec() << label).str();
    case count: return (Rec() << label << n).str();
    case value: break;
    }
    return label + ES(v, w, d) + unit;
}

void Quotients::warn() const
{
    for (const std::string& label : undefined)
        say((Rec() << "warning: zero denominator in the report value " + label).str());
}

void write_rows(OutFile& f, const std::vector<Row>& rows)
{
    for (const Row& r : rows) f.line(r.str());
    f.flush();
}

void say(std::string_view line) { streams::say(line); }

}  // namespace textio
