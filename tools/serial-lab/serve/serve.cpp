// The server's loop. Virtual time follows the wall clock; between stretches of machine time the
// process sleeps in poll() until the next hardware event or timer is due, or a socket has
// something, so an idle server costs nothing.
#include "tools/serial-lab/serve/serve.h"

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/kernel_errors.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/numbers.h"
#include "tools/serial-lab/serve/client_connection.h"
#include "tools/serial-lab/serve/tcp_socket.h"
#include "tools/serial-lab/tty/pass_through.h"

namespace lab {
namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_serve_stop(int /*signal*/) { stop_requested = 1; }

// Waking for every character at high rates would cost more than it gives: hardware events due
// sooner than this are run together on the next turn.
constexpr std::chrono::milliseconds shortest_sleep{1};

struct ServedLine {
    ServedPort port;
    serve::Listener listener;
    std::unique_ptr<serve::ClientConnection> client;
    std::vector<std::unique_ptr<serve::ClientConnection>> closing;  // ended, port still sending
};

// Why a line cannot be served, or nothing.
std::optional<std::string> unusable(Lab& lab, unsigned line) {
    const uart_port* port = lab.machine().port(line);
    if (port == nullptr) return fmt::format("ttyS{} has no port", line);
    if (port->uart_type == 0) return fmt::format("ttyS{} has no UART (setserial shows it unknown)", line);
    return std::nullopt;
}

void accept_client(Lab& lab, ServedLine& served) {
    auto accepted = serve::accept_from(served.listener);
    if (!accepted.socket.valid()) return;
    auto& console = lab.console();
    const unsigned line = served.port.line;
    const auto refuse = [&](const std::string& why) {
        const std::string text = fmt::format("serial-lab: {}\r\n", why);
        serve::send_some(accepted.socket,
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        console.error_line(fmt::format("ttyS{}: {} refused: {}", line, accepted.peer, why));
    };
    if (served.client) {
        refuse(fmt::format("ttyS{} is in use by {}", line, served.client->peer()));
        return;
    }
    // A client that went before its data was sent gives way to the next one.
    for (auto& old : served.closing) old->release_port(true);
    served.closing.clear();
    if (auto why = unusable(lab, line)) {
        refuse(*why);
        return;
    }
    auto& core = lab.machine().serial_core();
    auto opened = core.open(fmt::format("ttyS{}", line), sim::kernel::OpenMode::nonblocking);
    if (!opened) {
        refuse(fmt::format("cannot open ttyS{} ({})", line, describe_kernel_error(opened.error())));
        return;
    }
    if (auto current = core.get_termios(*opened)) core.set_termios(*opened, passing_bytes(*current));
    console.print("ttyS{}: {} connected\n", line, accepted.peer);
    served.client =
        std::make_unique<serve::ClientConnection>(console, core, line, std::move(accepted), *opened);
}

// Wall-clock milliseconds until the machine has something to do; -1 when nothing is scheduled.
int sleep_before_next_event(sim::kernel::Machine& kernel, std::chrono::steady_clock::time_point wall_start,
                            sim::hw::TimePoint virtual_start) {
    if (!kernel.work().empty()) return 0;
    std::optional<sim::hw::TimePoint> next = kernel.events().next_event_time();
    if (const auto tick = kernel.timers().next_fire_tick()) {
        const auto timer = std::max(kernel.tick_start(*tick), kernel.now());
        next = next ? std::min(*next, timer) : timer;
    }
    if (!next) return -1;
    const auto due =
        wall_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next - virtual_start);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds>(wait, shortest_sleep, 1000ms).count());
}

}  // namespace

Expected<ServedPort> parse_served_port(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        return error(fmt::format("'{}': say which TCP port, as in ttyS0=7000", text));
    auto line = parse_tty(text.substr(0, equals));
    if (!line) return line.error();
    const std::string_view number = text.substr(equals + 1);
    auto port = parse_number(number, "TCP port", 65535);
    if (!port) return port.error();
    return ServedPort{*line, static_cast<std::uint16_t>(*port)};
}

