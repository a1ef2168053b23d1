// sulvo: steady-state fields of a gravitational-wave detector.
#include <cstdio>
#include <iostream>
#include <new>
#include <stdexcept>

#include "driver/sulvo.hpp"
#include "toolkit/field.hpp"
#include "toolkit/stopsignal.hpp"
#include "toolkit/textio.hpp"

int main()
{
    // SIGINT and SIGTERM stop the run where it can end cleanly (status 128 + signal).
    stopsignal::install();
    int status = 0;
    try {
        status = sulvo::run();
    } catch (const stopsignal::Stopped& e) {
        std::cerr << sulvo::stop_message(e) << std::endl;
        status = e.status;
    } catch (const textio::RunError& e) {
        // An empty message means the caller has already written its lines.
        if (*e.what() != '\0') std::cout << e.what() << std::endl;
        status = e.status;
    } catch (const std::bad_alloc&) {
        // Fields are the program's only large allocations: the grid is too
        // large for the memory left.
        std::cout << hilbert::outofmemory("cannot be allocated") << std::endl;
        status = 1;
    } catch (const std::length_error&) {
        std::cout << hilbert::outofmemory("cannot be allocated") << std::endl;
        status = 1;
    }
    if (stopsignal::pending() && status < 128) {
        // The signal came after the last place that looks for it (the final
        // writes): the run still reports the stop.
        const stopsignal::Stopped e(stopsignal::pending(), "the end of the run");
        std::cerr << sulvo::stop_message(e) << std::endl;
        status = e.status;
    }
    std::cout.flush();
    std::fflush(nullptr);
    return status;
}
