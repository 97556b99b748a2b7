// The bridge's loop: it sees the kernel side (serial core, termios) and reaches the host's
// terminals only through host_pty.h, whose plain settings record keeps the two worlds apart.
#include "tools/serial-lab/bridge/bridge.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include <fmt/format.h>

#include "sim/kernel/serial_core/baud.h"
#include "tools/serial-lab/bridge/host_pty.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/control_prompt.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/line_format_words.h"
#include "tools/serial-lab/machine/real_time_pacer.h"
#include "tools/serial-lab/tty/pass_through.h"
#include "tools/serial-lab/tty/stty_words.h"

namespace lab {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal*/) { stop_requested = 1; }

struct Bridge {
    unsigned line = 0;
    sim::kernel::FileHandle file;
    std::unique_ptr<bridge::HostPty> pty;
    bridge::PtyLineSettings applied;
    std::deque<unsigned char> to_port;  // from the program, not yet taken by the port
    std::deque<unsigned char> to_pty;   // from the port, not yet taken by the pty
    bool carries_framing = true;
    std::size_t bytes_in = 0;
    std::size_t bytes_out = 0;
};

ktermios with_pty_settings(ktermios settings, const bridge::PtyLineSettings& pty, bool carries_framing) {
    static constexpr std::array<tcflag_t, 4> sizes{CS5, CS6, CS7, CS8};
    settings.c_cflag &= ~(CSTOPB | CRTSCTS | CLOCAL | CREAD);
    // A host whose ptys drop data bits and parity leaves the port's own.
    if (carries_framing) {
        settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR);
        settings.c_cflag |= sizes[std::clamp(pty.data_bits, 5u, 8u) - 5];
        if (pty.parity) settings.c_cflag |= PARENB;
        if (pty.odd_parity) settings.c_cflag |= PARODD;
        if (pty.mark_space) settings.c_cflag |= CMSPAR;
    }
    if (pty.two_stop_bits) settings.c_cflag |= CSTOPB;
    if (pty.rts_cts) settings.c_cflag |= CRTSCTS;
    if (pty.local) settings.c_cflag |= CLOCAL;
    if (pty.receiver_on) settings.c_cflag |= CREAD;
    if (const auto code = sim::kernel::baud::code_of(pty.baud))
        settings.c_cflag = (settings.c_cflag & ~CBAUD) | *code;
    return passing_bytes(settings);
}

void apply_settings(Lab& lab, Bridge& bridge, const bridge::PtyLineSettings& wanted) {
    auto& core = lab.machine().serial_core();
    auto current = core.get_termios(bridge.file);
    if (!current) return;
    if (wanted.baud == 0) {
        lab.console().print("ttyS{}: the pty asks for a rate this kernel has no code for; kept as it was\n",
                            bridge.line);
    } else {
        const ktermios settings = with_pty_settings(*current, wanted, bridge.carries_framing);
        if (const int result = core.set_termios(bridge.file, settings); result != 0) {
            lab.console().error_line(
                fmt::format("ttyS{}: settings from the pty refused ({})", bridge.line, result));
        } else {
            // The serial core may have kept another rate than asked: what the port took is shown.
            const auto read_back = core.get_termios(bridge.file);
            const ktermios taken = read_back ? *read_back : settings;
            lab.console().print("ttyS{}: settings from the pty: {}\n", bridge.line, describe_line(taken));
            const unsigned rate = sim::kernel::baud::rate_of(taken.c_cflag).value_or(0);
            if (rate != wanted.baud) {
                lab.console().error_line(
                    fmt::format("ttyS{}: the port cannot run at {} bit/s; it stays at {}", bridge.line,
                                wanted.baud, rate));
            }
        }
    }
    bridge.applied = wanted;
}

// Bytes from the port that may wait for the program before the port is no longer read.
constexpr std::size_t to_pty_limit = 4096;
// Settings a program makes on its pty raise no event; they are looked at this often.
constexpr int settings_check_ms = 20;

