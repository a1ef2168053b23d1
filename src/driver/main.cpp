// sulvo: steady-state fields of a gravitational-wave detector.
#include <cstdio>
#include <iostream>
#include <new>
#include <stdexcept>

#include "driver/sulvo.hpp"
#include "toolkit/field.hpp"
#include "toolkit/textio.hpp"

int main()
{
    int status = 0;
    try {
        status = sulvo::run();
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
    std::cout.flush();
    std::fflush(nullptr);
    return status;
}
