/*
 * Wraps the POSIX socket calls the server uses. Descriptor owns one file descriptor and closes it
 * when destroyed or reset, and a move hands it over through release, so only one owner ever closes
 * it. listen_on and accept_from make non-blocking, close-on-exec sockets with printable addresses,
 * and receive_some and send_some turn recv and send results into a Transfer that tells bytes
 * moved, a call that would block, and a peer that is gone apart.
 */
#include "tools/serial-lab/serve/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lab::serve {
namespace {

std::string text_of(const sockaddr_in& address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), ntohs(address.sin_port));
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Descriptor::~Descriptor() { reset(); }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor and then take back -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Ownership passes to the caller, who must close the descriptor; this object is left invalid.
int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Descriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool is_ipv4_address(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

Result<Listener> listen_on(const std::string& address, std::uint16_t port) {
    const std::string where = fmt::format("{}:{}", address, port);
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(port);
    // The address is parsed before any socket exists, so a bad one opens nothing.
    if (inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr) != 1)
        return error(fmt::format("{}: not an IPv4 address", address));
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return error(fmt::format("{}: socket: {}", where, std::strerror(errno)));
    const int on = 1;
    // A port the last run left in TIME_WAIT can be taken again at once; one in use cannot.
    setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // On each failure return below, the Descriptor closes the socket as it goes out of scope.
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address) != 0)
        return error(fmt::format("{}: {}", where, std::strerror(errno)));
    if (::listen(socket.get(), 4) != 0)
        return error(fmt::format("{}: listen: {}", where, std::strerror(errno)));
    set_nonblocking(socket.get());
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Reads back the bound address, so port 0 shows the port the system chose.
    getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    return Listener{std::move(socket), text_of(bound)};
}

Accepted accept_from(const Listener& listener) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    Descriptor socket(accept4(listener.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
    // accept4 returns -1 both when no connection waits and on error; either gives an Accepted with
    // an invalid socket.
    if (!socket.valid()) return {};
    const int on = 1;
    // Small commands and their answers go out at once rather than waiting to fill a segment.
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return Accepted{std::move(socket), text_of(peer)};
}

Transfer receive_some(const Descriptor& socket, std::span<std::uint8_t> into) {
    const ssize_t got = ::recv(socket.get(), into.data(), into.size(), 0);
    if (got > 0) return Transfer{static_cast<std::size_t>(got), false, false};
    // EINTR counts as would-block, so the caller tries again on its next turn rather than dropping
    // the peer.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Transfer{0, true, false};
    // A recv result of 0 is the peer's end of stream and, like any other error, reports the peer
    // as closed.
    return Transfer{0, false, true};
}

Transfer send_some(const Descriptor& socket, std::span<const std::uint8_t> bytes) {
    // MSG_NOSIGNAL makes writing to a departed peer fail with an error instead of raising SIGPIPE.
    const ssize_t put = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A result of zero bytes is reported as would_block, so a caller does not count it as
    // progress.
    if (put >= 0) return Transfer{static_cast<std::size_t>(put), put == 0, false};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Transfer{0, true, false};
    return Transfer{0, false, true};
}

}  // namespace lab::serve
