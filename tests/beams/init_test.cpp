// Run parameter file, parameter summary and file naming rules.
#include "beams/init.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/testenv.hpp"
#include "files/textio.hpp"

namespace {

// A realistic run parameter file: 66 records (titles, spares, a blank passed-over
// record, comments after the values) and one more record that is never read.
std::vector<std::string> sample_records()
{
    return {
        "Sulvo run parameters: 128 x 128 grid, X arm",  // 1
        "0.7          ! fenx (m)",                        // 2
        "0.7          ! feny (m)",                        // 3
        "128          ! ndimx",                           // 4
        "128          ! ndimy",                           // 5
        "1.0E-9       ! eps_cav",                         // 6
        "1.D-8        ! eps_rec, Fortran exponent letter",// 7
        "********** Initial beam **********",             // 8
        "title record, anything goes: 1, 2 / 3",          // 9
        "FM           ! base",                            // 10
        "cos          ! lgtype",                          // 11
        "0.02         ! w0 (m)",                          // 12
        "0.05         ! rflat (m)",                       // 13
        "-1234567.0   ! posit: too wide for its field",   // 14
        "125.0        ! p0 (W)",                          // 15
        "0.1          ! pbl (W)",                         // 16
        "0.           ! pbl2 (W)",                        // 17
        "0.5          ! pbl3, not in the summary",        // 18
        "0            ! m",                               // 19
        "0            ! n",                               // 20
        "flat_beam.dat  ! filene0_fm",                    // 21
        "1.5e-6       ! tete0 (rad)",                     // 22
        "0.0          ! phie0 (rad)",                     // 23
        "-0.001       ! txe0 (m)",                        // 24
        "0.0          ! tye0 (m)",                        // 25
        "1.064E-6     ! lambda (m)",                      // 26
        "********** Video sidebands **********",          // 27
        "",                                               // 28: a blank passed-over record
        "125.5        ! fm (Hz)",                         // 29
        "6264080.0    ! fm2 (Hz)",                        // 30
        "999.         ! fm3, not in the summary",         // 31
        "********** Audio sidebands **********",          // 32
        "-----",                                          // 33
        "100.0        ! nug (Hz)",                        // 34
        "********** Lengths **********",                  // 35
        "   ",                                            // 36
        "300.0        ! brasn (m)",                       // 37
        "3000         ! brasw (m), an integer token",     // 38
        "6.0          ! pr1pr2",                          // 39
        "11.0         ! pr2pr3",                          // 40
        "5.0          ! pr3bs",                           // 41
        "5.3          ! bsni",                            // 42
        "5.25         ! bswi",                            // 43
        "15.0         ! sr1sr2",                          // 44
        "11.5         ! sr2sr3",                          // 45
        "4.75         ! sr3bs",                           // 46
        "********** Output mode cleaner **********",      // 47
        "spare",                                          // 48
        "10.0         ! distomc",                         // 49
        "0.0021       ! womc",                            // 50
        "2.0E-7       ! tetomc",                          // 51
        "0.5          ! phiomc",                          // 52
        "0.0005       ! txomc",                           // 53
        "-0.0005      ! tyomc",                           // 54
        "********** Alignment **********",                // 55
        "spare",                                          // 56
        "N            ! autoalig",                        // 57
        "spare 58", "spare 59", "spare 60", "spare 61",   // 58-61
        "spare 62", "spare 63", "spare 64",               // 62-64
        "********** Simulation **********",               // 65
        "FP           ! kind of simulation",              // 66
        "this record is never read",                      // 67
    };
}

std::string join(const std::vector<std::string>& recs)
{
    std::string s;
    for (const auto& r : recs) s += r + "\n";
    return s;
}

// The summary expected for sample_records(), written out by hand.
std::string sample_summary()
{
    const std::vector<std::string> lines = {
        " *************** Simulation parameters ***************",
        "window x size  fenx=     0.70000m",
        "window y size  feny=     0.70000m",
        "number of x points=Nx,  ndimx=128",
        "number of y points=Ny,  ndimy=128",
        "Cavity convergence error  eps_cav= 1.00000E-09",
        "Recycling convergence error  eps_rec= 1.00000E-08",
        "  ",
        " *************** Initial beam parameters ***************",
        "TEM basis=FM",
        "Laguerre-Gauss type=cos",
        "width  w0=     0.02000m",
        "radius of the flat mode=     0.05000m",
        "beam position (waist=0)  posit=************m",
        "initial carrier power  p0=   125.00000W",
        "initial sidebands 1 power  pbl1=     0.10000W",
        "initial sidebands 2 power  pbl2=     0.00000W",
        "TEM(m,n)  m=0",
        "TEM(m,n)  n=0",
        "name of the file for flat mode=./CARTES/flat_beam.dat" + std::string(58, ' '),
        "beam tilt  tete0= 1.50000E-06rad",
        "tilt rotation  phie0= 0.00000E+00rad",
        "horizontal translation  txe0=    -0.00100m",
        "vertical translation  tye0=     0.00000m",
        "wavelength  lambda= 1.06400E-06m",
        "  ",
        " *************** Modulation frequency (Video SideBands) ***************",
        "fm1=     125.500Hz",
        "fm2= 6264080.000Hz",
        "  ",
        " *************** Gravitational Wave frequency (Audio SideBands) ***************",
        "GW frequency=   100.00000Hz",
        "  ",
        " ***** Interferometer lengths *****",
        "X arm cavity length  Xarm=   300.00000m",
        "Y arm cavity length  Yarm=  3000.00000m",
        "length PR1-PR2  PR1PR2=     6.00000m",
        "length PR2-PR3  PR2PR3=    11.00000m",
        "length PR3-BS  PR3BS=     5.00000m",
        "length BS-ITMx  BSITMx=     5.30000m",
        "length BS-ITMy  BSITMy=     5.25000m",
        "length SR1-SR2  SR1SR2=    15.00000m",
        "length SR2-SR3  SR2SR3=    11.50000m",
        "length SR3-BS  SR3BS=     4.75000m",
        "  ",
        " ***** Output Mode Cleaner *****",
        "BS-OMC length  distOMC=    10.00000m",
        "Width of the TEM00  wOMC=     0.00210m",
        "OMC tilt  tetOMC= 2.00000E-07rad",
        "OMC tilt rotation  phiOMC= 5.00000E-01rad",
        "horizontal translation  txOMC=     0.00050m",
        "vertical translation  tyOMC=    -0.00050m",
        "  ",
        " *************** Automatic alignment ***************",
        "autoalig=N",
        "  ",
        " *************** Simulation ***************",
        "kind of simulation=FP" + std::string(78, ' '),
    };
    EXPECT_EQ(lines.size(), 58u);
    return join(lines);
}

// A scratch directory holding the run parameter file "run.par"; the results
// file "summary.out" goes to its RESULTS folder (TMPDIR).
struct ParamRun {
    testenv::ScratchDir dir;
    ParamRun()
    {
        // A run of its own: the readers' warnings are said anew.
        textio::forget_said_warnings();
        init::filene0 = textio::fixed("run.par", 80);
        init::filenmir = textio::fixed("mirrors.txt", 80);
        init::filenout = textio::fixed("summary.out", 80);
    }
    void write(const std::vector<std::string>& recs) { testenv::write_file("run.par", join(recs)); }
    std::string summary() const { return testenv::read_file(dir.results() + "/summary.out"); }
};

// Runs readparam and returns the run-ending error it throws (status -1 if none).
textio::RunError readparam_error()
{
    try {
        init::readparam();
    } catch (const textio::RunError& e) {
        return e;
    }
    return textio::RunError(-1, "no error");
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(Readparam, SummaryIsByteExact)
{
    ParamRun run;
    run.write(sample_records());
    init::readparam();
    EXPECT_EQ(run.summary(), sample_summary());

    // The values themselves, including those absent from the summary.
    EXPECT_EQ(init::ndimx, 128);
    EXPECT_EQ(init::eps_rec, 1e-8);
    EXPECT_EQ(init::posit, -1234567.0);
    EXPECT_EQ(init::pbl3, 0.5);
    EXPECT_EQ(init::fm3, 999.0);
    EXPECT_EQ(init::brasw, 3000.0);
    EXPECT_EQ(init::lambda, 1.064e-6);
    EXPECT_EQ(init::simu, textio::fixed("FP", 80));
    EXPECT_EQ(init::kindfft, textio::fixed("fft2d", 80));
    EXPECT_EQ(init::filene0_fm, textio::fixed("./CARTES/flat_beam.dat", 80));
}

TEST(Readparam, SecondCallRewritesTheResultsFile)
{
    ParamRun run;
    run.write(sample_records());
    init::readparam();
    {
        textio::OutFile extra(init::results_path(), textio::OutFile::append);
        extra.line(" appended by a later stage");
    }
    // A parameter variation overwrites a value between two reads.
    init::fm = 1.0;
    init::readparam();
    EXPECT_EQ(run.summary(), sample_summary());  // only the second summary; prefix not doubled
    EXPECT_EQ(init::fm, 125.5);
}

TEST(Readparam, ReaderCases)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> records;  // record number -> new text
        std::function<void()> check;
    };
    using textio::fixed;
    const std::vector<Case> cases = {
        {"comment after a text value",
         {{66, "Main&ASB, the full detector / audio sidebands"}},
         [] { EXPECT_EQ(init::simu, fixed("Main&ASB", 80)); }},
        {"quoted text with blanks",
         {{66, "'my own run'  ! quoted"}},
         [] { EXPECT_EQ(init::simu, fixed("my own run", 80)); }},
        {"texts cut to their declared lengths",
         {{10, "HGX"}, {11, "cosine"}, {57, "Yes please"}},
         [] {
             EXPECT_EQ(init::base, "HG");
             EXPECT_EQ(init::lgtype, "cos");
             EXPECT_EQ(init::autoalig, "Y");
         }},
        {"FM with a quoted name holding a blank and a slash",
         {{21, "'beams/flat beam.dat'"}},
         [] { EXPECT_EQ(init::filene0_fm, fixed("./CARTES/beams/flat beam.dat", 80)); }},
        {"FM with nomap stays unprefixed",
         {{21, "nomap"}},
         [] { EXPECT_EQ(init::filene0_fm, fixed("nomap", 80)); }},
        {"another basis leaves the name as read",
         {{10, "HG"}, {21, "flat_beam.dat"}},
         [] { EXPECT_EQ(init::filene0_fm, fixed("flat_beam.dat", 80)); }},
        {"a name that fills the 80 characters with the prefix",
         {{21, std::string(60, 'a') + std::string(11, 'b')}},
         [] { EXPECT_EQ(init::filene0_fm, "./CARTES/" + std::string(60, 'a') + std::string(11, 'b')); }},
        {"another basis leaves a long name unused",
         {{10, "HG"}, {21, std::string(60, 'a') + std::string(25, 'b')}},
         [] { EXPECT_EQ(init::filene0_fm, std::string(60, 'a') + std::string(20, 'b')); }},
        {"D exponents and integer tokens for reals",
         {{6, "2.5D-10"}, {37, "3.D3 ! km"}, {12, "1"}},
         [] {
             EXPECT_EQ(init::eps_cav, 2.5e-10);
             EXPECT_EQ(init::brasn, 3000.0);
             EXPECT_EQ(init::w0, 1.0);
         }},
        {"a blank value record takes the next record's value and shifts the rest",
         {{49, "   "}, {55, "7.5 (a spare may hold anything)"}, {58, "Y"}, {67, "DC"}},
         [] {
             EXPECT_EQ(init::distomc, 0.0021);  // womc's value
             EXPECT_EQ(init::womc, 2.0e-7);
             EXPECT_EQ(init::txomc, -0.0005);
             EXPECT_EQ(init::tyomc, 7.5);       // from record 55
             EXPECT_EQ(init::autoalig, "Y");    // from record 58: record 57 was passed over
             EXPECT_EQ(init::simu, fixed("DC", 80));  // from record 67
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ParamRun run;
        auto recs = sample_records();
        for (const auto& [k, text] : c.records) recs[k - 1] = text;
        run.write(recs);
        init::readparam();
        c.check();
    }
}

// A keyword record (the basis, the form of a Laguerre-Gauss mode, the
// alignment flag, the kind) is decided by its first bytes, as many as the
// keyword holds: "HGX" is read as "HG", 'HG,LG' too. Such a record runs as it
// always did, but not silently: one warning line says what the keyword is and
// that the rest of the text is read as a comment. A record that holds the
// keyword alone (padded with blanks, or a comment after a blank) says nothing.
TEST(Readparam, KeywordRecordsHoldingMoreThanTheirKeyword)
{
    struct Case {
        std::vector<std::pair<int, std::string>> records;  // record number -> new text
        std::string base, lgtype, autoalig;                // as read
        std::string said;                                  // standard output ("" none)
    };
    const std::string w = " warning: file \"run.par\", ";
    const std::vector<Case> cases = {
        {{{10, "HGX          ! base"}}, "HG", "cos", "N",
         w + "record 10 (base): the keyword is \"HG\", the first 2 bytes of \"HGX\"; the rest of the text, \"X\", is"
             " read as a comment\n"},
        {{{10, "'HG,LG'      ! base, as the comma's refusal once proposed"}}, "HG", "cos", "N",
         w + "record 10 (base): the keyword is \"HG\", the first 2 bytes of \"HG,LG\"; the rest of the text, \",LG\","
             " is read as a comment\n"},
        {{{10, "LG01"}}, "LG", "cos", "N",
         w + "record 10 (base): the keyword is \"LG\", the first 2 bytes of \"LG01\"; the rest of the text, \"01\", is"
             " read as a comment\n"},
        {{{10, "LG"}, {11, "cosx"}}, "LG", "cos", "N",
         w + "record 11 (lgtype): the keyword is \"cos\", the first 3 bytes of \"cosx\"; the rest of the text, \"x\","
             " is read as a comment\n"},
        // The form of a Laguerre-Gauss mode under another basis: a record
        // the beam does not read, which warns of nothing.
        {{{10, "HG"}, {11, "LG01"}}, "HG", "LG0", "N", ""},
        {{{10, "FM"}, {11, "cosine"}}, "FM", "cos", "N", ""},
        // The alignment flag: the warning says what the keyword read does.
        {{{57, "Yes          ! autoalig"}}, "FM", "cos", "Y",
         w + "record 57 (autoalig): the keyword is \"Y\", the first byte of \"Yes\"; the rest of the text, \"es\", is"
             " read as a comment: automatic alignment of the mirror maps is on\n"},
        {{{57, "yes          ! autoalig"}}, "FM", "cos", "y",
         w + "record 57 (autoalig): the keyword is \"y\", the first byte of \"yes\"; the rest of the text, \"es\", is"
             " read as a comment: automatic alignment of the mirror maps is off (it takes \"Y\")\n"},
        // A record's control bytes reach the terminal as their codes: an
        // escape sequence that clears the screen, one that sets the window's
        // title; a UTF-8 character cut by the keyword's length shows its
        // bytes so, not half a character.
        {{{10, "HG\x1B[2J"}}, "HG", "cos", "N",
         w + "record 10 (base): the keyword is \"HG\", the first 2 bytes of \"HG\\x1B[2J\"; the rest of the text,"
             " \"\\x1B[2J\", is read as a comment\n"},
        {{{10, "LG"}, {11, "sin\x1B]0;owned\x07"}}, "LG", "sin", "N",
         w + "record 11 (lgtype): the keyword is \"sin\", the first 3 bytes of \"sin\\x1B]0;owned\\x07\"; the rest of"
             " the text, \"\\x1B]0;owned\\x07\", is read as a comment\n"},
        {{{57, "\xC3\xA9t\xC3\xA9"}}, "FM", "cos", "\xC3",
         w + "record 57 (autoalig): the keyword is \"\\xC3\", the first byte of \"\xC3\xA9t\xC3\xA9\"; the rest of the"
             " text, \"\\xA9t\xC3\xA9\", is read as a comment: automatic alignment of the mirror maps is off (it takes"
             " \"Y\")\n"},
        // The keywords as they are: nothing said.
        {{{10, "HG"}}, "HG", "cos", "N", ""},
        {{{10, "LG  ! base"}, {11, "sin"}}, "LG", "sin", "N", ""},
        {{{10, "LG"}, {11, "'R&I'  ! complex"}}, "LG", "R&I", "N", ""},
        {{{10, "FM,"}, {11, "cos/"}}, "FM", "cos", "N", ""},
        {{{10, "'HG  '"}, {11, "'cos '"}, {57, "'Y'"}}, "HG", "cos", "Y", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records.front().second);
        ParamRun run;
        auto recs = sample_records();
        for (const auto& [k, text] : c.records) recs[k - 1] = text;
        run.write(recs);
        testing::internal::CaptureStdout();
        init::readparam();
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(said.find('\x1B'), std::string::npos);
        EXPECT_EQ(init::base, c.base);
        EXPECT_EQ(init::lgtype, c.lgtype);
        EXPECT_EQ(init::autoalig, c.autoalig);
        EXPECT_EQ(init::simu, textio::fixed("FP", 80));
        // The summary shows what the run reads.
        EXPECT_TRUE(contains(run.summary(), "\nTEM basis=" + c.base + "\nLaguerre-Gauss type=" + c.lgtype + "\n"));
    }
}

// The run parameter file is read again at every point of a variation (and
// every offset point of Free): a warning said at the first reading is not
// said again, a new one is.
TEST(Readparam, AKeywordWarningIsSaidOncePerRun)
{
    ParamRun run;
    auto recs = sample_records();
    recs[9] = "HGX          ! base";
    run.write(recs);
    const std::string w = " warning: file \"run.par\", ";
    const std::string base = w + "record 10 (base): the keyword is \"HG\", the first 2 bytes of \"HGX\"; the rest of"
                                 " the text, \"X\", is read as a comment\n";
    testing::internal::CaptureStdout();
    init::readparam();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), base);
    testing::internal::CaptureStdout();
    init::readparam();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the second point";
    // The file changed between two points: its new warning is said.
    recs[56] = "Yes          ! autoalig";
    run.write(recs);
    testing::internal::CaptureStdout();
    init::readparam();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              w + "record 57 (autoalig): the keyword is \"Y\", the first byte of \"Yes\"; the rest of the text, \"es\","
                  " is read as a comment: automatic alignment of the mirror maps is on\n");
}

