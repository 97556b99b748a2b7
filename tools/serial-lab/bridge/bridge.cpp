// The bridge's loop: the ports follow their programs at each look, the machine keeps pace with
// the wall clock, and the process sleeps in between.
#include "tools/serial-lab/bridge/bridge.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/serial-lab/bridge/bridged_port.h"
#include "tools/serial-lab/bridge/host_pty.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/control_prompt.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/real_time_pacer.h"

namespace lab {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal*/) { stop_requested = 1; }

// Ctrl-C stops the bridge; a command typed at its prompt that is still running stops first, at
// the instant its machine run has reached.
extern "C" void interrupt_bridge(int /*signal*/) {
    raise_interrupt();
    stop_requested = 1;
}

// A program's open and close of a pty and the settings it makes raise no event the bridge can
// wait for; the ptys are looked at this often.
constexpr int pty_look_ms = 20;

struct StopSignals {
    StopSignals() {
        std::signal(SIGINT, interrupt_bridge);
        std::signal(SIGTERM, request_stop);
    }
    ~StopSignals() {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        // The Ctrl-C that stopped the bridge is spent: the closing runs of the machine go on.
        take_interrupt();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// Links made for the ptys, removed however the bridge ends, so none is left pointing at a
// terminal that later belongs to someone else.
struct MadeLinks {
    std::vector<std::pair<const bridge::HostPty*, std::string>> links;
    ~MadeLinks() {
        for (const auto& [pty, link] : links) pty->remove_link(link);
    }
};

// Bytes are taken from every pty before the settings are looked at again, and handed to the
// ports after: a program that set one port and then wrote to another has its setting in place
// before its first byte reaches the line.
void move_bytes(std::span<const std::unique_ptr<bridge::BridgedPort>> ports) {
    for (const auto& port : ports) port->gather();
    for (const auto& port : ports) port->follow_settings();
    for (const auto& port : ports) port->deliver();
}

}  // namespace

std::optional<std::string> bridge_usage_error(const BridgeOptions& options) {
    if (options.devices.empty())
        return "serial-lab bridge: which devices? (serial-lab bridge ttyS0 [ttyS1 ...])";
    if (options.links.size() > options.devices.size())
        return "serial-lab bridge: more --link paths than devices";
    std::vector<unsigned> named;
    for (const auto& device : options.devices) {
        auto line = parse_tty(device);
        if (!line) return fmt::format("serial-lab bridge: {}", line.error().message);
        if (std::find(named.begin(), named.end(), *line) != named.end())
            return fmt::format("serial-lab bridge: ttyS{} is named twice", *line);
        named.push_back(*line);
    }
    return std::nullopt;
}

int run_bridge(Lab& lab, Session& session, const BridgeOptions& options) {
    if (auto wrong = bridge_usage_error(options)) {
        lab.console().error_line(*wrong);
        return exit_status::usage;
    }
    auto& kernel = lab.machine().kernel();
    if (!kernel.modules().loaded("8250")) {
        if (const auto loaded = kernel.modules().load("8250"); !loaded) {
            lab.console().error_line(
                fmt::format("serial-lab bridge: insmod 8250: {}", loaded.error().message));
            return exit_status::bad_line;
        }
    }
    std::vector<std::unique_ptr<bridge::BridgedPort>> ports;
    // Ctrl-C and SIGTERM end the bridge in order from here on, so that the links it makes are
    // removed whenever it is stopped.
    const StopSignals stop_signals;
    MadeLinks made_links;
    for (std::size_t index = 0; index < options.devices.size(); ++index) {
        const auto& device = options.devices[index];
        const auto line = parse_tty(device);  // the names were checked before the setup ran
        // The port opens only when a program opens its pty; what would keep it from opening is
        // told now.
        if (auto why = unusable_for_programs(lab, *line)) {
            lab.console().error_line(fmt::format("serial-lab bridge: {}", *why));
            return exit_status::bad_line;
        }
        std::string failure;
        auto pty = bridge::HostPty::open(failure);
        if (!pty) {
            lab.console().error_line(fmt::format("serial-lab bridge: {}", failure));
            return exit_status::bad_line;
        }
        auto& port = *ports.emplace_back(std::make_unique<bridge::BridgedPort>(lab, *line, std::move(*pty)));
        if (index < options.links.size()) {
            if (!port.pty().make_link(options.links[index])) {
                lab.console().error_line(fmt::format(
                    "serial-lab bridge: cannot link {} to {}: {}", options.links[index], port.pty().path(),
                    errno == EEXIST ? "something other than a link to a pty is there; not replaced"
                                    : std::strerror(errno)));
                return exit_status::bad_line;
            }
            made_links.links.emplace_back(&port.pty(), options.links[index]);
        }
        lab.console().print(
            "{} is {}{}\n", device, port.pty().path(),
            index < options.links.size() ? fmt::format(" (linked as {})", options.links[index]) : "");
        if (!port.carries_framing()) {
            lab.console().print(
                "{}: this host's ptys carry no data bits or parity; the port keeps its own (stty -F {} at "
                "the "
                "prompt or in the setup sets them)\n",
                device, device);
        }
    }
    std::fflush(stdout);

    // The bridge holds files of this machine: the lab must not replace it meanwhile.
    lab.hold_machine("serial-lab bridge");
    ControlPrompt prompt(lab, session);
    RealTimePacer pacer(kernel);
    std::vector<pollfd> waiting;
    while (stop_requested == 0 && !lab.quit_requested()) {
        const auto wall_elapsed = pacer.wall_elapsed();
        if (options.run_for && wall_elapsed >= *options.run_for) break;
        for (auto& port : ports) port->look();
        move_bytes(ports);
        for (auto& port : ports) port->settle();
        pacer.catch_up();
        move_bytes(ports);
        std::fflush(stdout);

        // Sleep until the machine has something due, a program wrote or read, or it is time to
        // look at the ptys again.
        waiting.clear();
        waiting.push_back(pollfd{prompt.descriptor(), POLLIN, 0});
        for (const auto& port : ports) waiting.push_back(port->wait_entry());
        int timeout = pacer.milliseconds_to_next_event();
        if (timeout < 0 || timeout > pty_look_ms) timeout = pty_look_ms;
        if (options.run_for) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.run_for - wall_elapsed);
            timeout = std::min(timeout, static_cast<int>(left.count()));
        }
        if (poll(waiting.data(), waiting.size(), timeout) > 0 &&
            (waiting[0].revents & (POLLIN | POLLHUP)) != 0)
            prompt.take_input();
    }
    // A line half typed at the prompt ends here, so the closing lines start on lines of their own.
    prompt.stop_reading();
    for (auto& port : ports) port->close_now();
    lab.hold_machine({});
    for (const auto& port : ports) {
        const auto s = [](auto count) { return count == 1 ? "" : "s"; };
        lab.console().print("ttyS{}: {} byte{} from the pty, {} byte{} to it\n", port->line(),
                            port->bytes_in(), s(port->bytes_in()), port->bytes_out(), s(port->bytes_out()));
    }
    return exit_status::success;
}

}  // namespace lab
