#include "tools/serial-lab/serve/refused_clients.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace lab::serve {
namespace {

using namespace std::chrono_literals;

// Longer than a client waits for its options to be answered (pyserial: 3 s), so that it
// gives up on its own before the close.
constexpr auto letting_go = 5s;

}  // namespace

void RefusedClients::refuse(Accepted client, std::string_view why) {
    const std::string text = fmt::format("serial-lab: {}\r\n", why);
    send_some(client.socket, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Nothing more comes from here: the client sees the end of the text as the end of stream.
    ::shutdown(client.socket.get(), SHUT_WR);
    clients_.push_back(Refused{std::move(client.socket), std::chrono::steady_clock::now() + letting_go});
}

void RefusedClients::tend() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(clients_, [&](Refused& refused) {
        std::array<std::uint8_t, 1024> dropped{};
        for (;;) {
            const Transfer got = receive_some(refused.socket, dropped);
            if (got.closed) return true;
            if (got.would_block || got.bytes == 0) break;
        }
        return now >= refused.deadline;
    });
}

}  // namespace lab::serve
