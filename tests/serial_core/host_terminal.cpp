/*
 * Opens a host pseudo-terminal pair and drives it from both ends, so a test can see what the host
 * kernel does with the same settings and bytes. open takes the master with posix_openpt, unlocks
 * it and opens the slave by its ptsname path without blocking. configure runs stty against that
 * path. written sends at the slave and typed sends at the master, and both then collect what
 * reaches the master until the host has been quiet for a while. reads empties the slave. The
 * destructor closes whichever descriptors are still held, and a moved-from object holds -1 and
 * closes nothing.
 */
#include "tests/serial_core/host_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

// Passed to posix_spawnp so the stty child gets this process's environment.
extern char** environ;

namespace serial_core_test {

namespace {

// The host works on typed bytes in a worker of its own: a pause this long with nothing more
// coming back means it has done with them.
constexpr int quiet_milliseconds = 60;

// Reads errno at the moment of the call, so it has to run straight after the call that failed,
// before anything else can overwrite errno.
std::string reason(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<HostTerminal> HostTerminal::open(std::string& failure) {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    const int far_end = posix_openpt(O_RDWR | O_NOCTTY);
    if (far_end < 0) {
        failure = reason("posix_openpt");
        return std::nullopt;
    }
    // The slave can only be opened once both calls succeed; a failure in either is reported under
    // one label, and the master is closed.
    if (grantpt(far_end) != 0 || unlockpt(far_end) != 0) {
        failure = reason("unlockpt");
        ::close(far_end);
        return std::nullopt;
    }
    const char* name = ptsname(far_end);
    // O_NONBLOCK on the slave lets reads() stop at EAGAIN instead of waiting for input that will
    // never come.
    const int terminal = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    if (terminal < 0) {
        failure = reason("opening the pty's terminal side");
        ::close(far_end);
        return std::nullopt;
    }
    // The slave's path is kept because configure's stty -F needs it.
    return HostTerminal(far_end, terminal, name);
}

HostTerminal::~HostTerminal() {
    if (terminal_ >= 0) ::close(terminal_);
    if (far_end_ >= 0) ::close(far_end_);
}

// exchange leaves -1 in the source, and the destructor closes only descriptors that are >= 0.
HostTerminal::HostTerminal(HostTerminal&& other) noexcept
    : far_end_(std::exchange(other.far_end_, -1)),
      terminal_(std::exchange(other.terminal_, -1)),
      path_(std::move(other.path_)) {}

std::optional<std::string> HostTerminal::configure(const std::vector<std::string>& words) {
    std::vector<std::string> arguments{"stty", "-F", path_};
    arguments.insert(arguments.end(), words.begin(), words.end());
    // argv points into the strings held in arguments, so arguments must live until the spawn has
    // returned.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp returns its error number rather than setting errno, which is why strerror is
    // given error here and reason is not used.
    if (const int error = posix_spawnp(&child, "stty", nullptr, nullptr, argv.data(), environ); error != 0) {
        return std::string("cannot run stty: ") + std::strerror(error);
    }
    int status = 0;
    // A signal can interrupt waitpid with EINTR; the loop retries so the child's status is not
    // lost.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return reason("waitpid");
    }
    // A child killed by a signal and one that exits nonzero are both reported with this one
    // message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "stty refused the words";
    return std::nullopt;
}

std::string HostTerminal::drain_far_end() {
    std::string received;
    pollfd ready{far_end_, POLLIN, 0};
    // Each round waits up to quiet_milliseconds for more data and appends up to 4096 bytes per
    // read. For example, echo that arrives in two bursts 20 ms apart comes back as one string,
    // because the gap is under 60 ms.
    while (poll(&ready, 1, quiet_milliseconds) > 0 && (ready.revents & POLLIN) != 0) {
        char chunk[4096];
        const ssize_t count = ::read(far_end_, chunk, sizeof chunk);
        if (count <= 0) break;
        received.append(chunk, static_cast<std::size_t>(count));
    }
    return received;
}

std::string HostTerminal::written(std::string_view bytes) {
    // A write error is returned inside the string as "<write: ...>", so a comparison that fails
    // shows the cause; empty input skips the write and only drains.
    if (!bytes.empty() && ::write(terminal_, bytes.data(), bytes.size()) < 0)
        return "<" + reason("write") + ">";
    return drain_far_end();
}

std::string HostTerminal::typed(std::string_view bytes) {
    if (!bytes.empty() && ::write(far_end_, bytes.data(), bytes.size()) < 0)
        return "<" + reason("write") + ">";
    return drain_far_end();
}

std::vector<std::string> HostTerminal::reads() {
    std::vector<std::string> found;
    for (;;) {
        char chunk[4096];
        const ssize_t count = ::read(terminal_, chunk, sizeof chunk);
        // On the non-blocking slave, an empty queue fails with EAGAIN; any other error also ends
        // the loop.
        if (count < 0) break;  // EAGAIN: nothing (more) to read now
        found.emplace_back(chunk, static_cast<std::size_t>(count));
        // A zero-length read is kept as "" and ends the loop, so an end of file appears once at
        // the end of the list.
        if (count == 0) break;
    }
    return found;
}

}  // namespace serial_core_test
