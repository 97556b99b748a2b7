/*
 * Runs a program through fork and execvp, feeding its standard input from a memory file and
 * catching its standard output and error in two more. The parent builds argv and every descriptor
 * before forking, so the child only redirects and execs. A close-on-exec pipe tells the two
 * outcomes apart: a failed exec writes its errno there, while a started program closes the pipe
 * unwritten. The parent waits for the child and only then reads the files back into CommandResult.
 */
#include "command.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "memory_file.h"

namespace test_support {
namespace {

// A file descriptor closed when it goes out of scope.
class Descriptor {
public:
    // Owns the descriptor, with -1 meaning none. Copying is deleted so that each descriptor is
    // closed exactly once.
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

bool write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take only part of the text, so the loop continues from where it stopped. EINTR
        // retries, while an error or a zero-byte write gives false.
        const ssize_t done = write(fd, text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        written += static_cast<std::size_t>(done);
    }
    return true;
}

// Reads errno as it stands, so it must be called right after the call that failed.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

CommandResult run_command(const std::vector<std::string>& command, const CommandOptions& options) {
    CommandResult result;
    if (command.empty()) {
        result.start_error = "no command";
        return result;
    }
    // Everything the child needs is made before fork: the child only redirects and execs.
    std::vector<std::string> strings = command;
    std::vector<char*> argv;
    // execvp wants non-const char pointers, hence the private copy of the strings. argv ends with
    // the null pointer that execvp requires.
    for (std::string& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);

    // These are memory files rather than pipes, so the program can write any amount with no
    // reader, and the parent may read only after waitpid. MFD_CLOEXEC keeps them out of the
    // program, except the copies that dup2 puts on 0, 1 and 2, which do not inherit the flag.
    const Descriptor input(memfd_create("command-stdin", MFD_CLOEXEC));
    const Descriptor output(memfd_create("command-stdout", MFD_CLOEXEC));
    const Descriptor error(memfd_create("command-stderr", MFD_CLOEXEC));
    if (!input.valid() || !output.valid() || !error.valid()) {
        result.start_error = system_error("cannot make the program's files");
        return result;
    }
    // Rewinds so the program reads its input from the start. Its standard input shares this same
    // offset.
    if (!write_all(input.get(), options.standard_input) || lseek(input.get(), 0, SEEK_SET) != 0) {
        result.start_error = system_error("cannot write the program's input");
        return result;
    }
    // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
        result.start_error = system_error("cannot make a pipe");
        return result;
    }
    const Descriptor exec_report(exec_pipe[0]);
    const int error_target =
        options.standard_error == StandardError::with_output ? output.get() : error.get();

    const pid_t child = fork();
    if (child == 0) {
        if (dup2(input.get(), STDIN_FILENO) >= 0 && dup2(output.get(), STDOUT_FILENO) >= 0 &&
            dup2(error_target, STDERR_FILENO) >= 0) {
            execvp(argv[0], argv.data());
        }
        const int reason = errno;
        static_cast<void>(write(exec_pipe[1], &reason, sizeof reason));
        _exit(127);
    }
    // The parent must drop its write end, or after a successful exec the read below would never
    // see end of file.
    close(exec_pipe[1]);
    if (child < 0) {
        result.start_error = system_error("cannot fork");
        return result;
    }
    int exec_errno = 0;
    ssize_t got = 0;
    while ((got = read(exec_report.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a full errno record means the exec failed. Zero bytes mean the program started.
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        result.start_error = "cannot run " + command.front() + ": " + std::strerror(exec_errno);
        return result;
    }
    // A program ended by a signal gets -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // read_whole reads from offset 0, so it does not matter that the program left the offset at
    // the end.
    result.standard_output = read_whole(output.get());
    result.standard_error = read_whole(error.get());
    return result;
}

}  // namespace test_support