TEST(Readparam, InsertedBlankLinesAreNotRecords)
{
    // Blank lines in front of value records hold no value: every value stays
    // where it was and the summary is unchanged.
    ParamRun run;
    auto recs = sample_records();
    recs.insert(recs.begin() + 65, "");   // before simu
    recs.insert(recs.begin() + 1, "   "); // before fenx
    run.write(recs);
    init::readparam();
    EXPECT_EQ(run.summary(), sample_summary());
}

TEST(Readparam, BadInputEndsTheRunWithStatus2)
{
    struct Case {
        const char* what;
        std::function<void(ParamRun&)> prepare;
        std::vector<std::string> parts;  // the message must name these
        std::string absent = {};         // ... and must not hold this
    };
    const std::vector<Case> cases = {
        {"missing run parameter file", [](ParamRun&) {}, {"\"run.par\"", "record 1"}},
        {"file of 60 records",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs.resize(60);
             r.write(recs);
         },
         {"\"run.par\"", "record 60: end of file after this record, the last of the file"}},
        // The record refused is named by its name in the records reference;
        // a text line where a number is due says that a record may be
        // missing; a check of two records names both.
        {"the lambda record deleted: a title line where lambda is due",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs.erase(recs.begin() + 25);
             r.write(recs);
         },
         {"file \"run.par\", record 26 (lambda): \"**********\" cannot be read as a real number: a text line stands"
          " where lambda is due; a record may be missing above it"}},
        // The title deleted: ndimy reads eps_cav's value, a real where a
        // count is due.
        {"the title deleted: a real where a count is due",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs.erase(recs.begin());
             r.write(recs);
         },
         {"file \"run.par\", record 5 (ndimy): \"1.0E-9\" cannot be read as an integer; a record may be missing"
          " above it"}},
        // A count past the largest int is no neighbour's value: said with
        // the limit, not as a missing record.
        {"ndimx past the largest int",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[3] = "2147483648   ! ndimx";
             r.write(recs);
         },
         {"file \"run.par\", record 4 (ndimx): \"2147483648\" cannot be read as an integer: it is past the largest"
          " count an integer record can hold (2147483647)"},
         "missing"},
        {"a letter O for a zero in brasn",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[36] = "3O00.0       ! brasn (m)";
             r.write(recs);
         },
         {"file \"run.par\", record 37 (brasn): \"3O00.0\" cannot be read as a real number"}, "missing"},
        {"lambda with its exponent sign lost",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[25] = "1.064E6      ! lambda (m)";
             r.write(recs);
         },
         {"file \"run.par\", records 2 (fenx), 4 (ndimx) and 26 (lambda): fenx= 0.7 m over ndimx= 128 samples: grid"
          " step too fine for the wavelength lambda= 1064000. m"}},
        // A slash or comma directly after an unquoted value cuts it: the
        // name would be another file's, the number another value.
        {"an unquoted name cut at a slash",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[20] = "beams/flat.dat   ! the beam file";
             r.write(recs);
         },
         {"\"run.par\", record 21 (filene0_fm): \"beams/flat.dat\" reads as \"beams\"", "\"/flat.dat\" would be dropped",
          "quotes keep a text with a slash, comma or blank whole: 'beams/flat.dat'"}},
        {"a decimal comma",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[25] = "1,064e-6";
             r.write(recs);
         },
         {"record 26 (lambda): \"1,064e-6\" reads as \"1\"", "\",064e-6\" would be dropped",
          "a number takes a decimal point, not a comma"}},
        {"real in the record of ndimx",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[3] = "128.0";
             r.write(recs);
         },
         {"\"run.par\"", "record 4", "128.0"}},
        {"integer record holding 2.",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[18] = "2.";
             r.write(recs);
         },
         {"\"run.par\"", "record 19"}},
        // A beam file name that the map directory prefix would cut names
        // another file: refused with its length and limit.
        {"a beam file name cut after the prefix",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[20] = std::string(60, 'a') + std::string(15, 'b') + "  ! the beam file";
             r.write(recs);
         },
         {"\"run.par\", record 21 (filene0_fm): the beam file name \"" + std::string(60, 'a') + std::string(15, 'b') +
          "\" is 75 bytes long, beyond its limit of 71 bytes (80 with the directory \"./CARTES/\" before it): cut"
          " to its limit it would name another file"}},
        {"an absolute beam file name",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[20] = "'/data/flat.dat'";
             r.write(recs);
         },
         {"record 21 (filene0_fm): the beam file name \"/data/flat.dat\" begins with \"/\": it names a file in the map directory"
          " \"./CARTES/\" (here \"./CARTES//data/flat.dat\"), not the absolute path it looks like"}},
        {"a record without value",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[14] = "/ 1.0   ! p0";
             r.write(recs);
         },
         {"\"run.par\", record 15 (p0): \"/\" holds no value"}},
        // An output refused at its opening names no record: none is written.
        {"missing results directory",
         [](ParamRun& r) {
             r.write(sample_records());
             setenv("TMPDIR", (r.dir.path() + "/nowhere").c_str(), 1);
         },
         {"nowhere/summary.out\": cannot be opened for writing (its directory does not exist)"}, "record"},
        // A keyword's record keeps its first bytes: a quoted form the cut
        // would shorten ('HG,LG' read as "HG") is never proposed.
        {"a basis cut at a comma",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[9] = "HG,LG        ! base";
             r.write(recs);
         },
         {"record 10 (base): \"HG,LG\" reads as \"HG\": a value ends at a blank, comma or slash, so \",LG\" would"
          " be dropped (this record's text holds 2 bytes; a comment follows the value after a blank)"},
         "'HG,LG'"},
        {"a basis with text after its closing quote",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[9] = "'HG'LG       ! base";
             r.write(recs);
         },
         {"record 10 (base): \"'HG'LG\" reads as \"HG\": a quoted text ends at its closing quote, so \"LG\" would"
          " be dropped (this record's text holds 2 bytes; a comment follows the value after a blank)"},
         "'HGLG'"},
        {"a basis that begins with a comma",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[9] = ",HG          ! base";
             r.write(recs);
         },
         {"record 10 (base): \",HG\" holds no value: a value ends at a blank, comma or slash, so a record that"
          " begins with a comma is empty (a value is due at this record; this record's text holds 2 bytes)"},
         "',HG'"},
        // Where the quoted text fits, it is still proposed.
        {"a form of the Laguerre-Gauss mode cut at a comma",
         [](ParamRun& r) {
             auto recs = sample_records();
             recs[10] = "R,I          ! lgtype";
             r.write(recs);
         },
         {"record 11 (lgtype): \"R,I\" reads as \"R\"", "(quotes keep a text with a slash, comma or blank whole:"
          " 'R,I'; a comment"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ParamRun run;
        c.prepare(run);
        const textio::RunError e = readparam_error();
        EXPECT_EQ(e.status, 2);
        for (const auto& p : c.parts) EXPECT_TRUE(contains(e.what(), p)) << e.what();
        if (!c.absent.empty()) {
            EXPECT_FALSE(contains(e.what(), c.absent)) << e.what();
        }
    }
}

