// The server's loop. Virtual time follows the wall clock; between stretches of machine time the
// process sleeps in poll() until the next hardware event or timer is due, or a socket has
// something, so an idle server costs nothing.
#include "tools/serial-lab/serve/serve.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/kernel_errors.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/loss_report.h"
#include "tools/serial-lab/machine/real_time_run.h"
#include "tools/serial-lab/numbers.h"
#include "tools/serial-lab/prompt_open.h"
#include "tools/serial-lab/serve/client_connection.h"
#include "tools/serial-lab/serve/refused_clients.h"
#include "tools/serial-lab/serve/tcp_socket.h"
#include "tools/serial-lab/tty/pass_through.h"

namespace lab {
namespace {

using namespace std::chrono_literals;

struct ServedLine {
    ServedPort port;
    serve::Listener listener;
    std::unique_ptr<serve::ClientConnection> client;
    // The prompt's own file of the port while a client holds it.
    std::unique_ptr<PromptOpen> prompt_open;
    // What the port loses while the client holds it, told as it happens.
    std::unique_ptr<LossReport> losses;
    std::vector<std::unique_ptr<serve::ClientConnection>> closing;  // ended, port still sending
    serve::RefusedClients refused;
    // Where the listener's and the client's entries are in this turn's poll set.
    std::size_t listener_entry = 0;
    std::optional<std::size_t> client_entry;
};

// The client is gone: the port closes once what it wrote has been sent. The prompt's own file
// goes first, so that the client's close is the port's last and drops the lines.
void end_client(ServedLine& served) {
    if (served.losses) served.losses->finish();
    served.losses.reset();
    served.prompt_open.reset();
    served.closing.push_back(std::move(served.client));
}

void accept_client(Lab& lab, ServedLine& served) {
    auto accepted = serve::accept_from(served.listener);
    if (!accepted.socket.valid()) return;
    auto& console = lab.console();
    const unsigned line = served.port.line;
    const auto refuse = [&](const std::string& why) {
        console.error_line(fmt::format("ttyS{}: {} refused: {}", line, accepted.peer, why));
        served.refused.refuse(std::move(accepted), why);
    };
    // A client that has gone (its socket closed this very turn) no longer holds the port.
    if (served.client && served.client->ended()) end_client(served);
    if (served.client) {
        refuse(fmt::format("ttyS{} is in use by {} (one client at a time); try again once it has gone", line,
                           served.client->peer()));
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
        (void)core.close(*opened);
        refuse(*why);
        return;
    }
    if (auto current = core.get_termios(*opened)) (void)core.set_termios(*opened, passing_bytes(*current));
    console.print("ttyS{}: {} connected\n", line, accepted.peer);
    served.client =
        std::make_unique<serve::ClientConnection>(console, core, line, std::move(accepted), *opened);
    served.prompt_open = std::make_unique<PromptOpen>(lab, line);
    served.losses = std::make_unique<LossReport>(console, core, line, *opened);
}

// The server's turn: clients are served around the machine's stretch of time, departed ones
// close their ports once what they wrote is out, and the sockets are waited on.
class ServeDoor : public RealTimeDoor {
public:
    ServeDoor(Lab& lab, std::vector<ServedLine>& lines) : lab_(lab), lines_(lines) {}

    void after_catch_up() override {
        for (auto& served : lines_) {
            if (served.client) {
                served.client->pump();
                if (served.losses) served.losses->look();
                if (served.client->ended()) end_client(served);
            }
            std::erase_if(served.closing, [](auto& old) { return old->release_port(false); });
            served.refused.tend();
        }
    }
    void add_waits(std::vector<pollfd>& waits) override {
        for (auto& served : lines_) {
            served.listener_entry = waits.size();
            waits.push_back(pollfd{served.listener.socket.get(), POLLIN, 0});
            served.client_entry.reset();
            if (!served.client) continue;
            short events = 0;
            if (served.client->wants_input()) events |= POLLIN;
            if (served.client->wants_output()) events |= POLLOUT;
            served.client_entry = waits.size();
            waits.push_back(pollfd{served.client->socket(), events, 0});
        }
    }
    // A port still sending a departed client's data, or a refused client being let go, is
    // looked at again soon.
    int longest_sleep_ms() const override {
        const bool closing = std::any_of(lines_.begin(), lines_.end(), [](const ServedLine& served) {
            return !served.closing.empty() || !served.refused.empty();
        });
        return closing ? 10 : -1;
    }
    void on_ready(std::span<const pollfd> waits) override {
        for (auto& served : lines_) {
            // A command at the prompt may have ended a client meanwhile: its entry is stale then.
            const bool client_ready =
                served.client && served.client_entry &&
                waits[*served.client_entry].fd == served.client->socket() &&
                (waits[*served.client_entry].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (client_ready) served.client->receive();
            if ((waits[served.listener_entry].revents & POLLIN) != 0) accept_client(lab_, served);
        }
    }

private:
    Lab& lab_;
    std::vector<ServedLine>& lines_;
};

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
    auto& kernel = lab.machine().kernel_machine();
    if (!kernel.modules().loaded("8250")) {
        if (const auto loaded = kernel.modules().load("8250"); !loaded) {
            console.error_line(fmt::format("serial-lab serve: insmod 8250: {}", loaded.error().message));
            return exit_status::bad_line;
        }
    }
    // Ctrl-C and SIGTERM end the server in order from here on; a client that went away is a
    // write error, not SIGPIPE.
    const StopSignals stop_signals;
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
        lines.push_back(
            ServedLine{port, std::move(*listener), nullptr, nullptr, nullptr, {}, {}, 0, std::nullopt});
    }
    std::fflush(stdout);

    // The served ports' files live in this machine: the lab must not replace it meanwhile.
    RealTimeRun run(lab, session, "serial-lab serve");
    ServeDoor door(lab, lines);
    run.run(door, options.run_for);
    auto& pacer = run.pacer();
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
        if (served.losses) served.losses->finish();
        served.losses.reset();
        served.prompt_open.reset();
        served.client.reset();
        served.closing.clear();
    }
    return exit_status::success;
}

}  // namespace lab
