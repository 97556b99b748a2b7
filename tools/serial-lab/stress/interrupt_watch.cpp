/*
 * Keeps a bounded history of interrupt activity on the watched lines and chips, and renders it
 * together with the bus trace as one report. The constructor becomes the interrupt controller's
 * line probe and turns bus tracing on, and each watched chip gets its own probe. Each rise or fall
 * goes through note, which records the time, the processor, the driver functions on the host stack
 * and the count of bus accesses traced so far. report merges those events with the newest accesses
 * to watched chips in trace order, then appends the state of each present chip and each line.
 */
#include "tools/serial-lab/stress/interrupt_watch.h"

#include <execinfo.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sim/kernel/base/symbolize.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/machine/driver_port_fields.h"
#include "tools/serial-lab/machine/hardware.h"
#include "tools/serial-lab/machine/lab_machine.h"

namespace lab {
namespace {

// Enough to see the last laps of a handler and what the other processors did meanwhile.
constexpr std::size_t kept_events = 600;
// The watched chips' bus accesses shown among the events, the newest ones.
constexpr std::size_t shown_accesses = 400;
// The serial core's ttyS lines looked at for the ports on a watched line.
constexpr unsigned max_watched_ttys = 32;

// Writes show as out and reads as in, the address padded to four hex digits, and a missing
// register name shows as '-', as in 'out 0x03f9 IER 0x05'.
std::string describe_access(const sim::hw::BusAccess& access) {
    const bool write =
        access.kind == sim::hw::AccessKind::io_write || access.kind == sim::hw::AccessKind::mem_write;
    return fmt::format("{} {:#06x} {} {:#04x}", write ? "out" : "in", access.address,
                       access.register_name.empty() ? "-" : access.register_name, access.value);
}

}  // namespace

// Replaces any probe already on the chip instead of forwarding to it, and reports only the intr
// pin and its own removal.
struct InterruptWatch::ChipProbe final : sim::hw::PinProbe {
    InterruptWatch* watch = nullptr;
    std::string name;
    std::uint32_t io = 0;
    unsigned tty = 0;
    sim::hw::UartChip* chip = nullptr;

