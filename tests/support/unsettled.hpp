// What a run that ended with locks not settled must say of each: the records
// of the unconverged list ("<lock> error", above its tolerance), the terminal
// line "No convergence of the <lock>. Lock error= ... Tolerance= ..." and the
// report line " <Lock> not settled", under the line that says the run stopped
// at its pass limit.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "propagation/results.hpp"
#include "files/textio.hpp"

namespace unsettled {

// Checks the unconverged records from `first` on against the terminal output
// `out`; returns the report lines they call for, in order, and sets `dark`
// when the dark-fringe lock is among them.
inline std::vector<std::string> lines_named(const std::string& out, std::size_t first, bool& dark)
{
    std::vector<std::string> expect;
    dark = false;
    for (std::size_t k = first; k < propag::unconverged.size(); ++k) {
        const propag::StopError& e = propag::unconverged[k];
        EXPECT_GT(e.what.size(), 6u);
        if (e.what.size() <= 6) continue;
        const std::string lock = e.what.substr(0, e.what.size() - 6);  // "<lock> error"
        EXPECT_EQ(e.what, lock + " error");
        EXPECT_GT(e.error, e.threshold);
        const std::string line =
            (textio::Rec() << "No convergence of the " + lock + ". Lock error=" << e.error << "Tolerance=" << e.threshold)
                .str();
        EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
        std::string row = " " + lock + " not settled";
        row[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(row[1])));
        expect.push_back(row);
        dark = dark || lock == "dark-fringe lock";
    }
    return expect;
}

// The report line of a run that stopped at pass `last_pass`: the unconverged
// records [from, to) are the errors of its fields, and `locks` says that some
// lock did not settle.
inline std::string stop_line(int last_pass, std::size_t from, std::size_t to, bool locks)
{
    std::string l = " No convergence at the pass limit (pass " + std::to_string(last_pass) + "): ";
    for (std::size_t k = from; k < to; ++k) {
        const propag::StopError& e = propag::unconverged[k];
        l += (k > from ? "; " : "") + e.what + " " + textio::brief_es(e.error) + ", threshold " +
             textio::brief_es(e.threshold);
    }
    if (locks) l += to > from ? "; locks not settled" : "locks not settled";
    return l;
}

}  // namespace unsettled
