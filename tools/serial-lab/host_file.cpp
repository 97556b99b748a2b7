#include "tools/serial-lab/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

// Everything up to the end of `fd`, refused beyond `limit` bytes.
Result<std::string> read_to_end(int fd, const std::string& name, std::uint64_t limit) {
    // Read to the end rather than to the size stat gave: files such as those in /proc say 0.
    std::string contents;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refuse(name, std::strerror(errno));
        if (got == 0) return contents;
        if (contents.size() + static_cast<std::size_t>(got) > limit) {
            return refuse(name, fmt::format("larger than {} MiB", limit >> 20));
        }
        contents.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

Result<std::string> read_host_file(const std::filesystem::path& path, std::uint64_t limit) {
    const std::string name = path.string();
    // Opened without blocking, so a FIFO with no writer does not hang the lab before the check.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return refuse(name, std::strerror(errno));
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return refuse(name, std::strerror(errno));
    if (S_ISDIR(status.st_mode)) return refuse(name, "it is a folder");
    if (!S_ISREG(status.st_mode)) return refuse(name, "not a regular file");
    return read_to_end(file.fd, name, limit);
}

Result<std::string> read_standard_input(std::uint64_t limit) {
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) == 0 && S_ISDIR(status.st_mode))
        return refuse("standard input", "it is a folder");
    return read_to_end(STDIN_FILENO, "standard input", limit);
}

}  // namespace lab
