#include "files/textio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testenv.hpp"
#include "files/lookahead.hpp"
#include "files/stopsignal.hpp"
#include "files/outputs.hpp"
#include "files/validate.hpp"

using namespace textio;

// The length of a name in bytes, the unit of its limit, with its UTF-8
// characters beside only when the name is well-formed UTF-8 beyond ASCII.
TEST(Texts, ByteLengthCountsBytesAndNamesCharactersOfWellFormedUtf8)
{
    const struct {
        std::string text, words;
    } cases[] = {
        {"a", "1 byte long"},
        {"results.out", "11 bytes long"},
        {"\xC3\xA9", "2 bytes long (1 character of UTF-8)"},                    // e-acute
        {"r\xC3\xA9s\xE2\x82\xAC\xF0\x9D\x84\x9E", "11 bytes long (5 characters of UTF-8)"},  // 1, 2, 3 and 4 bytes
        {"\xE9t\xE9", "3 bytes long"},                                          // Latin-1, not UTF-8
        {"\xC0\xAF", "2 bytes long"},                                           // overlong "/"
        {"\xED\xA0\x80", "3 bytes long"},                                       // a surrogate
        {"\xF4\x90\x80\x80", "4 bytes long"},                                   // beyond U+10FFFF
        {"ab\xE2\x82", "4 bytes long"},                                         // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(textio::byte_length(c.text), c.words) << c.words;
}

TEST(FreeFormat, Reals)
{
    struct Case { double v; const char* s; } cases[] = {
        {1.0, "1."}, {0.5, "0.5"}, {-0.3, "-0.3"}, {1e-6, "0.000001"}, {1e-7, "1.E-7"},
        {123456.7, "123456.7"}, {1e7, "1.E+7"}, {1.25e8, "1.25E+8"}, {0.0, "0."}, {300.0, "300."},
        {0.1 + 0.2, "0.30000000000000004"}, {1234567.0, "1234567."}, {-2.5e-12, "-2.5E-12"},
        {std::nan(""), "NaN"}, {HUGE_VAL, "Infinity"}, {-HUGE_VAL, "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(free_real(c.v), c.s) << c.s;
}

TEST(FreeFormat, ShortestFormReadsBackExactly)
{
    double vals[] = {0.1, 2.0 / 3.0, 1e-300, 6.02214076e23, -1.0000000000000002, 4.0000000467443897e-07};
    for (double v : vals) {
        double back = 0;
        ASSERT_TRUE(parse_real(free_real(v), back)) << free_real(v);
        EXPECT_EQ(back, v);
    }
}

// A computed figure rounded to its significant digits, then written in the
// free format: the noise of the arithmetic's last places is gone (2 r^2 with
// r = 1.064/0.4*64 is 57963.315200000005 as formed, 57963.3152 exactly),
// a figure of fewer digits keeps its own, and rounding may carry into a new
// decade (999999.7 to 6 digits is 1000000.).
TEST(FreeFormat, RoundedRealsKeepTheirSignificantDigits)
{
    const double r = 1.064 / 0.4 * 64;
    const double formed = r * r + r * r;
    ASSERT_EQ(free_real(formed), "57963.315200000005");  // the premise: the product carries noise
    struct Case {
        double v;
        int digits;
        const char* s;
    } cases[] = {
        {formed, 6, "57963.3"}, {formed, 9, "57963.3152"}, {0.1 + 0.2, 6, "0.3"}, {46.370652189, 6, "46.3707"},
        {2.5, 6, "2.5"}, {-1.23456789e-9, 3, "-1.23E-9"}, {999999.7, 6, "1000000."}, {1234567.0, 6, "1234570."},
        {0.0, 6, "0."}, {5e-324, 6, "5.E-324"}, {1.7976931348623157e308, 6, "1.79769E+308"},
        {1.7976931348623157e308, 17, "1.7976931348623157E+308"}, {HUGE_VAL, 6, "Infinity"}, {std::nan(""), 6, "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(free_real_rounded(c.v, c.digits), c.s) << c.s;
}

namespace {

// The free-format real built piece by piece in strings, as the formatter
// once did: the oracle of the formatter that writes into a buffer.
std::string plain_free_real(double v)
{
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    if (v == 0) return std::signbit(v) ? "-0." : "0.";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    std::string sign;
    if (s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    std::size_t ep = s.find('e');
    int e = std::atoi(s.c_str() + ep + 1);
    std::string digits;
    for (std::size_t k = 0; k < ep; ++k)
        if (s[k] != '.') digits += s[k];
    if (e >= -6 && e <= 6) {
        if (e >= 0) {
            std::string ip = digits.substr(0, std::min<std::size_t>(digits.size(), e + 1));
            while (ip.size() < static_cast<std::size_t>(e + 1)) ip += '0';
            std::string fp = digits.size() > static_cast<std::size_t>(e + 1) ? digits.substr(e + 1) : "";
            return sign + ip + "." + fp;
        }
        return sign + "0." + std::string(-e - 1, '0') + digits;
    }
    return sign + digits.substr(0, 1) + "." + digits.substr(1) + "E" + (e < 0 ? "-" : "+") + std::to_string(std::abs(e));
}

}  // namespace

// The formatter writes the plain form's text, within free_real_max
// characters: at the edges (the limits of the plain notation, 17 digits,
// subnormals, the extremes) and for a million doubles of random bits, every
// exponent and sign; so do the records that hold them.
TEST(FreeFormat, TheBufferFormatterWritesThePlainFormsText)
{
    std::vector<double> vals = {0.0, -0.0, 1e-6, -1e-6, 9.999999999999999e-7, 1e-7, 999999.9999999999, 1e6,
                                1234567.0, 9999999.999999998, 1e7, 0.1 + 0.2, -1.0000000000000002,
                                5e-324, -2.2250738585072014e-308, 1.7976931348623157e308, 123456.78901234567,
                                -0.00012345678901234567, 1e100, 1e-100, 4.0000000467443897e-07};
    std::mt19937_64 gen(45);
    for (int k = 0; k < 1000000; ++k) {
        const std::uint64_t bits = gen();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) vals.push_back(v);
        // Values of moderate exponent too, where the plain notation is used.
        if (k % 4 == 0) vals.push_back(std::ldexp(static_cast<double>(bits >> 11), -53 + static_cast<int>(bits % 60) - 30));
    }
    std::size_t longest = 0;
    for (const double v : vals) {
        const std::string plain = plain_free_real(v);
        ASSERT_EQ(free_real(v), plain) << std::hexfloat << v;
        longest = std::max(longest, plain.size());
    }
    EXPECT_LE(longest, free_real_max);
    for (std::size_t k = 0; k + 1 < 2000; k += 2) {
        const std::complex<double> z(vals[k], vals[k + 1]);
        Rec r;
        r << z << vals[k] << 7;
        EXPECT_EQ(r.str(), " (" + plain_free_real(z.real()) + "," + plain_free_real(z.imag()) + ") " +
                               plain_free_real(vals[k]) + " 7");
    }
}

TEST(FreeFormat, RecordItems)
{
    Rec r;
    r << 3 << 0;
    EXPECT_EQ(r.str(), " 3 0");
    Rec t;
    t << "eXC_" << "  0" << 1.5 << "ab";
    EXPECT_EQ(t.str(), " eXC_  0 1.5 ab");
    Rec c;
    c << std::complex<double>(0.5, -1e-7) << -2;
    EXPECT_EQ(c.str(), " (0.5,-1.E-7) -2");
    EXPECT_EQ(Rec().str(), "");
}

TEST(FixedFormat, Cases)
{
    struct Case { std::string got, want; } cases[] = {
        {F(125.5, 12, 3), "     125.500"},
        {F(300.0, 12, 5), "   300.00000"},
        {F(-0.25, 12, 5), "    -0.25000"},
        {F(1e6, 12, 5), "************"},
        {F(0.123456, 7, 6), ".123456"},
        {F(2.0000049, 12, 5), "     2.00000"},
        {F(2.000005000001, 12, 5), "     2.00001"},
        {ES(1e-9, 12, 5), " 1.00000E-09"},
        {ES(0.5, 12, 5), " 5.00000E-01"},
        {ES(-123456.0, 12, 5), "-1.23456E+05"},
        {ES(0.0, 12, 5), " 0.00000E+00"},
        {ES(1.5e-120, 12, 5), " 1.50000-120"},
        {ES(2.5e200, 13, 6), " 2.500000+200"},
        {ES(-1e100, 11, 5), "***********"},
        {ES(9.9999996e5, 12, 5), " 1.00000E+06"},
        {F(std::nan(""), 12, 5), "         NaN"},
        {ES(HUGE_VAL, 12, 5), "        +Inf"},
        {F(-HUGE_VAL, 6, 2), "  -Inf"},
        {I(42, 5), "   42"}, {I(-7), "-7"}, {I(123456, 3), "***"},
        {A("FP", 5), "   FP"}, {A("abcdef", 3), "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Texts, FixedTrimSame)
{
    EXPECT_EQ(fixed("cosine", 3), "cos");
    EXPECT_EQ(fixed("FP", 4), "FP  ");
    EXPECT_EQ(trim("  a b  "), "  a b");
    EXPECT_TRUE(same("FP", "FP      "));
    EXPECT_FALSE(same("FP", " FP"));
}

namespace {
struct ReadFixture {
    std::istringstream in;
    RecordReader r;
    explicit ReadFixture(const std::string& text) : in(text), r(in, "params.txt") {}
};
}  // namespace

TEST(RecordReader, ValuesAndRecords)
{
    ReadFixture f("FP    ! kind of simulation\n"
                  "'a quoted text'  rest\n"
                  "\n"
                  "   \n"
                  "1.5D3, 7\n"
                  "2\n"
                  "cosine\n"
                  "(1.5,-2E-3)\n"
                  "-3 trailing\n");
    std::string s;
    f.r.read(s, 80);
    EXPECT_EQ(s, fixed("FP", 80));
    f.r.read(s, 20);
    EXPECT_EQ(s, fixed("a quoted text", 20));
    double d = 0;
    f.r.read(d);  // two blank records hold no value
    EXPECT_EQ(d, 1500.0);
    EXPECT_EQ(f.r.record(), 5);
    int i = 0;
    f.r.read(i);
    EXPECT_EQ(i, 2);
    f.r.read(s, 3);
    EXPECT_EQ(s, "cos");
    std::complex<double> z;
    f.r.read(z);
    EXPECT_EQ(z, std::complex<double>(1.5, -2e-3));
    f.r.read(i);
    EXPECT_EQ(i, -3);
}

TEST(RecordReader, UnreadableRecordsNameFileAndRecord)
{
    {
        ReadFixture f("1\n2.\n");
        int i;
        f.r.read(i);
        try {
            f.r.read(i);
            FAIL();
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(std::string(e.what()).find("params.txt"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("record 2"), std::string::npos);
        }
    }
    {
        ReadFixture f("1\n");
        double d;
        f.r.skip(1);
        EXPECT_THROW(f.r.read(d), RunError);
    }
    {
        ReadFixture f("abc\n");
        double d;
        EXPECT_THROW(f.r.read(d), RunError);
    }
    EXPECT_THROW(RecordReader("/nonexistent/file"), RunError);
}

// An integer record holding a whole number beyond the range of an int is a
// count too large (or too negative) for any record, said with the limit: no
// missing record is to blame. A real where a count is due is the value of a
// neighbour read one record early, and says that a record may be missing.
TEST(RecordReader, AWholeNumberPastTheIntRangeIsNamedWithItsLimit)
{
    const std::string missing = record_may_be_missing;
    struct Case {
        const char* record;
        std::string message;  // empty: read
    } cases[] = {
        {"2147483647", ""},
        {"-2147483648", ""},
        {"2147483648",
         "\"2147483648\" cannot be read as an integer: it is past the largest count an integer record can hold"
         " (2147483647)"},
        {"+99999999999999999999",
         "\"+99999999999999999999\" cannot be read as an integer: it is past the largest count an integer record can"
         " hold (2147483647)"},
        {"-2147483649",
         "\"-2147483649\" cannot be read as an integer: it is past the most negative value an integer record can hold"
         " (-2147483648)"},
        {"1.0E-9", "\"1.0E-9\" cannot be read as an integer" + missing},
        {"2147483648.", "\"2147483648.\" cannot be read as an integer" + missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        ReadFixture f(std::string(c.record) + "   ! ndimx\n");
        int i = 0;
        try {
            f.r.read(i, "ndimx");
            EXPECT_EQ(c.message, "");
            EXPECT_EQ(free_int(i), c.record[0] == '+' ? c.record + 1 : c.record);
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            const std::string what = e.what();
            EXPECT_FALSE(c.message.empty()) << what;
            EXPECT_EQ(what.substr(what.find(": \"") + 2), c.message);
        }
    }
}

// A file that a file list names in a role says so where its records do not
// stand where they are due, as when the names of the list are swapped (or a
// record is deleted): a text or a real where a count is due, a value out of
// its range, the end of the file. A refusal that no record out of step
// explains keeps its words, and so does a file read in a role that the list
// gave another file.
TEST(RecordReader, AFileReadInTheRoleAFileListGaveItSaysSoWhereItsRecordsAreOutOfStep)
{
    const std::string missing = record_may_be_missing;
    const std::string role =
        "; \"params.txt\" is read as the run parameter file, named by record 1 (filene0) of \"paramfiles.in\"";
    struct Case {
        const char* what;
        std::string text;
        std::function<void(RecordReader&)> read;
        std::string end;  // of the message, without the role
        bool out_of_step;  // the role said
    };
    double d = 0;
    int i = 0;
    auto real = [&d](RecordReader& r) { r.read(d, "brasn"); };
    auto count = [&i](RecordReader& r) { r.read(i, "ndimx"); };
    const std::vector<Case> cases = {
        {"a title where a real is due", "***** Lengths *****\n", real,
         "a text line stands where brasn is due" + missing, true},
        {"a real where a count is due", "1.0E-9\n", count, "\"1.0E-9\" cannot be read as an integer" + missing, true},
        {"a value out of its range", "-3000.\n",
         [&d](RecordReader& r) { validate::read(r, d, "brasn", validate::positive()); },
         "brasn= -3000. is outside its allowed range (a finite real > 0)" + missing, true},
        {"the end of the file", "1\n", [&d](RecordReader& r) { r.read(d); r.read(d, "feny"); },
         "(the file has too few records; a blank record holds no value)", true},
        {"an empty file", "", real, "the file is empty (a value is missing where brasn is due)", true},
        {"a count past the int range", "2147483648\n", count, "record can hold (2147483647)", false},
        {"a mistyped number", "3O00.0\n", real, "\"3O00.0\" cannot be read as a real number", false},
    };
    note_role("the mirror file", "mirrors.txt", "paramfiles.in", {2, "filenmir"});
    struct Reading {
        const char* file;  // the run parameter file that the list names
        const char* as;    // the role the reader reads "params.txt" in
        bool said;
    } readings[] = {
        {"params.txt", "the run parameter file", true},
        {"other.txt", "the run parameter file", false},
        {"params.txt", "the mirror file", false},
    };
    for (const Reading& g : readings) {
        note_role("the run parameter file", g.file, "paramfiles.in", {1, "filene0"});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", read as " + g.as + ", the list naming " + g.file);
            ReadFixture f(c.text);
            f.r.read_as(g.as);
            try {
                c.read(f.r);
                ADD_FAILURE() << "read";
            } catch (const RunError& e) {
                EXPECT_EQ(e.status, 2);
                const std::string what = e.what(), end = c.end + (g.said && c.out_of_step ? role : "");
                EXPECT_TRUE(what.size() >= end.size() && what.compare(what.size() - end.size(), end.size(), end) == 0)
                    << what << "\nshould end with\n" << end;
            }
        }
    }
}

// A file whose lines end in CR alone reads as one record: it is refused at its
// first line with its line ends named. CR LF, a last CR without LF and a CR
// ahead of a NUL byte (the line end of UTF-16 text) keep their own outcome. A
// single CR alone inside a line that LF ends is a stray byte in that record,
// not a line end: refused at its record and column, not as old Mac text.
TEST(RecordReader, LineEndsOfCrAloneAreNamed)
{
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // "" the three values read
    };
    const std::string cr = "sulvo: file \"params.txt\", record 1: its line ends are CR (old Mac text)";
    const std::vector<Case> cases = {
        {"LF", "1\n2\n3\n", ""},
        {"CR LF", "1\r\n2\r\n3\r\n", ""},
        {"CR LF, the last line ended by CR alone", "1\r\n2\r\n3\r", ""},
        {"CR alone", "1\r2\r3\r", cr},
        {"CR alone, no line end after the last record", "1\r2\r3", cr},
        {"CR alone after blank records", "\r\r1\r2\r3\r", cr},
        // The first line ended by LF, the others by CR alone: named at the
        // record from which they run together, not as a file too short.
        {"LF, then CR alone", "1\n2\r3\r",
         "sulvo: file \"params.txt\", record 2: its line ends from this record on are CR alone (old Mac text)"},
        {"LF after blank lines, then CR alone", "1\n\n2\n3\r4\r", "record 4: its line ends from this record on"},
        {"UTF-16 text", std::string("1\0\r\0\n\0", 6), "record 1: holds non-text bytes: a NUL byte at column 2"},
        // One CR alone in a line ended by LF.
        {"stray CR in the first record", "1.064E-6\r0.5\n2\n3\n",
         "sulvo: file \"params.txt\", record 1: holds a stray carriage return (CR) at column 9: a CR alone ends no"
         " record here, so the text after it would read as part of this one (records end at LF or CR LF: remove"
         " the CR)"},
        {"stray CR in a record of an LF file", "1\n2\r5\n3\n", "sulvo: file \"params.txt\", record 2: holds a stray"
                                                            " carriage return (CR) at column 2"},
        {"stray CR in a record of a CR LF file", "1\r\n\r\n2\r5\r\n3\r\n", "record 3: holds a stray carriage return"
                                                                     " (CR) at column 2"},
        {"CR CR LF", "1\r\r\n2\n3\n", "record 1: holds a stray carriage return (CR) at column 2"},
        {"stray CR in a comment", "1   ! a\rb\n2\n3\n", "record 1: holds a stray carriage return (CR) at column 8"},
        {"stray CR after a UTF-8 byte-order mark", "\xEF\xBB\xBF" "1\r5\n2\n3\n",
         "record 1: holds a stray carriage return (CR) at column 2"},
        // Two CRs alone in a line ended by LF: records of their own.
        {"CR alone, then LF", "1\r2\r3\n", cr},
        // Bytes that no text holds among the CRs: a binary file, named so
        // (it was "old Mac text", or a stray CR).
        {"binary bytes among CRs alone", "\x8F\x01\r\xE2\x9C\r\x07\x1F\r\xB4",
         "sulvo: file \"params.txt\", record 1: holds non-text bytes: the control byte 0x01 at column 2 (records are"
         " read as plain 8-bit text: is it a binary file?)"},
        {"binary bytes around one CR", "\xC1\x7F\r\x11x\n2\n3\n", "record 1: holds non-text bytes: the control byte 0x7F"
                                                                   " at column 2"},
        {"a NUL byte after CRs alone", std::string("1\r2\r\xA0\0\r", 7),
         "record 1: holds non-text bytes: a NUL byte at column 6 (records are read as plain 8-bit text: is it a UTF-16"
         " or binary file?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadFixture f(c.text);
        try {
            double a = 0, b = 0, d = 0;
            f.r.read(a);
            f.r.read(b);
            f.r.read(d);
            EXPECT_EQ(c.message, "") << "read without error";
            EXPECT_EQ(a + 10 * b + 100 * d, 321.0);
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(c.message, "") << e.what();
            if (!c.message.empty()) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }
}

// A run parameter file that is a link to a binary file (bytes drawn from a
// fixed generator, as /dev/urandom gives them): its first line holds a CR
// before its first NUL byte, or no NUL byte at all, and was refused as "old
// Mac text" or for a stray CR. It is named as no text.
TEST(RecordReader, ABinaryFileIsNamedAsNoText)
{
    for (const unsigned seed : {8u, 12u}) {
        SCOPED_TRACE(seed);
        testenv::ScratchDir dir;
        std::mt19937 g(seed);
        std::string bytes;
        for (int k = 0; k < 8192; ++k) bytes.push_back(static_cast<char>(g() & 0xFF));
        const std::string first = bytes.substr(0, bytes.find('\n'));
        ASSERT_LT(first.find('\r'), first.find('\0'));
        testenv::write_file("random.bin", bytes);
        ASSERT_EQ(symlink("random.bin", "params.in"), 0);
        try {
            RecordReader r("params.in");
            r.skip(1);
            ADD_FAILURE() << "read as a record";
        } catch (const RunError& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind("sulvo: file \"params.in\", record 1: holds non-text bytes: ", 0), 0u) << m;
            EXPECT_NE(m.find("binary file?)"), std::string::npos) << m;
        }
    }
}

// What follows a value after a blank is its comment; a comma or slash right
// after it ends it as it stands when a blank or the record's end follows. A
// comma or slash with more text right after it cuts the value short: the run
// ends naming the record, the text, the value it reads as and what would be
// dropped ("run1/results.out" would name the file "run1", "1,064e-6" be 1).
TEST(RecordReader, CommentsAndValuesCutShort)
{
    enum Type { text, real, integer, complex };
    struct Case {
        const char* record;
        Type type;
        std::string value;    // the value read (free format for numbers); "" refused
        std::string comment;  // comment kept, or the message's part when refused
    };
    const std::vector<Case> cases = {
        {"results.out", text, "results.out", ""},
        {"FP    ! kind of simulation", text, "FP", "! kind of simulation"},
        {"my results.out", text, "my", "results.out"},
        {"'run1/results.out'  ! quoted", text, "run1/results.out", "! quoted"},
        {"'a b', x", text, "a b", ""},
        {"'a b'/", text, "a b", ""},
        {"'a b'", text, "a b", ""},
        {"results.out,  ! a comma ends it", text, "results.out", ""},
        {"0.4/", real, "0.4", ""},
        {"0.4,", real, "0.4", ""},
        {"1.5D3, 7", real, "1500.", ""},
        {"(1.5,-2)/ x", complex, "(1.5,-2.)", ""},
        {"(1.5,-2)  ! pair", complex, "(1.5,-2.)", "! pair"},
        {"run1/results.out  ! results", text, "",
         "record 1: \"run1/results.out\" reads as \"run1\": a value ends at a blank, comma or slash, so"
         " \"/results.out\" would be dropped (quotes keep a text with a slash, comma or blank whole:"
         " 'run1/results.out'; a comment follows the value after a blank)"},
        {"my,run", text, "", "\"my,run\" reads as \"my\""},
        {"1,064e-6", real, "", "\",064e-6\" would be dropped (a number takes a decimal point, not a comma;"},
        {"3000/2", real, "", "\"3000/2\" reads as \"3000\""},
        {"7/8", integer, "", "\"/8\" would be dropped"},
        // Text right after a closing quote or parenthesis: the value would
        // be the quoted part alone, what follows it dropped.
        {"'res'ults.out", text, "",
         "record 1: \"'res'ults.out\" reads as \"res\": a quoted text ends at its closing quote, so \"ults.out\""
         " would be dropped (the whole text in quotes: 'results.out'; a comment follows the value after a blank)"},
        {"'sub'/r.out  ! results", text, "", "\"'sub'/r.out\" reads as \"sub\": a quoted text ends at its closing"
                                             " quote, so \"/r.out\" would be dropped (the whole text in quotes:"
                                             " 'sub/r.out';"},
        {"\"a b\",x", text, "", "\",x\" would be dropped (the whole text in quotes: \"a b,x\";"},
        {"(1.5,-2)/x", complex, "", "\"(1.5,-2)/x\" reads as \"(1.5,-2)\": a pair ends at its closing parenthesis,"
                                    " so \"/x\" would be dropped"},
        // A quote that is not closed would take the comment into the text.
        {"'results.out   ! the results", text, "",
         "record 1: \"'results.out   ! the results\": the quote ' that opens the text is not closed, so the text"
         " would take in the rest of the record"},
        {"\"", text, "", "the quote \" that opens the text is not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ReadFixture f(std::string(c.record) + "\n");
        try {
            std::string got;
            double d = 0;
            int i = 0;
            std::complex<double> z;
            switch (c.type) {
            case text: f.r.read(got, 80); got = trim(got); break;
            case real: f.r.read(d); got = free_real(d); break;
            case integer: f.r.read(i); got = free_int(i); break;
            case complex: f.r.read(z); got = free_complex(z); break;
            }
            EXPECT_EQ(got, c.value);
            EXPECT_EQ(f.r.comment(), c.comment);
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_EQ(c.value, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.comment), std::string::npos) << e.what();
        }
    }
}

// A record that begins with a comma or a slash holds no value; every read is
// of a value that is due, so it is a bad record, named with the file and the
// record (the variable is not left as it was, to be read as a value nobody
// wrote). An unquoted absolute path reads as no value too: the refusal shows
// it quoted.
TEST(RecordReader, ARecordWithoutValueIsABadRecord)
{
    enum Type { text, real, integer, complex };
    struct Case {
        const char* record;
        Type type;
        std::string message;  // its part
    };
    const std::string none = "sulvo: file \"params.txt\", record 2: ";
    const std::vector<Case> cases = {
        {"/ 3.0e-5   ! p12", real,
         none + "\"/\" holds no value: a value ends at a blank, comma or slash, so a record that begins with a slash"
                " is empty (a value is due at this record)"},
        {", 7", integer, none + "\",\" holds no value: a value ends at a blank, comma or slash, so a record that"
                                " begins with a comma is empty"},
        {",(1,2)", complex, none + "\",(1,2)\" holds no value"},
        {"/data/run.par", text,
         none + "\"/data/run.par\" holds no value: a value ends at a blank, comma or slash, so a record that begins"
                " with a slash is empty (a value is due at this record; quotes keep a text with a slash, comma or"
                " blank whole: '/data/run.par')"},
        {"/", text, none + "\"/\" holds no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ReadFixture f("1\n" + std::string(c.record) + "\n3\n");
        double d = 7;
        f.r.read(d);
        d = 7;
        int i = 7;
        std::string s = "kept";
        std::complex<double> z(7, 7);
        try {
            switch (c.type) {
            case text: f.r.read(s, 80); break;
            case real: f.r.read(d); break;
            case integer: f.r.read(i); break;
            case complex: f.r.read(z); break;
            }
            ADD_FAILURE() << "read as a value: " << d << " " << i << " " << s << " " << z;
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A text read whole says the same, and an answer that is asked again
    // gets the refusal in words, the next record still to be read.
    ReadFixture f("/data/run.par\n'ok'\n");
    std::string why;
    EXPECT_EQ(f.r.read_text("", &why), "");
    EXPECT_NE(why.find("\"/data/run.par\" holds no value"), std::string::npos) << why;
    EXPECT_EQ(f.r.read_text("", &why), "ok");
    EXPECT_EQ(why, "");
    EXPECT_EQ(f.r.record(), 2);
}

// A record is named by the read that takes it and by nothing else: a record
// read or passed over without a name after a named read is named by its
// number alone (a name kept from the read before would point the user at the
// wrong record); a line at fault that a look-ahead met is named by the read
// that takes it; a refusal after a read names the record read; the names kept
// for later checks are those the reads gave.
TEST(RecordReader, ARecordIsNamedByTheReadThatTakesIt)
{
    struct Case {
        const char* what;
        std::string text;
        std::function<void(RecordReader&)> reads;
        std::string message;  // its part, from the file's name on
    };
    double d = 0;
    const std::string file = "sulvo: file \"params.txt\", ";
    const std::vector<Case> cases = {
        {"a value that cannot be read, after a named read", "1\nx\n",
         [&](RecordReader& r) { r.read(d, "lambda"); r.read(d); },
         file + "record 2: \"x\" cannot be read as a real number: a text line stands where a value is due"},
        {"a line too long, after a named read", "1\n" + std::string(max_record_bytes + 1, '1') + "\n",
         [&](RecordReader& r) { r.read(d, "lambda"); r.read(d); }, file + "record 2: the line is longer than"},
        {"the end of the file, after a named read", "1\n",
         [&](RecordReader& r) { r.read(d, "lambda"); r.read(d); },
         file + "record 1: end of file after this record, the last of the file: a value is missing (the file"},
        {"a title passed over, after a named read", "1\n" + std::string(max_record_bytes + 1, 't') + "\n",
         [&](RecordReader& r) { r.read(d, "lambda"); r.skip(); }, file + "record 2: the line is longer than"},
        {"a line at fault met by a look-ahead", "1\n\n2\r5\n",
         [&](RecordReader& r) { r.read(d, "nx"); EXPECT_FALSE(r.at_end()); r.read(d, "sample (1,1)"); },
         file + "record 3 (sample (1,1)): holds a stray carriage return (CR) at column 2"},
        {"a text line where a number is due", "1\ntitle\n",
         [&](RecordReader& r) { r.read(d, "fenx"); r.read(d, "feny"); },
         file + "record 2 (feny): \"title\" cannot be read as a real number: a text line stands where feny is due"},
        {"a refusal after the read and a look-ahead over blank lines", "1\n2\n\n\n",
         [&](RecordReader& r) { r.read(d, "fenx"); r.read(d, "feny"); EXPECT_TRUE(r.at_end()); r.refuse("refused"); },
         file + "record 2 (feny): refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadFixture f(c.text);
        try {
            c.reads(f.r);
            ADD_FAILURE() << "read without error";
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The names kept are the reads' own: a record read without a name has none.
    ReadFixture f("1\n2\n3\n");
    f.r.keep_names();
    f.r.read(d, "fenx");
    f.r.read(d);
    f.r.read(d, "ndimx");
    EXPECT_EQ(record_of("params.txt", "fenx"), 1);
    EXPECT_EQ(record_name("params.txt", 2), "");
    EXPECT_EQ(record_of("params.txt", "ndimx"), 3);
    EXPECT_EQ(record_words({f.r.last()}), "record 3 (ndimx)");
}

// A title (or a spare record) is the next line, blank or not (stored files
// hold blank titles), so a blank line put before one for spacing is read as
// that record, and every record after it one line late: the value read first
// after the group is the group's last line. A refusal of the shifted kind (a
// text where a number is due, a value outside its range or none of its
// keywords) names that blank line as the likely cause, in place of a record
// missing above, when the value read first after its group is what that last
// line would be (a text where a number is due, a text of no letter or digit),
// whatever group it stands in, the first of several blank lines, the first of
// several groups. A blank title in its place (the value after it reads as a
// value), or a refusal that no shift explains (the line's own form), keeps
// its words.
TEST(RecordReader, ABlankLineReadAsATitleIsNamedInTheRefusalThatFollows)
{
    struct Case {
        const char* what;
        std::string text;
        std::function<void(RecordReader&)> reads;
        std::string message;  // whole; "" read without error
    };
    double d = 0;
    std::string s;
    const std::string file = "sulvo: file \"params.txt\", ";
    const auto blank = [](int line) {
        return "line " + std::to_string(line) + " of \"params.txt\" is blank where a title is due: a title is the"
               " next line, blank or not, so a blank line put before a title is read as that title, and every record"
               " after it is read one line late (spacing goes after a title: where a value is due, a blank line is"
               " passed over)";
    };
    const auto blank_spare = [](int line) {
        return "line " + std::to_string(line) + " of \"params.txt\" is blank where a spare record is due: a spare"
               " record is the next line, blank or not, so a blank line put before a spare record is read as that"
               " record, and every record after it is read one line late (spacing goes after the spare records:"
               " where a value is due, a blank line is passed over)";
    };
    // fenx, two titles, brasn, then the file's last records.
    const auto two_titles = [&](RecordReader& r) {
        r.read(d, "fenx");
        r.skip(2);
        r.read(d, "brasn");
        validate::read(r, d, "brasw", validate::positive());
    };
    // fenx, two titles, the basis, refused as the run parameter reader does.
    const auto basis = [&](RecordReader& r) {
        r.read(d, "fenx");
        r.skip(2);
        r.read_keyword(s, 2, "base");
        if (!same(s, "HG") && !same(s, "LG") && !same(s, "FM"))
            r.refuse("error in the TEM basis: base= \"" + std::string(trim(s)) +
                     "\" is none of \"HG\", \"LG\", \"FM\"" + r.shift_cause());
    };
    // The kind, refused as the driver does.
    const auto kind = [&](RecordReader& r) {
        r.read_keyword(s, 80, "simu");
        if (!same(s, "FP") && !same(s, "DC"))
            r.refuse("error in the kind of simulation: simu= \"" + std::string(trim(s)) + "\" is none of FP, DC" +
                     r.shift_cause());
    };
    // fenx, two titles, the alignment flag (any text), two spare records, the kind.
    const auto alignment_then_kind = [&](RecordReader& r) {
        r.read(d, "fenx");
        r.skip(2);
        r.read_keyword(s, 1, "autoalig");
        r.skip(2, RecordReader::spares);
        kind(r);
    };
    const std::vector<Case> cases = {
        {"a blank line before a group of two titles", "0.4\n\n***** Lengths *****\n-----\n3000.\n3000.\n",
         two_titles,
         file + "record 4 (brasn): \"-----\" cannot be read as a real number: a text line stands where brasn is due; " +
             blank(2)},
        {"a blank line before the second title", "0.4\n***** Lengths *****\n\n-----\n3000.\n3000.\n", two_titles,
         file + "record 4 (brasn): \"-----\" cannot be read as a real number: a text line stands where brasn is due; " +
             blank(3)},
        {"a blank first line before a single title", "\n***** Grid *****\n0.4\n",
         [&](RecordReader& r) { r.skip(1); r.read(d, "fenx"); },
         file + "record 2 (fenx): \"*****\" cannot be read as a real number: a text line stands where fenx is due; " +
             blank(1)},
        // The keyword read from the second title, refused by its reader.
        {"a blank line before the titles of a keyword", "0.4\n\n***** Input beam *****\n-----\nHG\n", basis,
         file + "record 4 (base): error in the TEM basis: base= \"--\" is none of \"HG\", \"LG\", \"FM\"; " + blank(2)},
        {"a blank line before the second title of a keyword", "0.4\n***** Input beam *****\n\n-----\nHG\n", basis,
         file + "record 4 (base): error in the TEM basis: base= \"--\" is none of \"HG\", \"LG\", \"FM\"; " + blank(3)},
        // Further down: the keyword taken from the second title, the next
        // title from the keyword's record, the kind from the title.
        {"a blank line before the titles of a keyword, the kind refused further down",
         "0.4\n\n***** Alignment *****\n-----\nN\n***** Simulation *****\nFP\n",
         [&](RecordReader& r) {
             r.read(d, "fenx");
             r.skip(2);
             r.read(s, 1, "autoalig");
             r.skip(1);
             r.read(s, 80, "simu");
             r.refuse("error in the kind of simulation: simu= \"" + std::string(trim(s)) + "\" is none of FP, DC" +
                      r.shift_cause());
         },
         file + "record 6 (simu): error in the kind of simulation: simu= \"*****\" is none of FP, DC; " + blank(2)},
        {"a blank line before the second title of a keyword any text passes, the kind refused further down",
         "0.4\n***** Alignment *****\n\n-----\nN\n-\n-\nFP\n", alignment_then_kind,
         file + "record 7 (simu): error in the kind of simulation: simu= \"-\" is none of FP, DC; " + blank(3)},
        {"a blank line before the last spare record", "0.4\n***** Alignment *****\n-----\nN\n-\n\n-\nFP\n",
         alignment_then_kind,
         file + "record 7 (simu): error in the kind of simulation: simu= \"-\" is none of FP, DC; " + blank_spare(6)},
        {"two blank lines before a group of two titles", "0.4\n\n\n***** Lengths *****\n-----\n3000.\n", two_titles,
         file + "record 4 (brasn): \"*****\" cannot be read as a real number: a text line stands where brasn is due; " +
             blank(2)},
        {"two blank lines before a single title", "\n\n***** Grid *****\n0.4\n",
         [&](RecordReader& r) { r.skip(1); r.read(d, "fenx"); },
         file + "record 3 (fenx): \"*****\" cannot be read as a real number: a text line stands where fenx is due; " +
             blank(1)},
        {"spacing before two groups, the first refused further down",
         "0.4\n\n***** Alignment *****\n-----\nN\n\n-\n-\nFP\n", alignment_then_kind,
         file + "record 7 (simu): error in the kind of simulation: simu= \"-\" is none of FP, DC; " + blank(2)},
        // Controls: a blank title in its place, and spacing that shifts nothing.
        {"a blank second title", "0.4\n***** Lengths *****\n\n3000.\n3000.\n", two_titles, ""},
        {"a blank line before a title whose second line is blank", "0.4\n\n***** Lengths *****\n\n3000.\n3000.\n",
         two_titles, ""},
        {"a blank second title, a mistyped number after it", "0.4\n***** Lengths *****\n\n3O00.\n3000.\n",
         two_titles, file + "record 4 (brasn): \"3O00.\" cannot be read as a real number"},
        {"a blank second title, a range refused after it", "0.4\n***** Lengths *****\n\n3000.\n-3000.\n", two_titles,
         file + "record 5 (brasw): brasw= -3000. is outside its allowed range (a finite real > 0)" +
             record_may_be_missing},
        {"a blank first title, its underline kept, a text line below", "0.4\n\n-----\n3000.\nabc\n", two_titles,
         file + "record 5 (brasw): \"abc\" cannot be read as a real number: a text line stands where brasw is due" +
             record_may_be_missing},
        {"a blank first title, its underline kept, a mistyped keyword after it", "0.4\n\n-----\nHX\n", basis,
         file + "record 4 (base): error in the TEM basis: base= \"HX\" is none of \"HG\", \"LG\", \"FM\""},
        {"a blank last spare record in its place, a mistyped kind after it",
         "0.4\n***** Alignment *****\n-----\nN\n-\n\nFX\n", alignment_then_kind,
         file + "record 7 (simu): error in the kind of simulation: simu= \"FX\" is none of FP, DC"},
        {"a blank line below the refused record", "0.4\n***** Lengths *****\n-----\nx\n\n", two_titles,
         file + "record 4 (brasn): \"x\" cannot be read as a real number: a text line stands where brasn is due" +
             record_may_be_missing},
        // A shift found, then a fault of a line's own form: not its doing.
        {"a blank line before the titles of a keyword, a value cut short further down",
         "0.4\n\n***** Alignment *****\n-----\nN\n-\nF,P\n", alignment_then_kind,
         file + "record 7 (simu): \"F,P\" reads as \"F\": a value ends at a blank, comma or slash, so \",P\" would be"
                " dropped (quotes keep a text with a slash, comma or blank whole: 'F,P'; a comment follows the value"
                " after a blank)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadFixture f(c.text);
        try {
            c.reads(f.r);
            EXPECT_EQ(c.message, "") << "read without error";
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Blank lines before a record that a look-ahead reads (the reader looking
// whether a value is left, as the map and beam files' sample counts do) are
// records too: the record found, good or bad, is named by its line in the file.
TEST(RecordReader, LookAheadCountsTheBlankLinesBeforeARecord)
{
    enum Then { read_value, count_left };
    struct Case {
        const char* what;
        std::string text;     // after the record "1" and three blank lines (" ", "", "\t")
        Then then;
        std::string message;  // its part; "" none: the value or the first number left is at record 5
    };
    const std::vector<Case> cases = {
        {"a value", "2\n", read_value, ""},
        {"numbers left", "2\n3\n", count_left, ""},
        {"a NUL byte", std::string("2\0\n", 3), read_value, "record 5: holds non-text bytes: a NUL byte at column 2"},
        {"line ends of CR alone", "2\r3\r", read_value, "record 5: its line ends from this record on are CR alone"},
        {"an unreadable value", "x\n", read_value, "record 5: \"x\" cannot be read as a real number"},
        {"a value cut short", "1,5\n", read_value, "record 5: \"1,5\" reads as \"1\""},
        {"a record without value", "/ 2\n", read_value, "record 5: \"/\" holds no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadFixture f("1\n \n\n\t\n" + c.text);
        try {
            double d = 0;
            f.r.read(d);
            EXPECT_FALSE(f.r.at_end());
            if (c.then == count_left) {
                long first = 0;
                EXPECT_EQ(f.r.count_numbers_left(&first), 2);
                EXPECT_EQ(first, 5);
            } else {
                f.r.read(d);
                EXPECT_EQ(d, 2.0);
                EXPECT_EQ(f.r.record(), 5);
            }
            EXPECT_EQ(c.message, "") << "read without error";
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(c.message, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Blank lines at the end: the file ends at its last line.
    ReadFixture f("1\n\n  \n");
    double d = 0;
    f.r.read(d);
    EXPECT_TRUE(f.r.at_end());
    EXPECT_EQ(f.r.record(), 3);
}

namespace {

// An input that never ends: `pattern` repeated, served in chunks of 4096
// bytes, the bytes served counted. Past 64 MiB it ends all the same, so that a
// reader that takes in the whole of a line ends here too (with the line in
// memory). `signal_after`: the bytes after which a stop signal is recorded, as
// the handler does (0: none).
class EndlessInput : public std::streambuf {
public:
    static constexpr long long cap = 64LL << 20;
    explicit EndlessInput(std::string pattern, long long signal_after = 0)
        : pattern_(std::move(pattern)), signal_after_(signal_after)
    {
    }
    long long served() const { return served_; }

protected:
    int_type underflow() override
    {
        if (served_ >= cap) return traits_type::eof();
        for (char& c : buf_) c = pattern_[static_cast<std::size_t>(phase_++ % pattern_.size())];
        served_ += static_cast<long long>(sizeof buf_);
        if (signal_after_ > 0 && served_ >= signal_after_) stopsignal::g_signal = SIGTERM;
        setg(buf_, buf_, buf_ + sizeof buf_);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    std::string pattern_;
    long long signal_after_;
    long long served_ = 0;
    long long phase_ = 0;
    char buf_[4096];
};

// 64 KiB of bytes of every value, in a fixed random order.
std::string random_bytes()
{
    std::mt19937 gen(53);
    std::string s(1 << 16, ' ');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

}  // namespace

// Whatever an input holds, the reader takes at most one record of
// max_record_bytes bytes: a longer line, a NUL byte or a CR alone is refused
// as it comes (status 2, the file or the terminal and the line named, with the
// name of the record due), a few KiB into an input that never ends (/dev/zero,
// random bytes, one endless line from a pipe). A stop signal ends a read of
// an endless input of short records, which never waits for input.
TEST(RecordReader, InputIsReadInBoundedLines)
{
    struct Case {
        const char* what;
        std::string pattern;
        const char* name;     // the stream's name
        std::string message;  // its part
    };
    const std::string longer = "the line is longer than " + std::to_string(textio::max_record_bytes) + " bytes";
    const std::vector<Case> cases = {
        {"one endless line", "y", "params.txt", "file \"params.txt\", record 1 (lambda): " + longer},
        {"NUL bytes (/dev/zero)", std::string(1, '\0'), "params.txt",
         "file \"params.txt\", record 1 (lambda): holds non-text bytes: a NUL byte at column 1"},
        {"CR alone", "1\r", "params.txt", "record 1 (lambda): its line ends are CR (old Mac text)"},
        {"random bytes (/dev/urandom)", random_bytes(), "params.txt", "file \"params.txt\", record 1 (lambda): "},
        {"NUL bytes on the terminal", std::string(1, '\0'), "terminal",
         "sulvo: terminal input, line 1 (lambda): holds non-text bytes: a NUL byte at column 1 (answers are read as"
         " plain 8-bit text"},
        {"one endless line on the terminal", "y", "terminal", "sulvo: terminal input, line 1 (lambda): " + longer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EndlessInput input(c.pattern);
        std::istream in(&input);
        RecordReader r(in, c.name);
        try {
            double v = 0;
            r.read(v, "lambda");
            ADD_FAILURE() << "read as a value: " << v;
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_LE(input.served(), static_cast<long long>(textio::max_record_bytes) + 4096);
    }

    // A record of max_record_bytes bytes is read, also with a CR LF line end;
    // one byte more is refused.
    const std::string full = "1" + std::string(textio::max_record_bytes - 1, ' ');
    for (const std::string end : {"\n", "\r\n"}) {
        std::istringstream in(full + end + full + " " + end);
        RecordReader r(in, "params.txt");
        double v = 0;
        r.read(v);
        EXPECT_EQ(v, 1.0);
        EXPECT_THROW(r.read(v), RunError);
        EXPECT_EQ(r.record(), 1);
    }

    // Records of numbers that never end (a map file's samples from a pipe):
    // a stop signal that comes during the read ends it.
    EndlessInput numbers("0\n", 1 << 20);
    std::istream in(&numbers);
    RecordReader r(in, "CARTES/pipe.map");
    EXPECT_THROW(r.count_numbers_left(), stopsignal::Stopped);
    stopsignal::g_signal = 0;
    EXPECT_LT(numbers.served(), 2 << 20);
}

// A file list, run parameter file or mirror file is read no further than
// the check of the standard streams looks (within_look): its first
// look_ahead_records lines that hold more than blanks and its first
// look_ahead_bytes bytes. Blank lines without end, or values without end,
// are refused at the bound, naming it, and no more than a block past it is
// read; a value whose line ends at the last byte of the bound is read, one
// byte later it is refused; blank lines do not count as records. Read
// without a bound, 256 MiB of line ends before the file list's records took
// the run 22 s, and a map named below 4.2 MB of blank lines was read
// without the streams ever being compared with it.
TEST(RecordReader, WithinTheLookNoLineBeyondItsBoundsIsRead)
{
    const std::string bytes =
        "lies beyond the first " + std::to_string(look_ahead_bytes) + " bytes (4 MiB) of the file";
    const std::string records = "is the " + std::to_string(look_ahead_records + 1) +
                                "th line that holds more than blanks, beyond the " + std::to_string(look_ahead_records);
    struct Endless {
        const char* what;
        std::string pattern;
        std::string message;
        long long most;  // bytes served at most
    };
    const Endless endless[] = {
        {"blank lines", "\n",
         "file \"params.txt\", record " + std::to_string(look_ahead_bytes + 1) + " (lambda): " + bytes,
         static_cast<long long>(look_ahead_bytes) + 8192},
        {"CR LF blank lines", "\r\n", bytes, static_cast<long long>(look_ahead_bytes) + 8192},
        {"blanks without a line end", " ", "the line is longer than", 1 << 20},
        {"values", "1\n", "file \"params.txt\", record " + std::to_string(look_ahead_records + 1) + ": " + records,
         4 * look_ahead_records + 8192},
    };
    for (const Endless& c : endless) {
        SCOPED_TRACE(c.what);
        EndlessInput input(c.pattern);
        std::istream in(&input);
        RecordReader r(in, "params.txt");
        r.within_look();
        try {
            double v = 0;
            for (long k = 0; k < look_ahead_records; ++k) r.read(v, c.pattern == "1\n" ? "" : "lambda");
            r.read(v);
            ADD_FAILURE() << "read beyond the bound";
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_LE(input.served(), c.most);
    }

    // The bound's last byte, and the one after it.
    for (const std::size_t blanks : {look_ahead_bytes - 2, look_ahead_bytes - 1}) {
        SCOPED_TRACE(blanks);
        std::istringstream in(std::string(blanks, '\n') + "7\n");
        RecordReader r(in, "params.txt");
        r.within_look();
        double v = 0;
        if (blanks + 2 <= look_ahead_bytes) {
            r.read(v);
            EXPECT_EQ(v, 7.0);
        } else {
            EXPECT_THROW(r.read(v), RunError);
        }
    }
    // Blank lines hold no record: the last record after more blank lines
    // than the bound has records is read.
    std::string text(2 * look_ahead_records, '\n');
    for (long k = 0; k < look_ahead_records; ++k) text += "2 ! a value\n\n";
    std::istringstream in(text);
    RecordReader r(in, "params.txt");
    r.within_look();
    double v = 0;
    for (long k = 0; k < look_ahead_records; ++k) r.read(v);
    EXPECT_EQ(v, 2.0);
    EXPECT_TRUE(r.at_end());
}

// The end of a file where a record is due is named at the file's last line,
// as the user counts them (blank lines included), not at one past it.
TEST(RecordReader, EndOfFileNamesTheLastLine)
{
    struct Case {
        const char* what;
        std::string text;
        int reads;            // values read before the read past the end
        bool skip;            // that read passes over a record
        std::string message;  // its part
    };
    const std::vector<Case> cases = {
        {"a value after a blank line", "1\n\n", 1, false,
         "record 2: end of file after this record, the last of the file: a value is missing"},
        {"no line end after the last record", "1\n2", 2, false, "record 2: end of file after this record"},
        {"a record passed over", "1\n", 1, true, "record 1: end of file after this record, the last of the file: a"
                                                 " record is missing"},
        {"an empty file", "", 0, false, "sulvo: file \"params.txt\": end of file: the file is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadFixture f(c.text);
        try {
            double a = 0;
            for (int k = 0; k < c.reads; ++k) f.r.read(a);
            if (c.skip) f.r.skip(1);
            else f.r.read(a);
            ADD_FAILURE() << "read past the end";
        } catch (const RunError& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// An input given as a named pipe is read once: a later reading of the name
// is served the text of the first (a pipe's writer sends its file once), and
// a new writer at the pipe is not read. A name that is no longer a pipe is
// read as the file it now is: a pipe replaced by a regular file (the user
// gave the file itself, between two points of a scan) is read anew, its own
// text and not the pipe's. Served the kept text whatever the name had
// become, the run read the pipe's old values in place of the file's.
TEST(RecordReader, APipeReadOnceServesItsTextUntilItsNameIsAnotherFile)
{
    testenv::ScratchDir dir;
    const std::string name = dir.path() + "/run.par";
    const auto first_value = [&name] {
        RecordReader r(name);
        double v = 0;
        r.read(v);
        return v;
    };
    {
        const testenv::FifoWriter writer(name, "1.5 ! the pipe's first text\n");
        ASSERT_TRUE(writer.started());
        EXPECT_EQ(first_value(), 1.5);
    }
    {
        // Left waiting for a reader, and ended with the object.
        const testenv::FifoWriter writer(name, "9.5 ! a second writer's text\n");
        ASSERT_TRUE(writer.started());
        EXPECT_EQ(first_value(), 1.5) << "the pipe read again";
    }
    std::filesystem::remove(name);
    testenv::write_file(name, "2.5 ! the regular file's text\n");
    EXPECT_EQ(first_value(), 2.5) << "a regular file served the pipe's kept text";
}

TEST(RecordReader, TokenParsing)
{
    double d;
    int i;
    EXPECT_TRUE(parse_real("1", d)); EXPECT_EQ(d, 1.0);
    EXPECT_TRUE(parse_real(".5", d)); EXPECT_EQ(d, 0.5);
    EXPECT_TRUE(parse_real("3.D3", d)); EXPECT_EQ(d, 3000.0);
    EXPECT_TRUE(parse_real("-1d-9", d)); EXPECT_EQ(d, -1e-9);
    EXPECT_TRUE(parse_real("+2e1", d)); EXPECT_EQ(d, 20.0);
    EXPECT_FALSE(parse_real("1e", d));
    EXPECT_FALSE(parse_real("e5", d));
    EXPECT_FALSE(parse_real("1.2.3", d));
    // Named values that are not finite, any case; a name that begins as one is none.
    EXPECT_TRUE(parse_real("NaN", d)); EXPECT_TRUE(std::isnan(d));
    EXPECT_TRUE(parse_real("-inf", d)); EXPECT_EQ(d, -HUGE_VAL);
    EXPECT_TRUE(parse_real("-Infinity", d)); EXPECT_EQ(d, -HUGE_VAL);
    EXPECT_FALSE(parse_real("inf.map", d));
    EXPECT_TRUE(parse_int("-12", i)); EXPECT_EQ(i, -12);
    EXPECT_FALSE(parse_int("2.", i));
    EXPECT_FALSE(parse_int("99999999999", i));
}

TEST(RecordReader, DelimitersDependOnTheType)
{
    // Parentheses pair values only for a complex read, quotes delimit only texts.
    ReadFixture f("(a b) text\n"
                  "( 1.5 , -2 )  ! blanks inside the pair\n"
                  "'it''s here' rest\n"
                  "'1.5'\n");
    std::string s;
    f.r.read(s, 10);
    EXPECT_EQ(s, fixed("(a", 10));
    std::complex<double> z;
    f.r.read(z);
    EXPECT_EQ(z, std::complex<double>(1.5, -2.0));
    f.r.read(s, 10);
    EXPECT_EQ(s, fixed("it's here", 10));
    double d = 0;
    EXPECT_THROW(f.r.read(d), RunError);
}

TEST(Files, OpenFailuresNameTheFile)
{
    try {
        RecordReader r("/nonexistent/run.par");
        FAIL();
    } catch (const RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find("\"/nonexistent/run.par\", record 1"), std::string::npos) << e.what();
    }
    try {
        OutFile f("/nonexistent/out.txt", OutFile::create);
        FAIL();
    } catch (const RunError& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find("\"/nonexistent/out.txt\""), std::string::npos) << e.what();
    }
}

// An output that cannot be opened says why, from the error of the open.
TEST(Files, OpenFailuresSayWhy)
{
    testenv::ScratchDir dir;
    std::filesystem::create_directory("sub");
    std::filesystem::create_symlink("loop_b", "loop_a");
    std::filesystem::create_symlink("loop_a", "loop_b");
    struct Case {
        std::string path;
        std::string why;
    };
    std::vector<Case> cases = {
        {"sub", "is a directory"},
        {"nodir/out.txt", "its directory does not exist"},
        {"loop_a", "a loop of symbolic links"},
        {"out.txt/inner", "not a directory"},
    };
    // A folder that is there and makes no new file (the kernel's /proc, which
    // refuses every other user at its permissions): the system's own words.
    if (geteuid() == 0) cases.push_back({"/proc/out.txt", "no such file or directory"});
    testenv::write_file("out.txt", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (const OutFile::Mode mode : {OutFile::create, OutFile::append}) {
            try {
                OutFile f(c.path, mode);
                ADD_FAILURE() << "opened";
            } catch (const RunError& e) {
                EXPECT_EQ(e.status, 2);
                EXPECT_NE(std::string(e.what()).find("\"" + c.path + "\""), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("cannot be opened for writing (" + c.why + ")"), std::string::npos)
                    << e.what();
            }
        }
        try {
            HistoryFile h(c.path);
            ADD_FAILURE() << "opened";
        } catch (const RunError& e) {
            EXPECT_NE(std::string(e.what()).find("(" + c.why + ")"), std::string::npos) << e.what();
        }
        // A field file, written under a temporary, fails as the plain opening would.
        try {
            textio::WholeFile w(c.path);
            ADD_FAILURE() << "opened";
        } catch (const RunError& e) {
            const std::string want = "\"" + c.path + "\": cannot be opened for writing (" + c.why + ")";
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    }
    // The results file appended to: missing, or there but not writable.
    try {
        OutFile f("nodir/results.out", OutFile::append_existing);
        ADD_FAILURE() << "opened";
    } catch (const RunError& e) {
        EXPECT_NE(std::string(e.what()).find("(the results file must exist)"), std::string::npos) << e.what();
    }
    try {
        OutFile f("sub", OutFile::append_existing);
        ADD_FAILURE() << "opened";
    } catch (const RunError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be opened for appending (is a directory)"), std::string::npos)
            << e.what();
    }
}

TEST(Files, AnOpeningRefusedByPermissionsSaysSo)
{
    // The super-user opens a file whatever its permissions say.
    if (geteuid() == 0) GTEST_SKIP() << "run as root: permissions refuse the super-user nothing";
    testenv::ScratchDir dir;
    std::filesystem::create_directory("locked");
    std::filesystem::permissions("locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    for (const OutFile::Mode mode : {OutFile::create, OutFile::append}) {
        try {
            OutFile f("locked/new.txt", mode);
            ADD_FAILURE() << "opened";
        } catch (const RunError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot be opened for writing (permission denied)"),
                      std::string::npos)
                << e.what();
        }
    }
    try {
        HistoryFile h("locked/new.txt");
        ADD_FAILURE() << "opened";
    } catch (const RunError& e) {
        EXPECT_NE(std::string(e.what()).find("(permission denied)"), std::string::npos) << e.what();
    }
    std::filesystem::permissions("locked", std::filesystem::perms::owner_all);
}

TEST(ModeFlag, LockIsExactTextWithTrailingBlanksDropped)
{
    struct Case { const char* flag; bool lock; } cases[] = {
        {"lock", true}, {"lock     ", true}, {"Lock", false}, {"LOCK", false},
        {" lock", false}, {"unlock", false}, {"locked", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_lock(c.flag), c.lock) << '"' << c.flag << '"';
}

TEST(ReportRows, LabelValueUnitAndListRecords)
{
    EXPECT_EQ(value_row("Recycled beam power=", 1234.5, "W").str(), "Recycled beam power= 1.23450E+03W");
    EXPECT_EQ(value_row("Q=", -0.5).str(), "Q=-5.00000E-01");
    EXPECT_EQ(value_row("x=", 0.0, "rad", 13, 6).str(), "x= 0.000000E+00rad");
    EXPECT_EQ(value_row("p=", 2.5e-120, "W").str(), "p= 2.50000-120W");
    EXPECT_EQ(text_row(" ").str(), "  ");
    EXPECT_EQ(text_row("X arm cavity").str(), " X arm cavity");
    EXPECT_EQ(count_row("Number of iteration=", 57).str(), " Number of iteration= 57");
    EXPECT_EQ(blank_row().str(), "");
}
