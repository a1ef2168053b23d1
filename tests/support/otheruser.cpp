#include "support/otheruser.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace otheruser {

const char* const kPrefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

namespace {

enum class Access { granted, denied, no_user };

// Asks the system itself, in a child that has become the user: access()
// follows every folder above `path`, its modes, access lists and security
// policy, and a file system mounted without execution. The child makes
// system calls only (the test program may run threads).
Access as_user(const std::string& path, int mode)
{
    const char* p = path.c_str();
    const pid_t pid = fork();
    if (pid < 0) return Access::no_user;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kGid, kGid, kGid) != 0 || setresuid(kUid, kUid, kUid) != 0)
            _exit(2);
        _exit(access(p, mode) == 0 ? 0 : 1);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 2) return Access::no_user;
    return WEXITSTATUS(st) == 0 ? Access::granted : Access::denied;
}

// The program where the user can run it: the one built when the user
// reaches it, else a copy in a folder of its own under /tmp (mode 0755,
// the super-user's), removed at the end of the test program.
struct Program {
    std::string path;
    std::string why;  // why there is none
    std::string folder;

    Program()
    {
        if (geteuid() != 0) {
            why = "the test is not the super-user, who alone may run the program as another user";
            return;
        }
        const Access built = as_user(SULVO_BINARY, X_OK);
        if (built == Access::no_user) {
            why = "the ordinary user nobody (uid 65534) cannot be taken here";
            return;
        }
        if (built == Access::granted) {
            path = SULVO_BINARY;
            return;
        }
        std::string tmpl = "/tmp/sulvo-program-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            why = std::string("the program \"") + SULVO_BINARY +
                  "\" is out of the reach of the ordinary user nobody, and no folder for a copy can be made in /tmp";
            return;
        }
        folder = tmpl;
        std::error_code e;
        const std::string copy = folder + "/sulvo";
        fs::copy_file(SULVO_BINARY, copy, e);
        if (!e) fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec, e);
        if (!e) fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec, e);
        if (!e && as_user(copy, X_OK) == Access::granted) {
            path = copy;
            return;
        }
        why = std::string("the program \"") + SULVO_BINARY +
              "\" is out of the reach of the ordinary user nobody, and so is its copy \"" + copy + "\"";
    }
    ~Program()
    {
        std::error_code e;
        if (!folder.empty()) fs::remove_all(folder, e);
    }
};

const Program& the_program()
{
    static const Program p;
    return p;
}

}  // namespace

const std::string& program() { return the_program().path; }

std::string cannot_run() { return the_program().why; }

std::string cannot_enter(const std::string& dir)
{
    if (geteuid() != 0) return "the test is not the super-user, who alone may run the program as another user";
    switch (as_user(dir, R_OK | X_OK)) {
    case Access::granted: return "";
    case Access::no_user: return "the ordinary user nobody (uid 65534) cannot be taken here";
    case Access::denied: break;
    }
    return "the ordinary user nobody cannot read and enter the scratch folder \"" + dir +
           "\" (a folder above it is closed to other users: set TMPDIR to a folder every user may enter, such as "
           "/tmp)";
}

std::string cannot_run_in(const std::string& dir)
{
    if (std::string why = cannot_run(); !why.empty()) return why;
    return cannot_enter(dir);
}

}  // namespace otheruser