// Values that no propagation kernel can represent are refused at their record,
// before the results file exists: grid steps too fine for the wavelength (the
// kernel's root turns negative at the highest spatial frequency: equal steps
// below lambda/sqrt(2), or one axis's step below lambda/2 whatever the other
// axis), a window
// whose area underflows, a signal frequency whose sideband phase over the
// longest path (brasw= 3000 m here) a double no longer resolves.
TEST(Readparam, ValuesNoKernelRepresentsAreRefusedAtTheirRecord)
{
    const double lambda = 1.064e-6;
    // 128 samples: the step fen/128 must be at least lambda/sqrt(2).
    const std::string just_above = textio::free_real(128 * lambda / std::sqrt(2.0) * 1.0001);
    const std::string just_below = textio::free_real(128 * lambda / std::sqrt(2.0) * 0.9998);
    // A half-wavelength step on one axis beside a coarse one on the other.
    const std::string half_above = textio::free_real(64 * lambda * 1.0001);
    const std::string half_below = textio::free_real(64 * lambda * 0.9998);
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> records;  // record number -> new text
        std::vector<std::string> parts;                    // empty: accepted
        std::string absent = {};                           // the message must not hold this
    };
    const std::string fine = "grid step too fine for the wavelength lambda= 0.000001064 m";
    // A wavelength outside the optical band is most likely written in another
    // unit: its refusal says that lambda is read in metres.
    const std::string metres = "; lambda is given in metres (1.064e-6 for the 1064 nm line of a Nd:YAG laser), and ";
    const std::string band = " m lies outside the optical band, about 1e-7 m (ultraviolet) to 1e-4 m (far infrared)";
    const std::string nug = "is outside its allowed range (from -1.E+13 to 1.E+13 Hz: ";
    const std::vector<Case> cases = {
        {"steps just above lambda/sqrt(2)", {{2, just_above}, {3, just_above}}, {}},
        {"steps just below lambda/sqrt(2)", {{2, just_below}, {3, just_below}},
         {"records 2 (fenx), 4 (ndimx) and 26 (lambda): fenx= ", fine, "on each axis)"}, "in metres"},
        {"y step the finer", {{2, just_above}, {3, just_below}},
         {"records 3 (feny), 5 (ndimy) and 26 (lambda): feny= " + just_below + " m over ndimy= 128", fine}},
        {"x step just above lambda/2, y step coarse", {{2, half_above}, {3, "0.4"}}, {}},
        {"x step just below lambda/2, y step coarse", {{2, half_below}, {3, "0.4"}},
         {"records 2 (fenx), 4 (ndimx) and 26 (lambda): fenx= " + half_below + " m over ndimx= 128 samples: " + fine}},
        {"window of 1e-5 x 0.4 m", {{2, "1e-5"}, {3, "0.4"}},
         {"records 2 (fenx), 4 (ndimx) and 26 (lambda): fenx= 0.00001 m over ndimx= 128 samples: " + fine,
          ": the propagation kernel needs lambda**2*(ci**2/fenx**2+cj**2/feny**2) <= 1 up to ci= 64, cj= 64,"
          " where it is 46.3707 (a grid step"}},
        // A wavelength typed without its exponent: the figure computed,
        // 1.064**2*(64/0.4)**2*2 = 57963.3152, to six digits, without the
        // noise of its last places; the values given as written.
        {"a wavelength of 1.064 m on a 0.4 m window", {{2, "0.4"}, {3, "0.4"}, {26, "1.064"}},
         {"records 2 (fenx), 4 (ndimx) and 26 (lambda): fenx= 0.4 m over ndimx= 128 samples: grid step too fine"
          " for the wavelength lambda= 1.064 m: the propagation kernel needs"
          " lambda**2*(ci**2/fenx**2+cj**2/feny**2) <= 1 up to ci= 64, cj= 64, where it is 57963.3 (a grid step"
          " of at least about lambda/sqrt(2) on each axis)" + metres + "1.064" + band}},
        // Such a wavelength is not refused for itself: a grid as coarse as
        // it is a valid diffraction problem.
        {"a wavelength of 1.064 m on a 1000 m window", {{2, "1000"}, {3, "1000"}, {26, "1.064"}}, {}},
        {"a wavelength of 5e-8 m on a 1 um window", {{2, "1e-6"}, {3, "1e-6"}, {26, "5e-8"}},
         {"grid step too fine for the wavelength lambda= 5.E-8 m", "on each axis)" + metres + "5.E-8" + band}},
        // A far-infrared laser line keeps the message of the grid alone.
        {"a wavelength of 1e-4 m on a 4 mm window", {{2, "0.004"}, {3, "0.004"}, {26, "1e-4"}},
         {"grid step too fine for the wavelength lambda= 0.0001 m", "on each axis)"}, "in metres"},
        {"a wavelength of 1e200 m on one sample", {{4, "1"}, {5, "1"}, {26, "1e200"}},
         {"record 26 (lambda): lambda= 1.E+200 m: lambda**2 overflows to Infinity, and the propagation kernel"
          " multiplies by it" + metres + "1.E+200" + band}},
        {"window of 0.4 x 1e-5 m", {{2, "0.4"}, {3, "1e-5"}},
         {"records 3 (feny), 5 (ndimy) and 26 (lambda): feny= 0.00001 m over ndimy= 128 samples: " + fine}},
        {"window of 1e-300 m", {{2, "1e-300"}, {3, "1e-300"}},
         {"records 2 (fenx), 4 (ndimx) and 26 (lambda): fenx= 1.E-300 m over ndimx= 128 samples: " + fine, "where it is about 10^591"}},
        {"window of 1e-300 m on one sample", {{2, "1e-300"}, {3, "1e-300"}, {4, "1"}, {5, "1"}},
         {"records 2 (fenx) and 3 (feny): fenx= 1.E-300 m and feny= 1.E-300 m: the window area fenx*feny underflows to 0."}},
        {"window of 1e300 m", {{2, "1e300"}, {3, "1e300"}}, {}},
        {"signal frequency 1e300 Hz", {{34, "1e300"}},
         {"records 34 (nug) and 38 (brasw): nug= 1.E+300 " + nug, "here up to brasw= 3000. m"}},
        {"signal frequency -2e13 Hz", {{34, "-2e13"}}, {"records 34 (nug) and 38 (brasw): nug= -2.E+13 " + nug}},
        {"signal frequency 1e13 Hz", {{34, "1e13"}}, {}},
        {"signal frequency -1e13 Hz", {{34, "-1e13"}}, {}},
        {"signal frequency 1e6 Hz beside 40 km arms", {{34, "1e6"}, {37, "40000"}, {38, "40000"}}, {}},
        // A signal frequency of the audio band or of a radio-frequency
        // sideband is taken as meant: the path that does not go with it is
        // the record at fault.
        {"an arm of 1e308 m at 100 Hz", {{37, "1e308"}},
         {"records 34 (nug) and 37 (brasn): brasn= 1.E+308 is outside its allowed range (a finite real > 0 up to"
          " 5.1E+14 m at the signal frequency nug= 100. Hz: "}},
        {"a west arm of 1e20 m at 100 Hz", {{38, "1e20"}}, {"records 34 (nug) and 38 (brasw): brasw= 1.E+20 is outside its allowed range"}},
        {"signal frequency 1e12 Hz beside an arm of 1e6 m", {{34, "1e12"}, {37, "1e6"}},
         {"records 34 (nug) and 37 (brasn): nug= 1.E+12 is outside its allowed range (from -1.E+10 to 1.E+10 Hz: ", "up to brasn= 1000000. m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParamRun run;
        auto recs = sample_records();
        for (const auto& [k, text] : c.records) recs[static_cast<std::size_t>(k - 1)] = text;
        run.write(recs);
        const textio::RunError e = readparam_error();
        if (c.parts.empty()) {
            EXPECT_EQ(e.status, -1) << e.what();
            continue;
        }
        EXPECT_EQ(e.status, 2);
        for (const auto& p : c.parts) EXPECT_TRUE(contains(e.what(), p)) << e.what();
        if (!c.absent.empty()) {
            EXPECT_FALSE(contains(e.what(), c.absent)) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(run.dir.results() + "/summary.out"));
    }
}

// The largest signal frequency: the sideband phase 2 pi nug L / c over the
// longest path stays below 2^30 rad there, and exceeds it ten times higher.
TEST(Readparam, SignalFrequencyLimitFollowsTheLongestPath)
{
    const double c = 299792458.0, pi = 3.141592653589793, max_phase = 1073741824.0;
    for (double arm : {100.0, 3000.0, 4000.0, 40000.0}) {
        SCOPED_TRACE(arm);
        init::brasn = init::brasw = arm;
        init::pr1pr2 = init::pr2pr3 = init::pr3bs = init::bsni = init::bswi = 10.0;
        init::sr1sr2 = init::sr2sr3 = init::sr3bs = 10.0;
        const double lim = init::max_signal_frequency();
        EXPECT_LT(2 * pi * lim * arm / c, max_phase);
        EXPECT_GT(2 * pi * 10 * lim * arm / c, max_phase);
        // Audio band and radio-frequency sidebands stay far inside.
        EXPECT_GT(lim, 1e9);
    }
}

TEST(Readparam, ProgramExitsWithStatus2OnBadInput)
{
    testenv::ScratchDir dir;
    const std::string prog = SULVO_BINARY;
    std::string out;

    // No "paramfiles.in".
    EXPECT_EQ(testenv::run(prog, "", out), 2);
    EXPECT_TRUE(contains(out, "paramfiles.in")) << out;

    // "paramfiles.in" names a run parameter file that is too short.
    testenv::write_file("paramfiles.in", "run.par\nmirrors.txt\nsummary.out\n");
    auto recs = sample_records();
    recs.resize(40);
    testenv::write_file("run.par", join(recs));
    EXPECT_EQ(testenv::run(prog, "", out), 2);
    EXPECT_TRUE(contains(out, "run.par") && contains(out, "record 40: end of file after this record")) << out;

    // A real where ndimx's integer is expected.
    recs = sample_records();
    recs[3] = "1.28E2";
    testenv::write_file("run.par", join(recs));
    EXPECT_EQ(testenv::run(prog, "", out), 2);
    EXPECT_TRUE(contains(out, "run.par") && contains(out, "record 4")) << out;

    // The w0 line deleted: every value after it is read one record early, and
    // the first that falls out of its range (rflat, reading posit's value) is
    // refused saying that a record may be missing above it.
    recs = sample_records();
    recs.erase(recs.begin() + 11);
    testenv::write_file("run.par", join(recs));
    EXPECT_EQ(testenv::run(prog, "", out), 2);
    EXPECT_TRUE(contains(out, "sulvo: file \"run.par\", record 13 (rflat): rflat= -1234567. is outside its allowed"
                              " range (a finite real > 0); a record may be missing above it; \"run.par\" is read as"
                              " the run parameter file, named by record 1 (filene0) of \"paramfiles.in\"\n"))
        << out;
}

// ---------------------------------------------------------------------------
// Results directory and map names
// ---------------------------------------------------------------------------

TEST(FileNames, ResultsDirectoryFromTmpdir)
{
    testenv::ScratchDir dir;  // restores TMPDIR afterwards
    struct Case {
        const char* tmpdir;  // nullptr: unset
        const char* dir;
        const char* path;    // of the name "out.dat"
        int sz;
    } cases[] = {
        {"/tmp", "/tmp", "/tmp/out.dat", 4},
        {"/tmp/", "/tmp", "/tmp/out.dat", 5},
        {"/tmp//", "/tmp/", "/tmp//out.dat", 6},
        {"/", "", "/out.dat", 1},
        {nullptr, "RESULTS", "RESULTS/out.dat", 0},
        {"", "RESULTS", "RESULTS/out.dat", 0},
        {"    ", "RESULTS", "RESULTS/out.dat", 0},
        {"  res/", "  res", "  res/out.dat", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
        if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1); else unsetenv("TMPDIR");
        const std::string d = init::get_tmp_dir();
        EXPECT_EQ(d.size(), 128u);
        EXPECT_EQ(textio::trim(d), c.dir);
        EXPECT_EQ(init::sz, c.sz);
        const std::string name = textio::fixed("out.dat", 80);
        const std::string p = init::get_tmp_filename(name);
        EXPECT_EQ(p.size(), 80u + 129u);
        EXPECT_EQ(textio::trim(p), c.path);
        EXPECT_EQ(textio::trim(init::get_tmp_filename(std::string(80, ' '))), std::string(c.dir) + "/");
    }

    // A value longer than 128 characters keeps its first 128.
    const std::string longdir = "/" + std::string(140, 'd');
    setenv("TMPDIR", longdir.c_str(), 1);
    EXPECT_EQ(init::get_tmp_dir(), longdir.substr(0, 128));
    EXPECT_EQ(init::sz, 128);

    // The environment is read again at every call.
    setenv("TMPDIR", dir.results().c_str(), 1);
    init::filenout = textio::fixed("summary.out", 80);
    EXPECT_EQ(init::results_path(), dir.results() + "/summary.out");
}

// Names read from records are used whole or refused: cut to their length
// they would name another file, and a name the program places in a directory
// is no absolute path.
TEST(FileNames, NamesThatWouldNotNameTheFileMeantAreRefused)
{
    testenv::ScratchDir dir;  // restores TMPDIR afterwards
    unsetenv("TMPDIR");
    struct Case {
        const char* what;
        validate::NameUse use;
        std::string name;
        std::string refusal;  // "" accepted
    };
    const std::string a80(80, 'a'), a81(81, 'a');
    std::string e40;
    for (int k = 0; k < 40; ++k) e40 += "\xC3\xA9";  // "é" in UTF-8
    const std::vector<Case> cases = {
        {"results name of 80 characters", init::output_name("the results file", 80), a80, ""},
        {"results name of 85 characters", init::output_name("the results file", 80), a80 + "bbbbb",
         "the results file name \"" + a80 + "bbbbb\" is 85 bytes long, beyond its limit of 80 bytes: cut to its"
         " limit it would name another file"},
        {"data file name of 100 characters", init::output_name("the data file", 100), a80 + std::string(20, 'c'), ""},
        {"data file name of 101 characters", init::output_name("the data file", 100), a81 + std::string(20, 'c'),
         "is 101 bytes long, beyond its limit of 100 bytes:"},
        // The record holds 80 bytes: 40 "é" fill it, 41 do not, and the
        // refusal counts in the limit's unit, with the characters beside.
        {"results name of 40 two-byte characters", init::output_name("the results file", 80), e40, ""},
        {"results name of 41 two-byte characters", init::output_name("the results file", 80), e40 + "\xC3\xA9",
         "the results file name \"" + e40 + "\xC3\xA9\" is 82 bytes long (41 characters of UTF-8), beyond its limit"
         " of 80 bytes: cut to its limit it would name another file"},
        // Bytes that are not UTF-8 text are counted as bytes only.
        {"results name of 81 Latin-1 bytes", init::output_name("the results file", 80), std::string(81, '\xE9'),
         "\" is 81 bytes long, beyond its limit of 80 bytes:"},
        {"results name in a subfolder", init::output_name("the results file", 80), "run1/results.out", ""},
        {"absolute results name", init::output_name("the results file", 80), "/dev/null",
         "the results file name \"/dev/null\" begins with \"/\": it names a file in the results directory"
         " \"RESULTS\" (here \"RESULTS//dev/null\"), not the absolute path it looks like"},
        {"blank results name", init::output_name("the results file", 80), "   ", "the results file name is blank"},
        // A ".." component can lead outside the results directory; a name
        // that only begins with two dots, or holds them inside a component,
        // names a file in it like any other.
        {"results name \"..x\"", init::output_name("the results file", 80), "..x", ""},
        {"results name \"...\"", init::output_name("the results file", 80), "...", ""},
        {"results name \"a/..b\"", init::output_name("the results file", 80), "a/..b", ""},
        {"data file name \"..x\"", init::output_name("the data file", 100), "..x", ""},
        {"data file name \"sub/...\"", init::output_name("the data file", 100), "sub/...", ""},
        {"results name \"../other.out\"", init::output_name("the results file", 80), "../other.out",
         "the results file name \"../other.out\" holds a \"..\" component, which can lead outside the results"
         " directory \"RESULTS\" (here \"RESULTS/../other.out\"), where no output of the run may go"},
        {"results name \"sub/../../x\"", init::output_name("the results file", 80), "sub/../../x",
         "name \"sub/../../x\" holds a \"..\" component"},
        {"results name \"..\"", init::output_name("the results file", 80), "..", "name \"..\" holds a \"..\" component"},
        {"results name \"a/..\"", init::output_name("the results file", 80), "a/..",
         "name \"a/..\" holds a \"..\" component"},
        {"data file name \"../d.dat\"", init::output_name("the data file", 100), "../d.dat",
         "the data file name \"../d.dat\" holds a \"..\" component"},
        {"absolute input name", validate::plain_name("the run parameter file", 80), "/data/run.par", ""},
        {"input name of 81 characters", validate::plain_name("the mirror file", 80), a81,
         "the mirror file name \"" + a81 + "\" is 81 bytes long, beyond its limit of 80 bytes:"},
        {"map name of 71 characters", init::map_name("the map file"), std::string(71, 'm'), ""},
        {"map name of 72 characters", init::map_name("the map file"), std::string(72, 'm'),
         "is 72 bytes long, beyond its limit of 71 bytes (80 with the directory \"./CARTES/\" before it)"},
        {"absolute map name", init::map_name("the map file"), "/maps/etm.map",
         "the map file name \"/maps/etm.map\" begins with \"/\": it names a file in the map directory \"./CARTES/\""
         " (here \"./CARTES//maps/etm.map\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string why = validate::name_refusal(c.name, c.use);
        if (c.refusal.empty()) EXPECT_EQ(why, "");
        else EXPECT_TRUE(contains(why, c.refusal)) << why;
    }
    // The results directory that TMPDIR names is named as such.
    setenv("TMPDIR", "/scratch/job42/", 1);
    EXPECT_EQ(validate::name_refusal("/r.out", init::output_name("the results file", 80)),
              "the results file name \"/r.out\" begins with \"/\": it names a file in the results directory"
              " \"/scratch/job42\" (TMPDIR) (here \"/scratch/job42//r.out\"), not the absolute path it looks like");
}

TEST(FileNames, MapNames)
{
    struct Case {
        std::string name, want;
    } cases[] = {
        {"ETMx.map", "./CARTES/ETMx.map"},
        {"  lead.map", "./CARTES/  lead.map"},
        {std::string(71, 'm'), "./CARTES/" + std::string(71, 'm')},
        {std::string(71, 'm') + "XYZ", "./CARTES/" + std::string(71, 'm')},
        {"", "./CARTES/"},
    };
    for (const auto& c : cases) {
        const std::string r = init::get_map_filename(textio::fixed(c.name, 80));
        EXPECT_EQ(r.size(), 80u);
        EXPECT_EQ(textio::trim(r), c.want) << c.name;
    }
}

TEST(Grid, StepsFromTheWindow)
{
    testenv::set_grid(64, 1, 0.5, 0.3);
    EXPECT_EQ(init::dx, 0.5 / 64);
    EXPECT_EQ(init::dy, 1.0);
    EXPECT_EQ(init::outfenx, 0.5);
    EXPECT_EQ(init::outfeny, 0.3);
}
