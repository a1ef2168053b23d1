// What the tests of the program's kinds share: running the built program on
// a scripted terminal input, its output as lines, and a builder of the
// expected terminal transcript (blocks of lines, each optionally after a
// blank line, with the dialogue's recurring prompts).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/testenv.hpp"
#include "toolkit/textio.hpp"

namespace transcript {

using Lines = std::vector<std::string>;

struct Result {
    int status = -1;
    std::string out;
    Lines lines() const
    {
        Lines v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

// The program run in the working directory with `input` on its terminal.
inline Result run_sulvo(const std::string& input)
{
    Result r;
    r.status = testenv::run(SULVO_BINARY, input, r.out);
    return r;
}

// A kind run in this process with no terminal input: the status it ends with
// (0 when it returns), what it prints, and the message of the error it ends
// with, if any.
struct InProcess {
    int status = 0;
    std::string out;
    std::string what;
};
template <class Kind>
InProcess run_in_process(Kind kind)
{
    InProcess r;
    std::istringstream no_input;
    std::streambuf* old = std::cin.rdbuf(no_input.rdbuf());
    ::testing::internal::CaptureStdout();
    try {
        kind();
    } catch (const textio::RunError& e) {
        r.status = e.status;
        r.what = e.what();
    }
    r.out = ::testing::internal::GetCapturedStdout();
    std::cin.rdbuf(old);
    return r;
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A file of the results directory.
inline std::string results_file(const std::string& name) { return std::string(std::getenv("TMPDIR")) + "/" + name; }

// A data-file label at its declared length.
inline std::string pad(const std::string& s) { return textio::fixed(s, 27); }

// The program's last line when its terminal input ends.
inline const std::string kEof = "sulvo: terminal input: end of input";

// Terminal lines after the first run's elapsed time, up to (not including) the
// first line that starts with `stop`.
inline Lines after_first_run(const Result& r, const std::string& stop = "\x01")
{
    Lines v;
    bool on = false;
    for (const auto& l : r.lines()) {
        if (on && l.rfind(stop, 0) == 0) break;
        if (on) v.push_back(l);
        if (l.rfind("Elapsed CPU time= ", 0) == 0) on = true;
    }
    EXPECT_TRUE(on) << r.out;
    return v;
}

struct T {
    Lines l;
    T& operator()(const std::string& s)
    {
        l.push_back(s);
        return *this;
    }
    T& b(const std::string& s)
    {
        l.push_back("");
        return (*this)(s);
    }
    T& b(const Lines& s)
    {
        l.push_back("");
        l.insert(l.end(), s.begin(), s.end());
        return *this;
    }
    T& wrong(const std::string& s = " Wrong choice") { return b(s); }
    T& present(const std::string& v) { return b("Present Value=" + v); }
    T& range() { return b(" ->Min value ?").b(" ->Max value ?"); }
    T& slot(int j)
    {
        static const char* suf[] = {"st", "nd", "rd", "th"};
        return b("->Number of the " + std::to_string(j) + suf[j - 1] + " value to plot ?");
    }
};

}  // namespace transcript
