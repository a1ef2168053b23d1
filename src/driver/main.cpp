// sulvo: steady-state fields of a gravitational-wave detector.
#include <new>
#include <stdexcept>
#include <string>

#include "driver/runfiles.hpp"
#include "driver/sulvo.hpp"
#include "beams/field.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"
#include "files/textio.hpp"

namespace {

// The message of a run-ending error goes to standard error (streams::error:
// each line prefixed and escaped), after every line already written on
// standard output; after a stop, standard error blocked (a held terminal)
// delays the end by 1 s at most.
void fatal_message(const std::string& text)
{
    streams::release_output();
    streams::error(text);
}

}  // namespace

int main(int argc, char** argv)
{
    // No file of the program's may take a standard descriptor it was started
    // without: /dev/null takes each, before anything is opened.
    streams::fill_closed_descriptors();
    // A write into a pipe without its reader or beyond the file size limit
    // fails instead of ending the program unsaid.
    stopsignal::ignore_write_signals();
    // Neither stream writes a byte before it is known to write no input of
    // the run and no file another run holds.
    streams::find_inputs_with(sulvo::runfiles::stream_inputs);
    // -h, --help or a wrong argument: answered before anything is read.
    if (const auto status = sulvo::command_line(argc, argv)) return streams::finish(*status);
    // Every stop signal (SIGINT, SIGTERM, SIGHUP, SIGUSR1, ...) stops the run
    // where it can end cleanly (status 128 + signal).
    stopsignal::install();
    // The streams are checked before anything else: the handler's line of a
    // second signal goes to the stream the check chose (nowhere before it,
    // when nothing of the run is written yet).
    streams::check();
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
    // Failures that could not end the run where they were found (a file whose
    // closing failed, lines of standard output lost), and a stream refused:
    // the run did not leave every output it was asked to write whole.
    return streams::finish(status);
}
