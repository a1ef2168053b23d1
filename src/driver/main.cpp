// sulvo: steady-state fields of a gravitational-wave detector.
#include <cstdio>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver/runfiles.hpp"
#include "driver/sulvo.hpp"
#include "beams/field.hpp"
#include "files/stopsignal.hpp"
#include "files/textio.hpp"

namespace {

// Every line on standard error begins with the program's name, so that a log
// that mixes the outputs of several programs says whose message it is. A
// fatal message of the physics is a free-format record, its first character
// a blank: the name takes the place of the blank, the words stay as they are.
// Blank lines of a message are dropped.
std::string with_prefix(const std::string& text)
{
    const std::string prefix = "sulvo: ";
    std::string out;
    std::size_t a = 0;
    while (a <= text.size()) {
        std::size_t b = text.find('\n', a);
        if (b == std::string::npos) b = text.size();
        std::string_view l = std::string_view(text).substr(a, b - a);
        if (l.rfind(prefix, 0) != 0) {
            while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
        }
        if (!l.empty()) {
            if (!out.empty()) out += '\n';
            if (l.rfind(prefix, 0) != 0) out += prefix;
            out += l;
        }
        a = b + 1;
    }
    return out;
}

// The message of a run-ending error goes to standard error, after every line
// already written on standard output; after a stop, standard error blocked
// (a held terminal) delays the end by 1 s at most (stopsignal::tell).
void fatal_message(const std::string& text)
{
    // Neither the lines held for standard output nor the message go into an
    // input of the run (">> params.in").
    sulvo::runfiles::guard_standard_streams();
    std::cout.flush();
    stopsignal::tell(textio::visible(with_prefix(text)) + "\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // A write into a pipe without its reader or beyond the file size limit
    // fails instead of ending the program unsaid.
    stopsignal::ignore_write_signals();
    // -h, --help or a wrong argument: answered before anything is read.
    if (const auto status = sulvo::command_line(argc, argv)) {
        textio::check_terminal();
        if (textio::deferred_failures().empty()) return *status;
        std::cerr << textio::visible(textio::deferred_failures().front()) << std::endl;
        return 2;
    }
    // SIGINT, SIGTERM and SIGHUP stop the run where it can end cleanly (status 128 + signal).
    stopsignal::install();
    int status = 0;
    try {
        status = sulvo::run();
    } catch (const stopsignal::Stopped& e) {
        fatal_message(sulvo::stop_message(e, sulvo::progress(), textio::take_unwound_outputs()));
        status = e.status;
    } catch (const textio::RunError& e) {
        // An empty message means the caller has already written its lines.
        if (*e.what() != '\0') fatal_message(e.what());
        status = e.status;
    } catch (const std::bad_alloc&) {
        // Fields are the program's only large allocations: the grid is too
        // large for the memory left.
        fatal_message(hilbert::outofmemory("cannot be allocated"));
        status = 1;
    } catch (const std::length_error&) {
        fatal_message(hilbert::outofmemory("cannot be allocated"));
        status = 1;
    } catch (const std::exception& e) {
        // An error the run does not expect (the system refusing a thread,
        // say): the stack has unwound as for a stop, so no temporary is left
        // and the history files are closed.
        fatal_message(std::string("sulvo: the run ends on an unexpected error: ") + e.what());
        status = 1;
    } catch (...) {
        fatal_message("sulvo: the run ends on an unexpected error");
        status = 1;
    }
    if (stopsignal::pending() && status < 128) {
        // The signal came after the last place that looks for it: after the
        // final writes, or while an error ended the run. The run still
        // reports the stop, and where it was found.
        const stopsignal::Stopped e(stopsignal::pending(),
                                    status == 0 ? "the end of the run" : "the end of the run, after the error above");
        fatal_message(sulvo::stop_message(e, {}, {}));
        status = e.status;
    }
    sulvo::runfiles::guard_standard_streams();
    std::cout.flush();
    std::fflush(nullptr);
    // Failures that could not end the run where they were found (a file whose
    // closing failed, lines of standard output lost): the run did not leave
    // every output it was asked to write whole.
    textio::check_terminal();
    const std::vector<std::string> failures = textio::deferred_failures();
    for (const std::string& f : failures) stopsignal::tell(textio::visible(f) + "\n");
    if (!failures.empty() && status == 0) status = 2;
    return status;
}
