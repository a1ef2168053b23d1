// The look ahead at the names an input holds (files/lookahead): the first
// word of every line, whatever the line's faults, read within a bound of
// records and of bytes.
#include "files/lookahead.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/alloc_count.hpp"
#include "support/testenv.hpp"

using namespace textio;

namespace {

// The words first_words gives of a file that holds `text`.
std::vector<std::string> first_words_of(const std::string& text, long records = LONG_MAX,
                                        std::size_t bytes = look_ahead_bytes)
{
    testenv::write_file("input.txt", text);
    std::vector<std::string> words;
    EXPECT_TRUE(first_words("input.txt", [&words](std::string_view w) { words.emplace_back(w); }, records, bytes));
    return words;
}

}  // namespace

// The look ahead at the files an input names: the first word of every line,
// as a text read takes it, and, for a line that read refuses, the name it
// was meant to hold, whatever stands around it.
TEST(FirstWords, EveryLineGivesTheWordItsReadTakesOrWasMeantToHold)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"a name and its comment", "etm.map   ! ndefich12\n", {"etm.map"}},
        {"numbers, titles and blank lines", "***** ETMx *****\n\n  3.0e-5 ! p12\n", {"*****", "3.0e-5"}},
        {"a quoted name with a blank", "'my map.dat' ! x\n", {"my map.dat"}},
        {"a doubled quote", "\"it\"\"s.map\"\n", {"it\"s.map"}},
        {"a slash or a comma in an unquoted name", "sub/x.map ! y\n0.4,0.5\n", {"sub", "sub/x.map", "0.4", "0.4,0.5"}},
        {"a quote left open", "'etm.map   ! open\n", {"etm.map   ! open", "etm.map"}},
        {"a stray CR in a comment", "etm.map ! the\r ETM\n", {"etm.map", "ETM"}},
        {"CR and CR LF line ends, no line end at the end", "a.map\rb.map\r\nc.map", {"a.map", "b.map", "c.map"}},
        {"a byte-order mark, blanks and tabs before the name", "\xEF\xBB\xBF \t etm.map\n", {"etm.map"}},
        {"a NUL byte after the name", std::string("etm.map\0x\nb.map\n", 16), {"etm.map", "b.map"}},
        {"a line longer than a record before the name", std::string(5000, '3') + " ! p12\netm.map\n", {"etm.map"}},
        // Control bytes before the name: the record reader refuses the line,
        // and the word it was meant to hold was taken with them.
        {"a form feed before the name", "\fetm.map ! ndefich12\n", {"etm.map"}},
        {"a vertical tab before the name", " \v\tetm.map\n", {"etm.map"}},
        {"an ESC before the name", "\x1B" "etm.map\n", {"etm.map"}},
        // Control bytes right after the name, or a byte-order mark before it
        // on a later line (files joined into one): the read takes them into
        // the name, and the name without them is the one meant.
        {"a form feed after the name", "etm.map\f ! ndefich12\n", {"etm.map\f", "etm.map"}},
        {"an ESC sequence after the name", "etm.map\x1B[0m\n", {"etm.map\x1B[0m", "etm.map"}},
        {"a DEL after the name", "etm.map\x7F\n", {"etm.map\x7F", "etm.map"}},
        {"a byte-order mark before a later line's name", "1\n\xEF\xBB\xBF" "etm.map\n",
         {"1", "\xEF\xBB\xBF" "etm.map", "etm.map"}},
        {"a byte-order mark and a blank before a later line's name", "1\n\xEF\xBB\xBF etm.map\n", {"1", "etm.map"}},
    };
    testenv::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(first_words_of(c.text), c.words);
    }
    // A pipe is the run's alone: not opened, nothing read.
    ASSERT_EQ(mkfifo("pipe.in", 0600), 0);
    EXPECT_FALSE(first_words(
        "pipe.in", [](std::string_view) { ADD_FAILURE() << "a word read from a pipe"; }, LONG_MAX, look_ahead_bytes));
}

