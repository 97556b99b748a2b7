#pragma once

// Runs a program in a private mount namespace of its own, with a fresh tmpfs over each of some
// folders: a test lays out files where the program looks (/opt) or hides what it must not reach
// (the build tree), and the machine's own folders are never touched, since the mounts exist
// only in the child's namespace and go with it. Making the namespace needs root
// (CAP_SYS_ADMIN); it works on a full machine and in a chroot such as package builders use,
// where "/" is not a mount point. When it cannot be made, the result says why.

#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct PrivateRun {
    std::string program;
    std::vector<std::string> arguments;    // after argv[0], which is the program's path
    std::vector<std::string> environment;  // the whole environment, in "NAME=value" form
    std::vector<std::string> tmpfs_folders;
    std::string working_directory;  // empty: the caller's
    // Runs in the child once the tmpfs folders are mounted, before the program starts. The child
    // lives between fork and exec, so this sticks to system calls. Returns null, or what it
    // could not do (with errno telling why).
    std::function<const char*()> prepare;
};

struct RunResult {
    std::string setup_error;  // empty when the program was started inside the namespace
    bool exited = false;      // false: ended by a signal
    int exit_status = -1;
    int signal = 0;
    std::string standard_output;
    std::string standard_error;
};

// Standard input is /dev/null; output is collected in memory files.
RunResult run_privately(const PrivateRun& run);

}  // namespace test_support
