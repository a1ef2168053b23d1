/*
 * Runs the program's main path in a forked child whose standard streams are files of the working
 * folder, then waits for it in the parent. In the child, the test's seams come first, then the
 * thread count, the input lookup and the stop handler, before sulvo::run. A stop or a run error
 * becomes the text of report.txt and gives the status.
 */
#include "support/runchild.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "driver/runfiles.hpp"
#include "driver/sulvo.hpp"
#include "files/textio.hpp"
#include "files/stopsignal.hpp"
#include "files/streams.hpp"

namespace runchild {

int run(const std::function<void()>& seams)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("answers", O_RDONLY);
        const int out = ::open("out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open("err.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        seams();
        // One thread: the small grids of these tests keep no more busy.
        ::setenv("SULVO_THREADS", "1", 1);
        streams::find_inputs_with(sulvo::runfiles::stream_inputs);
        stopsignal::install();
        streams::check();
        int status = 0;
        std::string report;
        try {
            status = sulvo::run();
        } catch (const stopsignal::Stopped& e) {
            report = sulvo::stop_message(e, sulvo::progress(), textio::take_unwound_outputs());
            status = e.status;
        } catch (const textio::RunError& e) {
            report = e.what();
            status = e.status;
        }
        std::ofstream("report.txt") << report;
        streams::release_output();
        ::_exit(streams::finish(status));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace runchild
