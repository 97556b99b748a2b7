#include "tools/serial-lab/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tools/serial-lab/interruption.h"

namespace lab {
namespace {

// Closes the descriptor however the read ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Error refuse(const std::string& name, std::string_view why) {
    return error(fmt::format("cannot read '{}': {}", name, why));
}

std::string size_cap(std::uint64_t limit) {
    return limit >= (1u << 20) ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
}

// Everything up to the end of `fd`, refused beyond `limit` bytes. A pipe whose writer is slow
// is waited for; Ctrl-C ends the wait.
Result<std::string> read_to_end(int fd, const std::string& name, std::uint64_t limit) {
    // Read to the end rather than to the size stat gave: files such as those in /proc say 0,
    // and a pipe has no size at all.
    std::string contents;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            if (interrupt_pending()) return refuse(name, "interrupted");
            continue;
        }
        if (got < 0) return refuse(name, std::strerror(errno));
        if (got == 0) return contents;
        if (contents.size() + static_cast<std::size_t>(got) > limit) {
            return refuse(name, fmt::format("larger than {} (a device that never ends, such as /dev/zero, "
                                            "is refused here too)",
                                            size_cap(limit)));
        }
        contents.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

// What kind of file may not be read as a script or as data, or nothing when it may.
std::optional<std::string_view> unreadable_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISBLK(mode)) return "it is a disk device";
    if (S_ISSOCK(mode)) return "it is a socket";
    return std::nullopt;
}

bool anonymous_pipe(int fd) {
    // The pipes' own file system; named pipes live in the file system that names them.
    constexpr long pipe_file_system = 0x50495045;
    struct statfs where {};
    return ::fstatfs(fd, &where) == 0 && static_cast<long>(where.f_type) == pipe_file_system;
}

}  // namespace

Result<std::string> read_host_file(const std::filesystem::path& path, std::uint64_t limit) {
    if (path.native() == standard_input_name) return read_standard_input(limit);
    const std::string name = path.string();
    // Opened without blocking, so that a FIFO with no writer yet is known for one before the
    // lab waits for its writer.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return refuse(name, std::strerror(errno));
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return refuse(name, std::strerror(errno));
    if (auto kind = unreadable_kind(status.st_mode)) return refuse(name, *kind);
    if (S_ISFIFO(status.st_mode) && !anonymous_pipe(file.fd)) {
        // A named pipe is read as cat reads it: the lab waits for a writer, then reads to the
        // end. It is opened again blocking for that; an open without blocking sees no writer.
        // (A shell's <(...) is an anonymous pipe that may have a writer no longer: it is read
        // as it stands.)
        Descriptor waiting{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (waiting.fd < 0) {
            return refuse(name,
                          errno == EINTR ? std::string("interrupted") : std::string(std::strerror(errno)));
        }
        std::swap(file.fd, waiting.fd);
    } else {
        const int flags = ::fcntl(file.fd, F_GETFL);
        if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return read_to_end(file.fd, name, limit);
}

Result<std::string> read_standard_input(std::uint64_t limit) {
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) == 0) {
        if (auto kind = unreadable_kind(status.st_mode)) return refuse("standard input", *kind);
    }
    return read_to_end(STDIN_FILENO, "standard input", limit);
}

}  // namespace lab
