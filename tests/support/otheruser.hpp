// Runs of the program as another user. A test that is the super-user runs the
// program as the ordinary user nobody (uid and gid 65534, no supplementary
// group) to see what a user who owns neither the files nor the folders meets.
// That user must reach what the run needs: the program, and the scratch
// folder of the test. A clone inside a folder only its owner may enter (a
// home folder of mode 0700) puts the program out of that user's reach: the
// program is then run from a copy of its own, in a folder under /tmp that
// every user may enter and only the super-user may change, removed when the
// test program ends. What is still out of reach is said, and the test skips
// the case with that reason.
#pragma once

#include <sys/types.h>

#include <string>

namespace otheruser {

inline constexpr uid_t kUid = 65534;
inline constexpr gid_t kGid = 65534;

// setpriv's prefix of a command run as that user ("setpriv --reuid=65534
// --regid=65534 --clear-groups ").
extern const char* const kPrefix;

// The program as that user can run it: the one built, or its copy; empty
// when neither can be run by that user (cannot_run says why).
const std::string& program();

// Why the test cannot run the program as that user ("" when it can): the test
// is not the super-user, the user cannot be taken, or no copy of the program
// can be run by that user.
std::string cannot_run();

// Why that user cannot read and enter the folder `dir` ("" when it can): a
// folder above it (or `dir` itself) is closed to other users.
std::string cannot_enter(const std::string& dir);

// Why the program cannot be run as that user in the folder `dir`: the first
// of cannot_run() and cannot_enter(dir), "" when nothing stands in the way.
std::string cannot_run_in(const std::string& dir);

}  // namespace otheruser
