// Run parameters shared by the mirror tests: the wavelength, the input waist
// and the lengths of the reference detector of tests/mirrors/data/mirrors.txt.
#pragma once

#include "support/testenv.hpp"
#include "beams/init.hpp"
#include "files/textio.hpp"

inline void set_reference_detector()
{
    init::lambda = 1.064e-6;
    init::w0 = 0.02;
    init::txe0 = init::tye0 = 0.0;
    init::autoalig = "N";
    init::brasn = init::brasw = 3000.0;
    init::pr1pr2 = 16.6;
    init::pr2pr3 = 16.2;
    init::pr3bs = 19.5;
    init::bsni = init::bswi = 5.0;
    init::sr1sr2 = 15.7;
    init::sr2sr3 = 15.5;
    init::sr3bs = 19.4;
    testenv::use_results_file("results.txt");
    init::filenmir = textio::fixed("mirrors.txt", 80);
}