    void pin_frame(sim::hw::UartPin, const sim::hw::LineFrame&) override {}
    void character_sampled(const sim::hw::ReceivedCharacter&) override {}
    void pin_level(sim::hw::UartPin pin, bool asserted) override {
        if (pin != sim::hw::UartPin::intr) return;
        watch->note(fmt::format("{} INTR {} (IER {:#04x} IIR {:#04x})", name, asserted ? "rises" : "falls",
                                chip->ier(), chip->peek(2)));
    }
    void chip_gone() override {
        watch->note(fmt::format("{} taken out", name));
        // Clearing chip keeps the destructor and report from touching a chip that is gone.
        chip = nullptr;
    }
};

InterruptWatch::InterruptWatch(LabMachine& machine, std::vector<unsigned> lines)
    : machine_(machine), kernel_(machine.kernel_machine()), lines_(std::move(lines)) {
    // Only one line probe is installed; the destructor sets it back to null, not to whatever probe
    // was there before.
    kernel_.interrupt_controller().set_line_probe(this);
    kernel_.bus().set_tracing(true);
}

InterruptWatch::~InterruptWatch() {
    kernel_.interrupt_controller().set_line_probe(nullptr);
    for (const auto& probe : chips_) {
        // Only chips still present are unhooked; a removed chip has already cleared its pointer
        // through chip_gone.
        if (probe->chip != nullptr) probe->chip->set_pin_probe(nullptr);
    }
}

void InterruptWatch::watch_chip(const std::string& name, std::uint32_t io, unsigned tty) {
    PlacedChip* placed = machine_.hardware().chip(name);
    if (placed == nullptr || !placed->chip) return;
    auto probe = std::make_unique<ChipProbe>();
    probe->watch = this;
    probe->name = name;
    probe->io = io;
    probe->tty = tty;
    probe->chip = placed->chip.get();
    probe->chip->set_pin_probe(probe.get());
    // A chip put back under the same name replaces the one that was taken out; one watched again
    // after a reload replaces its old probe, which the chip no longer tells when it goes.
    std::erase_if(chips_, [&name](const auto& old) { return old->name == name; });
    chips_.push_back(std::move(probe));
}

void InterruptWatch::interrupt_line_changed(std::uint32_t line, bool level) {
    // The controller reports every line; changes on lines outside lines_ are dropped.
    if (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) return;
    note(fmt::format("line {} {}", line, level ? "rises" : "falls"));
}

// The processor, its context and the driver functions it is in.
std::string InterruptWatch::where() const {
    const sim::kernel::Processors& cpus = kernel_.processors();
    const sim::kernel::Cpu& cpu = cpus.current();
    std::string text =
        fmt::format("cpu{} {}", cpus.current_index(), sim::kernel::describe_context(cpu.context()));
    std::array<void*, 48> frames{};
    // backtrace captures host return addresses; frame 0 lies in where() itself, so the loop starts
    // at 1.
    const int depth = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::vector<std::string> names;
    for (int i = 1; i < depth; ++i) {
        // A return address points past the call; step back into it to name the caller.
        const auto* address = static_cast<const char*>(frames[static_cast<std::size_t>(i)]) - 1;
        const sim::kernel::SymbolHit hit = sim::kernel::symbol_at(address);
        // Keeps only frames that resolve inside an object whose name contains .ko, and collapses
        // consecutive repeats of one name, so A, A, B prints as A < B.
        if (hit.name.empty() || hit.object.find(".ko") == std::string::npos) continue;
        if (names.empty() || names.back() != hit.name) names.push_back(hit.name);
    }
    if (!names.empty()) text += fmt::format(" in {}", fmt::join(names, " < "));
    return text;
}

void InterruptWatch::note(std::string text) {
    const auto trace = kernel_.bus().trace();
    std::string after;
    // An access is attached only when the newest one traced happened at this same simulated
    // instant.
    if (!trace.empty() && trace.back().time == kernel_.now())
        after = fmt::format(", after {}", describe_access(trace.back()));
    events_.push_back({kernel_.now(), accesses(), fmt::format("{}: {}{}", where(), text, after)});
    // At most kept_events (600) are kept: the oldest event is dropped when the 601st arrives.
    if (events_.size() > kept_events) events_.pop_front();
}

std::uint64_t InterruptWatch::accesses() const {
    // A running index over every access ever traced: trace entry i has index trace_dropped() + i,
    // which report uses to place accesses between events.
    return kernel_.bus().trace_dropped() + kernel_.bus().trace().size();
}

bool InterruptWatch::watched_address(std::uint64_t address) const {
    return std::any_of(chips_.begin(), chips_.end(), [address](const auto& probe) {
        // Each chip takes eight consecutive I/O addresses from its base; base 0x3f8 covers 0x3f8
        // through 0x3ff.
        return address >= probe->io && address < probe->io + 8;
    });
}

std::string InterruptWatch::chip_state(const ChipProbe& probe) const {
    sim::hw::UartChip& chip = *probe.chip;
    std::string text = fmt::format(
        "  {} at {:#x} (ttyS{}): INTR {}, OUT1 {}, IER {:#04x} IIR {:#04x} LSR {:#04x} MSR {:#04x}",
        probe.name, probe.io, probe.tty, chip.interrupt_output() ? "high" : "low", chip.out1() ? "on" : "off",
        chip.ier(), chip.peek(2), chip.peek(5), chip.peek(6));
    const uart_port* port = machine_.serial_core().port_at(probe.tty);
    // A port record at this tty with a different base is not this chip's, so only the chip
    // registers are shown.
    if (port == nullptr || port->io_base != probe.io) return text + ", no port of the driver\n";
    text += fmt::format("; port {}", port->core_state ? "open" : "closed");
    if (const auto fields = driver_port_fields(kernel_.modules(), *port))
        text += fmt::format(", ier_shadow {:#04x}", fields->ier_shadow);
    return text + fmt::format(", modem_ctrl {:#x}\n", port->modem_ctrl);
}

// A line's handlers as the kernel keeps them (handler and the dev_id it was given, named by
// their symbols), and the open ports the serial core has on the line.
std::string InterruptWatch::line_users(unsigned line) const {
    std::vector<std::string> handlers;
    for (const sim::kernel::IrqActionInfo& action : kernel_.interrupts().actions(line)) {
        handlers.push_back(fmt::format(
            "{} for {}", sim::kernel::describe_address(reinterpret_cast<const void*>(action.handler)),
            sim::kernel::describe_address(action.dev_id)));
    }
    std::vector<std::string> ports;
    // Scans ttyS0 through ttyS31 and lists those on this line whose core_state is set, which
    // chip_state also reads as open.
    for (unsigned tty = 0; tty < max_watched_ttys; ++tty) {
        const uart_port* port = machine_.serial_core().port_at(tty);
        if (port != nullptr && port->irq_line == line && port->core_state != nullptr)
            ports.push_back(fmt::format("ttyS{}", tty));
    }
    // A line with neither handlers nor open ports adds nothing to the report.
    if (handlers.empty() && ports.empty()) return {};
    return fmt::format("    handlers {}; open ports on it {}\n",
                       handlers.empty() ? "none" : fmt::format("{}", fmt::join(handlers, ", ")),
                       ports.empty() ? "none" : fmt::format("{}", fmt::join(ports, " ")));
}

std::string InterruptWatch::report() const {
    // The watched chips' newest accesses, each after the events that came before it.
    const auto trace = kernel_.bus().trace();
    const std::uint64_t first_traced = kernel_.bus().trace_dropped();
    std::vector<std::uint64_t> shown;
    // Walks the trace backwards to collect up to shown_accesses (400) watched accesses, newest
    // first, then reverses them into time order.
    for (std::size_t i = trace.size(); i-- > 0 && shown.size() < shown_accesses;) {
        if (watched_address(trace[i].address)) shown.push_back(first_traced + i);
    }
    std::reverse(shown.begin(), shown.end());
    std::string text =
        fmt::format("interrupt watch: the last {} events and {} accesses to the watched chips\n",
                    events_.size(), shown.size());
    auto next_access = shown.begin();
    // Prints each pending shown access whose index is below count; since an event's accesses field
    // counts those traced before it, each access lands just before the first event noted after it,
    // so an event with accesses 10 follows access #9 but precedes #10.
    auto print_accesses_before = [&](std::uint64_t count) {
        for (; next_access != shown.end() && *next_access < count; ++next_access) {
            const sim::hw::BusAccess& access = trace[*next_access - first_traced];
            text += fmt::format("  {:>14} ns    #{} {}\n", access.time.time_since_epoch().count(),
                                *next_access, describe_access(access));
        }
    };
    for (const Event& event : events_) {
        print_accesses_before(event.accesses);
        text += fmt::format("  {:>14} ns  {}\n", event.time.time_since_epoch().count(), event.text);
    }
    // The all-ones bound prints the accesses that came after the last event.
    print_accesses_before(~std::uint64_t{0});
    text += fmt::format("now {} ns:\n", kernel_.now().time_since_epoch().count());
    for (const auto& probe : chips_) {
        if (probe->chip != nullptr) text += chip_state(*probe);
    }
    const sim::hw::InterruptController& controller = kernel_.interrupt_controller();
    for (const unsigned line : lines_) {
        const auto l = static_cast<sim::hw::InterruptLine>(line);
        text += fmt::format("  line {}: {}, {}latched, {} handlers{}{}, served {} times\n", line,
                            controller.level(l) ? "high" : "low", controller.pending(l) ? "" : "not ",
                            kernel_.interrupts().actions(line).size(),
                            kernel_.interrupts().in_progress(line) ? ", running" : "",
                            kernel_.interrupts().disabled(line) ? ", disabled" : "",
                            kernel_.interrupts().count(line));
        text += line_users(line);
    }
    return text;
}

}  // namespace lab
