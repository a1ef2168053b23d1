#include "files/lookahead.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/stopsignal.hpp"

namespace textio {

namespace {

bool line_end(char c) { return c == '\n' || c == '\r'; }

// The words of one line as its bytes come (first_words): the word a text
// read takes and, for a line that read would refuse, the word it was meant
// to be. Each held to max_word_bytes: a longer one names no file.
class LineWords {
public:
    LineWords(const std::function<void(std::string_view)>& take, long records) : take_(take), most_(records)
    {
        read_.reserve(max_word_bytes);
        blank_.reserve(max_word_bytes);
    }
    // True when the records asked for are read.
    bool all_read() const { return records_ >= most_; }
    // Takes the bytes from `p` to `end`; returns `end`, or where the last
    // record asked for ends (all_read).
    const char* feed(const char* p, const char* end)
    {
        while (p < end) {
            // The rest of a line that holds no more words is passed over at
            // the speed of a search for its end.
            if (state_ == State::done) {
                p = std::find_if(p, end, line_end);
                if (p == end) break;
            }
            if (state_ == State::lead) {
                p = pass_lead(p, end);
                if (p == end || all_read()) break;
            }
            step(*p++);
            if (all_read()) break;
        }
        return p;
    }
    // Gives the words of the line, and makes ready for the next one.
    void end_line()
    {
        if (state_ == State::quote_seen) closed_ = true;
        const bool quoted = quote_ != 0;
        // A quote left open takes the line to its end, as a read would.
        if (quoted && !closed_)
            while (!read_.empty() && (read_.back() == ' ' || read_.back() == '\t')) read_.pop_back();
        if (!read_.empty() && !read_over_) take_(read_);
        // The word up to its blank: for an unquoted word cut by a comma or
        // slash, and for a quote left open.
        if ((!quoted || !closed_) && !blank_.empty() && !blank_over_ && blank_ != read_) take_(blank_);
        read_.clear();
        blank_.clear();
        read_over_ = blank_over_ = read_cut_ = blank_cut_ = closed_ = false;
        quote_ = 0;
        state_ = State::lead;
    }

private:
    enum class State { lead, plain, quoted, quote_seen, done };

    // The bytes before a word, in a tight loop: blanks, tabs, line ends and
    // control bytes (a form feed, a vertical tab, an ESC, a DEL, a NUL: the
    // record reader refuses the line, and the name after them is the one
    // meant). Returns where a word begins, `end`, or where the last record
    // asked for ends.
    const char* pass_lead(const char* p, const char* end)
    {
        bool filled = filled_;
        for (; p < end; ++p) {
            const unsigned char b = static_cast<unsigned char>(*p);
            if (b == ' ' || b == '\t') continue;
            if (b == '\n' || b == '\r') {
                if (filled && ++records_ >= most_) {
                    filled_ = false;
                    return p + 1;
                }
                filled = false;
                continue;
            }
            if (b >= 0x20 && b != 0x7F) break;
            filled = true;
        }
        filled_ = filled;
        return p;
    }
    // One byte of a word, or of the line after it; in the lead state, the
    // word's first byte (pass_lead has passed over the rest).
    void step(char c)
    {
        if (line_end(c)) {
            // CR LF: the LF ends a line that holds nothing, no record.
            end_line();
            if (filled_) ++records_;
            filled_ = false;
            return;
        }
        if (c != ' ' && c != '\t') filled_ = true;
        switch (state_) {
        case State::lead:
            if (c == '\'' || c == '"') {
                quote_ = c;
                state_ = State::quoted;
                return;
            }
            state_ = State::plain;
            [[fallthrough]];
        case State::plain:
            if (c == ' ' || c == '\t' || c == '\0') {
                // A byte-order mark alone before the blank (files joined
                // into one): the word meant follows it.
                if (read_ == bom && blank_.empty()) {
                    read_.clear();
                    blank_.clear();
                    state_ = State::lead;
                    return;
                }
                state_ = State::done;
                return;
            }
            // A comma or slash ends the word a read takes; the word meant
            // ("sub/x.map", refused by that read) runs to the blank. A
            // control byte after the name (a form feed, an ESC, a DEL) ends
            // the word meant: the read takes it into the name, which then
            // names no file, and the name before it is the one meant.
            if (c == ',' || c == '/') read_cut_ = true;
            if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') blank_cut_ = true;
            if (!read_cut_) add(Word::read, c);
            if (!blank_cut_) add(Word::blank, c);
            // A byte-order mark before the name on a later line (files
            // joined into one) is no part of the word meant.
            if (blank_ == bom) blank_.clear();
            // Both words too long to name a file, or ended: the rest of the
            // line holds no word.
            if (blank_over_ || (blank_cut_ && (read_cut_ || read_over_))) state_ = State::done;
            return;
        case State::quoted:
            if (c == quote_) {
                state_ = State::quote_seen;
                return;
            }
            if (c == '\0') {
                state_ = State::done;
                return;
            }
            add(Word::read, c);
            if (c == ' ' || c == '\t') blank_cut_ = true;
            if (!blank_cut_) add(Word::blank, c);
            if (read_over_ && (blank_cut_ || blank_over_)) state_ = State::done;
            return;
        case State::quote_seen:
            // A doubled quote is one quote of the text; anything else
            // follows the closing quote.
            if (c == quote_) {
                add(Word::read, c);
                if (!blank_cut_) add(Word::blank, c);
                state_ = State::quoted;
                return;
            }
            closed_ = true;
            state_ = State::done;
            return;
        case State::done: return;
        }
    }

