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
#include "tools/serial-lab/control_prompt.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/kernel_errors.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/real_time_pacer.h"
#include "tools/serial-lab/numbers.h"
#include "tools/serial-lab/serve/client_connection.h"
#include "tools/serial-lab/serve/tcp_socket.h"
#include "tools/serial-lab/tty/pass_through.h"

namespace lab {
namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_serve_stop(int /*signal*/) { stop_requested = 1; }

// Ctrl-C stops the server; a command typed at its prompt that is still running stops first,
// at the instant its machine run has reached.
extern "C" void interrupt_serve(int /*signal*/) {
    raise_interrupt();
    stop_requested = 1;
}

struct ServedLine {
    ServedPort port;
    serve::Listener listener;
    std::unique_ptr<serve::ClientConnection> client;
    std::vector<std::unique_ptr<serve::ClientConnection>> closing;  // ended, port still sending
    // Where the listener's and the client's entries are in this turn's poll set.
    std::size_t listener_entry = 0;
    std::optional<std::size_t> client_entry;
};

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
    // Opening first loads the module by its alias should someone have unloaded it at the prompt.
    auto& core = lab.machine().serial_core();
    auto opened = core.open(fmt::format("ttyS{}", line), sim::kernel::OpenMode::nonblocking);
    if (!opened) {
        refuse(fmt::format("cannot open ttyS{} ({})", line, describe_kernel_error(opened.error().number)));
        return;
    }
    if (auto why = unusable_for_programs(lab, line)) {
        core.close(*opened);
        refuse(*why);
        return;
    }
    if (auto current = core.get_termios(*opened)) core.set_termios(*opened, passing_bytes(*current));
    console.print("ttyS{}: {} connected\n", line, accepted.peer);
    served.client =
        std::make_unique<serve::ClientConnection>(console, core, line, std::move(accepted), *opened);
}

}  // namespace

Result<ServedPort> parse_served_port(std::string_view text) {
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

std::optional<std::string> serve_usage_error(const ServeOptions& options) {
    if (options.ports.empty())
        return "serial-lab serve: which ports? (serial-lab serve ttyS0=7000 [ttyS1=7001 ...])";
    for (auto port = options.ports.begin(); port != options.ports.end(); ++port) {
        if (std::any_of(options.ports.begin(), port,
                        [&](const ServedPort& earlier) { return earlier.line == port->line; }))
            return fmt::format("serial-lab serve: ttyS{} is named twice", port->line);
    }
    if (!serve::is_ipv4_address(options.address))
        return fmt::format(
            "serial-lab serve: --address {}: not an IPv4 address (as in 127.0.0.1, or 0.0.0.0 for all)",
            options.address);
    return std::nullopt;
}

int run_serve(Lab& lab, Session& session, const ServeOptions& options) {
    auto& console = lab.console();
    if (auto wrong = serve_usage_error(options)) {
        console.error_line(*wrong);
        return exit_status::usage;
    }
    auto& kernel = lab.machine().kernel();
    if (!kernel.modules().loaded("8250")) {
        if (const auto loaded = kernel.modules().load("8250"); !loaded) {
            console.error_line(fmt::format("serial-lab serve: insmod 8250: {}", loaded.error().message));
            return exit_status::bad_line;
        }
    }
    std::vector<ServedLine> lines;
    for (const auto& port : options.ports) {
        if (auto why = unusable_for_programs(lab, port.line)) {
            console.error_line(fmt::format("serial-lab serve: {}", *why));
            return exit_status::bad_line;
        }
        auto listener = serve::listen_on(options.address, port.tcp_port);
        if (!listener) {
            console.error_line(
                fmt::format("serial-lab serve: ttyS{}: {}", port.line, listener.error().message));
            return exit_status::bad_line;
        }
        console.print("ttyS{} is rfc2217://{}\n", port.line, listener->address);
        lines.push_back(ServedLine{port, std::move(*listener), nullptr, {}, 0, std::nullopt});
    }
    std::fflush(stdout);

    // The served ports' files live in this machine: the lab must not replace it meanwhile.
    lab.hold_machine("serial-lab serve");
    ControlPrompt prompt(lab, session);
    std::signal(SIGINT, interrupt_serve);
    std::signal(SIGTERM, request_serve_stop);
    std::signal(SIGPIPE, SIG_IGN);
    RealTimePacer pacer(kernel);
    std::vector<pollfd> waiting;
    while (stop_requested == 0 && !lab.quit_requested()) {
        const auto wall_elapsed = pacer.wall_elapsed();
        if (options.run_for && wall_elapsed >= *options.run_for) break;
        pacer.catch_up();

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
        waiting.push_back(pollfd{prompt.descriptor(), POLLIN, 0});
        for (auto& served : lines) {
            served.listener_entry = waiting.size();
            waiting.push_back(pollfd{served.listener.socket.get(), POLLIN, 0});
            served.client_entry.reset();
            if (!served.client) continue;
            short events = 0;
            if (served.client->wants_input()) events |= POLLIN;
            if (served.client->wants_output()) events |= POLLOUT;
            served.client_entry = waiting.size();
            waiting.push_back(pollfd{served.client->socket(), events, 0});
        }
        int timeout = pacer.milliseconds_to_next_event();
        // A port still sending a departed client's data is looked at again soon, to close it
        // once the data is out.
        const bool closing = std::any_of(lines.begin(), lines.end(),
                                         [](const ServedLine& served) { return !served.closing.empty(); });
        if (closing && (timeout < 0 || timeout > 10)) timeout = 10;
        if (options.run_for) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.run_for - wall_elapsed);
            timeout = timeout < 0 ? static_cast<int>(left.count())
                                  : std::min(timeout, static_cast<int>(left.count()));
        }
        if (poll(waiting.data(), waiting.size(), timeout) <= 0) continue;
        if ((waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) prompt.take_input();
        for (auto& served : lines) {
            // A command at the prompt may have ended a client meanwhile: its entry is stale then.
            const bool client_ready =
                served.client && served.client_entry &&
                waiting[*served.client_entry].fd == served.client->socket() &&
                (waiting[*served.client_entry].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (client_ready) served.client->receive();
            if ((waiting[served.listener_entry].revents & POLLIN) != 0) accept_client(lab, served);
        }
    }
    // A line half typed at the prompt ends here, so the closing lines start on lines of their own.
    prompt.stop_reading();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // The Ctrl-C that stopped the server is spent: the closing runs of the machine go on.
    take_interrupt();
    lab.hold_machine({});
    // The machine is brought up to the clock so that its time reads as the wall's.
    pacer.catch_up();
    console.print("served for {:.3f} s of wall time, {:.3f} s of machine time\n",
                  std::chrono::duration<double>(pacer.wall_elapsed()).count(),
                  std::chrono::duration<double>(pacer.machine_elapsed()).count());
    for (auto& served : lines) {
        if (served.client) {
            console.print("ttyS{}: {} still connected after {} bytes in, {} out; closed\n", served.port.line,
                          served.client->peer(), served.client->bytes_from_client(),
                          served.client->bytes_to_client());
        }
        served.client.reset();
        served.closing.clear();
    }
    return exit_status::success;
}

}  // namespace lab