// Only the records asked for are read: a blank line is none, a line of
// control bytes is one (refused by the reader), a CR ends one as an LF does
// (CR LF is one end). Counted at LF alone, a file of CR line ends was one
// record, read to its end with a look-up per distinct word.
TEST(FirstWords, OnlyTheRecordsAskedForAreRead)
{
    struct Case {
        const char* what;
        std::string text;
        long records;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"blank lines between records", "a\n\n \t\nb\r\nc\n", 2, {"a", "b"}},
        {"a CR inside the first line", "a ! x\r y\nb\nc\n", 2, {"a", "y"}},
        {"CR line ends", "a\rb\rc\rd\r", 3, {"a", "b", "c"}},
        {"CR LF line ends and blank lines", "a\r\n\r\n\r\r\nb\r\nc\r\n", 2, {"a", "b"}},
        {"a line of a form feed alone", "\f\nb\nc\n", 2, {"b"}},
        {"a line of a form feed alone, CR line ends", "\f\rb\rc\r", 2, {"b"}},
        {"fewer records than asked for, no line end at the end", "a\nb", 3, {"a", "b"}},
    };
    testenv::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(first_words_of(c.text, c.records), c.words);
    }
}

// A line of any length, read in bounded memory: a name after a line of 32 MB
// with no blank (a word that names no file) is found when the byte bound lets
// the reading go that far, and no allocation of a megabyte is made. Read line
// by line up to a megabyte, the look ahead lost every name after such a line;
// a word held whole would take the line's size.
TEST(FirstWords, ALineOfAnyLengthIsReadInBoundedMemory)
{
    testenv::ScratchDir dir;
    {
        std::ofstream f("input.txt", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int k = 0; k < 32; ++k) f << block;
        f << " ! p12\n'etm.map' ! ndefich12\n";
    }
    std::vector<std::string> words;
    alloc_count::big_allocs = 0;
    alloc_count::big_size = std::size_t(1) << 20;
    const bool read = first_words(
        "input.txt",
        [&words](std::string_view w) {
            if (w.size() < 100) words.emplace_back(w);
        },
        LONG_MAX, SIZE_MAX);
    alloc_count::big_size = ~std::size_t(0);
    EXPECT_TRUE(read);
    EXPECT_EQ(words, std::vector<std::string>{"etm.map"});
    EXPECT_EQ(alloc_count::big_allocs, 0);
}

namespace {

// `before`, a hole of a MiB (a sparse file's: no block behind it where the
// file system makes holes, NUL bytes elsewhere), then `after`.
void write_with_hole(const std::string& before, const std::string& after)
{
    testenv::write_file("input.txt", before);
    ASSERT_EQ(truncate("input.txt", off_t(before.size()) + (off_t(1) << 20)), 0);
    std::ofstream f("input.txt", std::ios::binary | std::ios::app);
    f << after;
}

}  // namespace

// A hole of a sparse file, passed over unread, is taken as the NUL bytes it
// reads as: before a word it hides none and makes its line a record (as a
// line of control bytes), inside a word it ends it.
TEST(FirstWords, AHoleIsTakenAsTheNulBytesItReadsAs)
{
    struct Case {
        const char* what;
        std::string before, after;
        long records;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"a hole before a name", "a\n", "etm.map\nb\n", 2, {"a", "etm.map"}},
        {"a hole on a line of its own", "a\n", "\nb\nc\n", 2, {"a"}},
        {"a hole inside a name", "a\netm", ".map\nb\n", 3, {"a", "etm", "b"}},
    };
    testenv::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_with_hole(c.before, c.after);
        std::vector<std::string> words;
        EXPECT_TRUE(first_words(
            "input.txt", [&words](std::string_view w) { words.emplace_back(w); }, c.records, look_ahead_bytes));
        EXPECT_EQ(words, c.words);
    }
}

// No byte past the bound is read, whatever the file holds before it: blank
// lines, NUL bytes, one line without an end, a hole; the words of the line
// the bound cuts are given as they stand there.
TEST(FirstWords, NoBytePastTheBoundIsRead)
{
    struct Case {
        const char* what;
        std::string text;
        std::size_t bytes;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"a name cut by the bound", "a\nb.map\n", 5, {"a", "b.m"}},
        {"blank lines before a name", std::string(1000, '\n') + "etm.map\n", 1000, {}},
        {"CR LF line ends before a name", "a\r\n" + std::string(1000, '\r') + "etm.map\n", 1003, {"a"}},
        {"NUL bytes before a name", std::string(1000, '\0') + "\netm.map\n", 1001, {}},
        {"a word too long for a name before a name", std::string(5000, 'x') + "\netm.map\n", 5001, {}},
    };
    testenv::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(first_words_of(c.text, LONG_MAX, c.bytes), c.words);
    }
    SCOPED_TRACE("a hole before a name");
    write_with_hole("a\n", "etm.map\n");
    std::vector<std::string> words;
    EXPECT_TRUE(first_words(
        "input.txt", [&words](std::string_view w) { words.emplace_back(w); }, LONG_MAX, std::size_t(1) << 16));
    EXPECT_EQ(words, std::vector<std::string>{"a"});
}
