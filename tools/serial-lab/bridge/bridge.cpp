// The bridge's loop: the ports follow their programs at each look, the machine keeps pace with
// the wall clock, and the process sleeps in between.
#include "tools/serial-lab/bridge/bridge.h"

#include <algorithm>
#include <cerrno>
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
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/line_format_words.h"
#include "tools/serial-lab/machine/real_time_run.h"

namespace lab {
namespace {

// A program's open and close of a pty and the settings it makes raise no event the bridge can
// wait for; the ptys are looked at this often.
constexpr int pty_look_ms = 20;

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

// The bridge's turn: the ports follow their programs, bytes move both ways around the machine's
// stretch of time, and the ptys are waited on while programs can move data.
class BridgeDoor : public RealTimeDoor {
public:
    explicit BridgeDoor(std::span<const std::unique_ptr<bridge::BridgedPort>> ports) : ports_(ports) {}

    void before_catch_up() override {
        for (const auto& port : ports_) port->look();
        move_bytes(ports_);
        for (const auto& port : ports_) port->settle();
    }
    void after_catch_up() override { move_bytes(ports_); }
    void add_waits(std::vector<pollfd>& waits) override {
        for (const auto& port : ports_) waits.push_back(port->wait_entry());
    }
    int longest_sleep_ms() const override { return pty_look_ms; }
    // What the ptys have is taken at the next turn's look.
    void on_ready(std::span<const pollfd> /*waits*/) override {}

private:
    std::span<const std::unique_ptr<bridge::BridgedPort>> ports_;
};

}  // namespace

std::optional<std::string> bridge_usage_error(const BridgeOptions& options) {
    if (options.devices.empty())
        return "serial-lab bridge: which devices? (serial-lab bridge ttyS0 [ttyS1 ...])";
    if (options.links.size() > options.devices.size())
        return "serial-lab bridge: more --link paths than devices";
    if (options.framings.size() > options.devices.size())
        return "serial-lab bridge: more --line framings than devices";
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
    auto& kernel = lab.machine().kernel_machine();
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
        auto pty = bridge::HostPty::open(bridge::port_settings(lab, *line), failure);
        if (!pty) {
            lab.console().error_line(fmt::format("serial-lab bridge: {}", failure));
            return exit_status::bad_line;
        }
        const auto framing =
            index < options.framings.size() ? std::optional(options.framings[index]) : std::nullopt;
        auto& port =
            *ports.emplace_back(std::make_unique<bridge::BridgedPort>(lab, *line, std::move(*pty), framing));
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
        if (framing) {
            lab.console().print("{}: the line runs {} whatever a program sets on the pty\n", device,
                                format_line_format(*framing));
        } else if (!port.carries_framing()) {
            // The host refuses CS7 and PARENB on a pty outright: a program asking for 7E1 or 8E1
            // fails at its open, so the way round is told before any program comes.
            lab.console().print(
                "{}: this host's ptys carry no data bits or parity (a program asking for 7E1 or 8E1 is "
                "refused by the host): the port keeps its own; give it one with --line 8E1 (or stty -F {} "
                "parenb at the prompt), or use serve, where programs set it themselves\n",
                device, device);
        }
    }
    std::fflush(stdout);

    {
        // The bridge holds files of this machine: the lab must not replace it meanwhile.
        RealTimeRun run(lab, session, "serial-lab bridge");
        BridgeDoor door(ports);
        run.run(door, options.run_for);
        for (auto& port : ports) port->close_now();
    }
    for (const auto& port : ports) {
        const auto s = [](auto count) { return count == 1 ? "" : "s"; };
        const auto lost = port->bytes_lost();
        lab.console().print("ttyS{}: {} byte{} from the pty, {} byte{} to it{}\n", port->line(),
                            port->bytes_in(), s(port->bytes_in()), port->bytes_out(), s(port->bytes_out()),
                            lost > 0 ? fmt::format(", {} byte{} lost on the way in", lost, s(lost)) : "");
    }
    return exit_status::success;
}

}  // namespace lab