int run_serve(Lab& lab, const ServeOptions& options) {
    auto& console = lab.console();
    if (options.ports.empty()) {
        console.error_line("serial-lab serve: which ports? (serial-lab serve ttyS0=7000 [ttyS1=7001 ...])");
        return 2;
    }
    auto& kernel = lab.machine().kernel();
    if (!kernel.modules().loaded("8250")) {
        if (const auto loaded = kernel.modules().load("8250"); !loaded) {
            console.error_line(fmt::format("serial-lab serve: insmod 8250: {}", loaded.message));
            return 1;
        }
    }
    std::vector<ServedLine> lines;
    for (const auto& port : options.ports) {
        const bool twice = std::any_of(lines.begin(), lines.end(), [&](const ServedLine& served) {
            return served.port.line == port.line;
        });
        if (twice) {
            console.error_line(fmt::format("serial-lab serve: ttyS{} is named twice", port.line));
            return 2;
        }
        if (auto why = unusable(lab, port.line)) {
            console.error_line(fmt::format("serial-lab serve: {}", *why));
            return 1;
        }
        auto listener = serve::listen_on(options.address, port.tcp_port);
        if (!listener) {
            console.error_line(
                fmt::format("serial-lab serve: ttyS{}: {}", port.line, listener.error().message));
            return 1;
        }
        console.print("ttyS{} is rfc2217://{}\n", port.line, listener->address);
        lines.push_back(ServedLine{port, std::move(*listener), nullptr, {}});
    }
    std::fflush(stdout);

    std::signal(SIGINT, request_serve_stop);
    std::signal(SIGTERM, request_serve_stop);
    std::signal(SIGPIPE, SIG_IGN);
    const auto wall_start = std::chrono::steady_clock::now();
    const auto virtual_start = kernel.now();
    std::vector<pollfd> waiting;
    while (stop_requested == 0) {
        const auto wall_elapsed = std::chrono::steady_clock::now() - wall_start;
        if (options.run_for && wall_elapsed >= *options.run_for) break;
        const auto behind =
            std::chrono::duration_cast<sim::hw::Duration>(wall_elapsed) - (kernel.now() - virtual_start);
        // All of it at once: the process slept only while nothing was due, so a long stretch is
        // an idle one and costs nothing, and catching up in parts would run the line faster
        // than real time afterwards.
        if (behind > sim::hw::Duration::zero()) kernel.run_for(behind);

        for (auto& served : lines) {
            if (served.client) {
                served.client->pump();
                if (served.client->ended()) served.closing.push_back(std::move(served.client));
            }
            std::erase_if(served.closing, [](auto& old) { return old->release_port(false); });
        }
        std::fflush(stdout);

        // Sleep until the machine or a socket has something.
        waiting.clear();
        for (const auto& served : lines) {
            waiting.push_back(pollfd{served.listener.socket.get(), POLLIN, 0});
            if (!served.client) continue;
            short events = 0;
            if (served.client->wants_input()) events |= POLLIN;
            if (served.client->wants_output()) events |= POLLOUT;
            waiting.push_back(pollfd{served.client->socket(), events, 0});
        }
        int timeout = sleep_before_next_event(kernel, wall_start, virtual_start);
        // A port still sending a departed client's data, or a client whose data waits for room
        // in the transmit ring, is looked at again when the machine has run.
        const bool closing = std::any_of(lines.begin(), lines.end(),
                                         [](const ServedLine& served) { return !served.closing.empty(); });
        if (closing && (timeout < 0 || timeout > 10)) timeout = 10;
        if (options.run_for) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.run_for - wall_elapsed);
            timeout = timeout < 0 ? static_cast<int>(left.count())
                                  : std::min(timeout, static_cast<int>(left.count()));
        }
        if (poll(waiting.data(), waiting.size(), timeout) <= 0) continue;
        std::size_t at = 0;
        for (auto& served : lines) {
            if ((waiting[at++].revents & POLLIN) != 0) accept_client(lab, served);
            if (!served.client || at >= waiting.size() || waiting[at].fd != served.client->socket()) continue;
            if ((waiting[at++].revents & (POLLIN | POLLHUP | POLLERR)) != 0) served.client->receive();
        }
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // The machine is brought up to the clock so that its time reads as the wall's.
    const auto behind =
        std::chrono::duration_cast<sim::hw::Duration>(std::chrono::steady_clock::now() - wall_start) -
        (kernel.now() - virtual_start);
    if (behind > sim::hw::Duration::zero()) kernel.run_for(behind);
    console.print("served for {:.3f} s of wall time, {:.3f} s of machine time\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count(),
                  std::chrono::duration<double>(kernel.now() - virtual_start).count());
    for (auto& served : lines) {
        if (served.client) {
            console.print("ttyS{}: {} still connected after {} bytes in, {} out; closed\n", served.port.line,
                          served.client->peer(), served.client->bytes_from_client(),
                          served.client->bytes_to_client());
        }
        served.client.reset();
        served.closing.clear();
    }
    return 0;
}

}  // namespace lab
