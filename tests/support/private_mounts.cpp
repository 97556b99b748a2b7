#include "private_mounts.h"

#include "memory_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {
namespace {

// Where the child stopped, if it never got to start the program.
enum class SetupStep : int {
    unshare_namespace,
    make_mounts_private,
    mount_tmpfs,
    prepare,
    change_directory,
    redirect_io,
    start_program,
};

// `subject` points at text the parent also holds (a folder of the request, or a literal), so
// the parent can read it after the child is gone.
struct SetupFailure {
    SetupStep step;
    int error;
    const char* subject;
};

std::string describe(const SetupFailure& failure) {
    std::string what;
    switch (failure.step) {
    case SetupStep::unshare_namespace:
        what =
            "cannot make a private mount namespace (unshare CLONE_NEWNS; these tests need root so "
            "that they can mount a tmpfs)";
        break;
    case SetupStep::make_mounts_private:
        what = std::string("cannot make the mounts of the new namespace private (") + failure.subject + ")";
        break;
    case SetupStep::mount_tmpfs:
        what = std::string("cannot mount a tmpfs over ") + failure.subject + " in the private namespace";
        break;
    case SetupStep::prepare:
        what = failure.subject;
        break;
    case SetupStep::change_directory:
        what = std::string("cannot change to the working folder ") + failure.subject;
        break;
    case SetupStep::redirect_io:
        what = "cannot redirect the program's input and output";
        break;
    case SetupStep::start_program:
        what = "cannot start the program under test";
        break;
    }
    return what + ": " + std::strerror(failure.error);
}

// The child runs between fork and exec, so it sticks to system calls and reports a failure as a
// fixed-size record through a close-on-exec pipe: an empty pipe means the program started.
[[noreturn]] void fail_setup(int report_fd, SetupStep step, const char* subject = "") {
    const SetupFailure failure{step, errno, subject};
    static_cast<void>(write(report_fd, &failure, sizeof failure));
    _exit(125);
}

bool same_folder(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Without this a shared mount would carry the tmpfs mounts back into the machine's namespace.
// On a full machine "/" is a mount point and is made private with everything below it. In a
// chroot "/" is only a folder of some mount, which cannot be named from inside; the namespace's
// own root is reached instead: with the root moved to a folder below the working folder (at
// "/"), the working folder lies outside the root and ".." climbs to the top. Everything there is
// made private, and the root goes back to where it was. All of this happens in the child's new
// namespace only. Returns null, or what failed.
const char* make_mounts_private(const char* inner_folder) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return nullptr;
    if (errno != EINVAL) return "mount --make-rprivate /";
    const int own_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (own_root < 0) return "open /";
    if (chdir("/") != 0 || chroot(inner_folder) != 0) return "chroot to a folder below /";
    for (;;) {
        struct stat here {};
        struct stat above {};
        if (stat(".", &here) != 0 || stat("..", &above) != 0) return "stat on the way to the top";
        if (same_folder(here, above)) break;
        if (chdir("..") != 0) return "chdir ..";
    }
    if (chroot(".") != 0) return "chroot to the namespace's root";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "mount --make-rprivate on the namespace's root";
    }
    if (fchdir(own_root) != 0 || chroot(".") != 0 || chdir("/") != 0) return "chroot back";
    close(own_root);
    return nullptr;
}

[[noreturn]] void run_child(int report_fd, int input_fd, int output_fd, int error_fd, const PrivateRun& run,
                            char* const* argv, char* const* envp) {
    if (unshare(CLONE_NEWNS) != 0) {
        fail_setup(report_fd, SetupStep::unshare_namespace);
    }
    // Any folder below "/" serves the chroot case; the first tmpfs folder is known to exist.
    const char* inner_folder = run.tmpfs_folders.empty() ? "/tmp" : run.tmpfs_folders.front().c_str();
    if (const char* failed = make_mounts_private(inner_folder)) {
        fail_setup(report_fd, SetupStep::make_mounts_private, failed);
    }
    for (const std::string& folder : run.tmpfs_folders) {
        if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) {
            fail_setup(report_fd, SetupStep::mount_tmpfs, folder.c_str());
        }
    }
    if (run.prepare) {
        if (const char* failed = run.prepare()) fail_setup(report_fd, SetupStep::prepare, failed);
    }
    if (!run.working_directory.empty() && chdir(run.working_directory.c_str()) != 0) {
        fail_setup(report_fd, SetupStep::change_directory, run.working_directory.c_str());
    }
    if (dup2(input_fd, STDIN_FILENO) < 0 || dup2(output_fd, STDOUT_FILENO) < 0 ||
        dup2(error_fd, STDERR_FILENO) < 0) {
        fail_setup(report_fd, SetupStep::redirect_io);
    }
    execve(run.program.c_str(), argv, envp);
    fail_setup(report_fd, SetupStep::start_program);
}

std::vector<char*> pointer_vector(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Closes the descriptor it owns on every way out of the parent.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

RunResult setup_failed(std::string why) {
    RunResult result;
    result.setup_error = std::move(why);
    return result;
}

}  // namespace

RunResult run_privately(const PrivateRun& run) {
    // Everything the child needs is built before fork, so the child allocates nothing.
    std::vector<std::string> argument_strings{run.program};
    argument_strings.insert(argument_strings.end(), run.arguments.begin(), run.arguments.end());
    std::vector<std::string> environment_strings = run.environment;
    const std::vector<char*> argv = pointer_vector(argument_strings);
    const std::vector<char*> envp = pointer_vector(environment_strings);

    const Descriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const Descriptor output(memfd_create("private-run-stdout", MFD_CLOEXEC));
    const Descriptor error(memfd_create("private-run-stderr", MFD_CLOEXEC));
    if (input.get() < 0 || output.get() < 0 || error.get() < 0) {
        return setup_failed(std::string("cannot make the program's input and output files: ") +
                            std::strerror(errno));
    }
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        return setup_failed(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const Descriptor report_read(report_pipe[0]);
    Descriptor report_write(report_pipe[1]);

    const pid_t child = fork();
    if (child < 0) {
        return setup_failed(std::string("cannot fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        run_child(report_write.get(), input.get(), output.get(), error.get(), run, argv.data(), envp.data());
    }
    report_write.reset();

    SetupFailure failure{};
    ssize_t report_size;
    do {
        report_size = read(report_read.get(), &failure, sizeof failure);
    } while (report_size < 0 && errno == EINTR);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return setup_failed(std::string("cannot wait for the child: ") + std::strerror(errno));
        }
    }
    if (report_size == static_cast<ssize_t>(sizeof failure)) {
        return setup_failed(describe(failure));
    }

    RunResult result;
    result.exited = WIFEXITED(status);
    result.exit_status = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.standard_output = read_whole(output.get());
    result.standard_error = read_whole(error.get());
    return result;
}

}  // namespace test_support