    // A UTF-8 byte-order mark.
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    // The two words of a line: the one a text read takes, and the one up to
    // the first blank.
    enum class Word { read, blank };
    void add(Word which, char c)
    {
        std::string& w = which == Word::read ? read_ : blank_;
        if (w.size() < max_word_bytes) w.push_back(c);
        else (which == Word::read ? read_over_ : blank_over_) = true;
    }
    const std::function<void(std::string_view)>& take_;
    State state_ = State::lead;
    char quote_ = 0;
    std::string read_, blank_;
    bool read_over_ = false, blank_over_ = false, read_cut_ = false, blank_cut_ = false, closed_ = false;
    const long most_;
    bool filled_ = false;  // the line holds a byte other than a blank or tab
    long records_ = 0;
};

// `path` opened for the check's look, or -1. A regular file alone is
// opened: a pipe's text is the run's alone, and even an opening that does
// not wait would let its writer in, who then writes to no reader. Opened
// without waiting all the same, in case a pipe is put in its place
// meanwhile, and kept only when it is the file looked at.
int open_regular(const std::string& path)
{
    struct stat named = {}, st = {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

class LookInput::Blocks : public std::streambuf {
public:
    Blocks(const std::string& path, std::size_t bytes)
        : fd_(open_regular(path)),
          last_(static_cast<off_t>(std::min<std::size_t>(bytes, std::numeric_limits<off_t>::max()))),
          reading_("a read of the file \"" + path + "\"")
    {
    }
    ~Blocks() override
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    bool opened() const { return fd_ >= 0; }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        while (fd_ >= 0 && at_ < last_) {
            stopsignal::check_in_look(reading_);
            const std::size_t want = static_cast<std::size_t>(std::min<off_t>(last_ - at_, off_t(sizeof buf_)));
            const ssize_t n = ::pread(fd_, buf_, want, at_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at_ += n;
            setg(buf_, buf_, buf_ + n);
            return traits_type::to_int_type(buf_[0]);
        }
        return traits_type::eof();
    }

private:
    int fd_;
    off_t last_;
    off_t at_ = 0;
    std::string reading_;
    char buf_[std::size_t(1) << 16];
};

LookInput::LookInput(const std::string& path, std::size_t bytes)
    : std::istream(nullptr), blocks_(std::make_unique<Blocks>(path, bytes))
{
    rdbuf(blocks_.get());
    if (!blocks_->opened()) setstate(std::ios_base::badbit);
}

LookInput::~LookInput() = default;

bool first_words(const std::string& path, const std::function<void(std::string_view)>& take, long records,
                 std::size_t bytes)
{
    const int fd = open_regular(path);
    if (fd < 0) return false;
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    const std::string reading = "a read of the file \"" + path + "\"";
    constexpr std::size_t chunk = std::size_t(1) << 16;
    const std::unique_ptr<char[]> buf(new char[chunk]);
    const off_t last = static_cast<off_t>(std::min<std::size_t>(bytes, std::numeric_limits<off_t>::max()));
    LineWords words(take, records);
    off_t at = 0;
    bool holes = true;
    while (at < last) {
        stopsignal::check_in_look(reading);
        // A hole of a sparse file reads as NUL bytes, which end a word and
        // hold none: it is passed over unread.
        if (holes) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0 && errno == ENXIO) break;  // nothing but a hole to the end
            if (data < 0) holes = false;
            else if (data > at) {
                static constexpr char nul = '\0';
                words.feed(&nul, &nul + 1);
                at = std::min(data, last);
                continue;
            }
        }
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(last - at, off_t(chunk)));
        const ssize_t n = ::pread(fd, buf.get(), want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* p = buf.get();
        // A UTF-8 byte-order mark that an editor put before the first line.
        if (at == 0 && n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
        at += n;
        words.feed(p, buf.get() + n);
        // The records asked for are read: the rest of the file is not.
        if (words.all_read()) return true;
    }
    words.end_line();
    return true;
}

}  // namespace textio
