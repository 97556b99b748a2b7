// The few socket operations the server needs, on file descriptors owned by a small RAII type:
// a listening socket on one address and port, accepting, and reading and writing without
// blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tools/serial-lab/status.h"

namespace lab::serve {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

struct Listener {
    Descriptor socket;
    std::string address;  // "127.0.0.1:7000", with the port the system chose for port 0
};

// Whether `address` is an IPv4 address in dotted form ("127.0.0.1"), the only kind served on.
bool is_ipv4_address(const std::string& address);

// A listening TCP socket on an IPv4 address; an error names the address and the reason.
Result<Listener> listen_on(const std::string& address, std::uint16_t port);

struct Accepted {
    Descriptor socket;
    std::string peer;  // "127.0.0.1:40112"
};
// Takes one waiting connection, set non-blocking; an invalid socket when none was waiting.
Accepted accept_from(const Listener& listener);

// What recv and send did without blocking: bytes moved, 0 with `would_block`, or the peer gone.
struct Transfer {
    std::size_t bytes = 0;
    bool would_block = false;
    bool closed = false;  // end of stream or an error
};
Transfer receive_some(const Descriptor& socket, std::span<std::uint8_t> into);
Transfer send_some(const Descriptor& socket, std::span<const std::uint8_t> bytes);

}  // namespace lab::serve
