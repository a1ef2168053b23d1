// Waits with a deadline of their own, for the tests that wait on a child
// process or a pipe. A program that never gets where the test waits for it (a
// stop signal that does not end a wait, a named pipe opened with no one at
// the other end) fails the test within its deadline, saying what the test was
// waiting for, instead of holding it until the test runner's limit. The
// deadlines are guards, not timings: what a test waits for comes in a second
// or two on an idle machine; they leave room for a busy machine and for the
// sanitizer build.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace deadline {

// For a program run to get somewhere (a pass announced, a file written) or to
// run to its end.
inline constexpr double kRun = 180;
// For a program that has been asked to end (a stop signal, its input closed)
// to end: a pass of a model or a round of a field file, and the way out.
inline constexpr double kEnd = 60;

// Calls ready() every 5 ms until it holds (true); after `seconds`, fails the
// test with "waited N s for <what>" and returns false. `stop`, when given, is
// asked in between: when it holds, the wait ends at once and returns what
// ready() says then (a program that has ended gets no further).
bool wait_for(const std::function<bool()>& ready, double seconds, const std::string& what,
              const std::function<bool()>& stop = nullptr);

// The wait status of the child `pid` once it has ended. After `seconds` the
// test fails with "waited N s for <what>", the child (with `group`, its
// process group, which it leads) is killed by SIGKILL and reaped, and nothing
// is returned.
std::optional<int> wait_child(pid_t pid, double seconds, const std::string& what, bool group = false);

// Reads the pipe `fd` into `got` until `got` holds `text` (true) or the
// pipe's writers have all closed it (false, without a failure: the caller
// says what it expected). After `seconds` the test fails with "waited N s
// for <what>" and the result is false. An empty `text` reads to the end of
// the pipe (true there).
bool read_until(int fd, std::string& got, const std::string& text, double seconds, const std::string& what);

// Stops the child `pid` (SIGSTOP) and waits until it is stopped: true. When
// it has ended first, false, and its wait status in `ended` (it is reaped).
bool hold_child(pid_t pid, std::optional<int>& ended);

}  // namespace deadline