struct StopSignals {
    StopSignals() {
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
    }
    ~StopSignals() {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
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

// Moves what is waiting in both directions without blocking.
void pump(Lab& lab, Bridge& bridge) {
    auto& core = lab.machine().serial_core();
    std::array<unsigned char, 4096> buffer{};
    if (bridge.to_port.size() < buffer.size()) {
        const std::size_t got =
            bridge.pty->read_available(std::span(buffer).first(buffer.size() - bridge.to_port.size()));
        bridge.to_port.insert(bridge.to_port.end(), buffer.begin(),
                              buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (!bridge.to_port.empty()) {
        auto pending = core.output_pending(bridge.file);
        const std::size_t room = pending && *pending < 4095 ? 4095 - *pending : 0;
        const std::size_t count = std::min(room, bridge.to_port.size());
        if (count > 0) {
            std::vector<unsigned char> chunk(bridge.to_port.begin(),
                                             bridge.to_port.begin() + static_cast<std::ptrdiff_t>(count));
            auto written = core.write(bridge.file, chunk, std::chrono::nanoseconds(0));
            if (written) {
                bridge.to_port.erase(bridge.to_port.begin(),
                                     bridge.to_port.begin() + static_cast<std::ptrdiff_t>(*written));
                bridge.bytes_in += *written;
            }
        }
    }
    // What the program has not read stays in the port's tty, which throttles the line as the
    // settings say (RTS under crtscts, XOFF under ixoff) or, without flow control, overflows at
    // the UART as a real port does.
    const std::size_t room = bridge.to_pty.size() < to_pty_limit ? to_pty_limit - bridge.to_pty.size() : 0;
    if (auto available = core.input_pending(bridge.file); available && *available > 0 && room > 0) {
        const std::size_t wanted = std::min(*available, room);
        auto got = core.read(bridge.file, sim::kernel::ReadRequest{wanted, 1, std::chrono::nanoseconds(0)});
        if (got) bridge.to_pty.insert(bridge.to_pty.end(), got->bytes.begin(), got->bytes.end());
    }
    while (!bridge.to_pty.empty()) {
        const std::size_t count = std::min(bridge.to_pty.size(), buffer.size());
        std::copy_n(bridge.to_pty.begin(), count, buffer.begin());
        const std::size_t put = bridge.pty->write_some(std::span(buffer).first(count));
        if (put == 0) break;
        bridge.to_pty.erase(bridge.to_pty.begin(), bridge.to_pty.begin() + static_cast<std::ptrdiff_t>(put));
        bridge.bytes_out += put;
    }
}

}  // namespace

int run_bridge(Lab& lab, Session& session, const BridgeOptions& options) {
    if (options.devices.empty()) {
        lab.console().error_line("serial-lab bridge: which devices? (serial-lab bridge ttyS0 [ttyS1 ...])");
        return 2;
    }
    if (options.links.size() > options.devices.size()) {
        lab.console().error_line("serial-lab bridge: more --link paths than devices");
        return 2;
    }
    auto& kernel = lab.machine().kernel();
    if (!kernel.modules().loaded("8250")) {
        if (const auto loaded = kernel.modules().load("8250"); !loaded) {
            lab.console().error_line(
                fmt::format("serial-lab bridge: insmod 8250: {}", loaded.error().message));
            return 1;
        }
    }
    std::vector<Bridge> bridges;
    // Ctrl-C and SIGTERM end the bridge in order from here on, so that the links it makes are
    // removed whenever it is stopped.
    const StopSignals stop_signals;
    MadeLinks made_links;
    for (std::size_t index = 0; index < options.devices.size(); ++index) {
        const auto& device = options.devices[index];
        auto line = parse_tty(device);
        if (!line) {
            lab.console().error_line(fmt::format("serial-lab bridge: {}", line.error().message));
            return 2;
        }
        Bridge bridge;
        bridge.line = *line;
        if (auto held = lab.machine().open_file(*line)) {
            bridge.file = *held;
        } else {
            auto opened = lab.machine().serial_core().open(device, sim::kernel::OpenMode::nonblocking);
            if (!opened) {
                lab.console().error_line(fmt::format("serial-lab bridge: cannot open {} (error {})", device,
                                                     opened.error().number));
                return 1;
            }
            bridge.file = *opened;
            lab.machine().remember_open(*line, *opened);
        }
        std::string failure;
        auto pty = bridge::HostPty::open(failure);
        if (!pty) {
            lab.console().error_line(fmt::format("serial-lab bridge: {}", failure));
            return 1;
        }
        bridge.pty = std::make_unique<bridge::HostPty>(std::move(*pty));
        // What the pty holds now is the baseline: the port keeps its own settings until a
        // program changes the pty's.
        bridge.applied = bridge.pty->settings();
        if (auto current = lab.machine().serial_core().get_termios(bridge.file))
            lab.machine().serial_core().set_termios(bridge.file, passing_bytes(*current));
        bridge.carries_framing = bridge.pty->carries_framing();
        if (index < options.links.size()) {
            if (!bridge.pty->make_link(options.links[index])) {
                lab.console().error_line(fmt::format(
                    "serial-lab bridge: cannot link {} to {}: {}", options.links[index], bridge.pty->path(),
                    errno == EEXIST ? "something other than a link to a pty is there; not replaced"
                                    : std::strerror(errno)));
                return 1;
            }
            made_links.links.emplace_back(bridge.pty.get(), options.links[index]);
        }
        lab.console().print(
            "{} is {}{}\n", device, bridge.pty->path(),
            index < options.links.size() ? fmt::format(" (linked as {})", options.links[index]) : "");
        if (!bridge.carries_framing) {
            auto current = lab.machine().serial_core().get_termios(bridge.file);
            lab.console().print(
                "{}: this host's ptys carry no data bits or parity; the port keeps its own ({})\n", device,
                current ? describe_line(*current) : std::string("?"));
        }
        bridges.push_back(std::move(bridge));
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
        for (auto& bridge : bridges) {
            const auto wanted = bridge.pty->settings();
            if (!(wanted == bridge.applied)) apply_settings(lab, bridge, wanted);
            pump(lab, bridge);
        }
        pacer.catch_up();
        for (auto& bridge : bridges) pump(lab, bridge);
        std::fflush(stdout);

        // Sleep until the machine has something due, a program wrote or read, or it is time to
        // look at the ptys' settings again.
        waiting.clear();
        waiting.push_back(pollfd{prompt.descriptor(), POLLIN, 0});
        for (const auto& bridge : bridges) {
            short events = bridge.to_port.size() < 4096 ? POLLIN : 0;
            if (!bridge.to_pty.empty()) events |= POLLOUT;
            waiting.push_back(pollfd{bridge.pty->master_descriptor(), events, 0});
        }
        int timeout = pacer.milliseconds_to_next_event();
        if (timeout < 0 || timeout > settings_check_ms) timeout = settings_check_ms;
        if (options.run_for) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.run_for - wall_elapsed);
            timeout = std::min(timeout, static_cast<int>(left.count()));
        }
        if (poll(waiting.data(), waiting.size(), timeout) > 0 &&
            (waiting[0].revents & (POLLIN | POLLHUP)) != 0)
            prompt.take_input();
    }
    lab.hold_machine({});
    for (const auto& bridge : bridges) {
        lab.console().print("ttyS{}: {} bytes from the pty, {} bytes to it\n", bridge.line, bridge.bytes_in,
                            bridge.bytes_out);
    }
    return 0;
}

}  // namespace lab
