// sulvo: steady-state fields of a gravitational-wave detector.
#include <cstdio>
#include <iostream>

#include "driver/sulvo.hpp"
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
    }
    std::cout.flush();
    std::fflush(nullptr);
    return status;
}
