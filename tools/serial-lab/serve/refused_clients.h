// Connections the server turned away (the port is in use, or would not open). Each is told why
// in a line of text, then let go gently: what the client sends meanwhile (its Telnet and RFC
// 2217 requests) is read and dropped, so that the close reaches it as an end of stream, not as
// a reset that its next write would meet as a broken pipe. pyserial then ends its open with its
// own SerialException rather than a BrokenPipeError, and a Telnet user reads the line.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "tools/serial-lab/serve/tcp_socket.h"

namespace lab::serve {

class RefusedClients {
public:
    // Tells the client `why` and starts letting it go.
    void refuse(Accepted client, std::string_view why);
    // Reads and drops what refused clients sent; closes those that closed, or after a while.
    void tend();
    bool empty() const { return clients_.empty(); }

private:
    struct Refused {
        Descriptor socket;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Refused> clients_;
};

}  // namespace lab::serve
