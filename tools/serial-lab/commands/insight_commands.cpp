// Insight: the bus trace of a chip's register accesses by register name with virtual time
// stamps, a chip's registers, and the port record the driver keeps for a ttyS.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "drivers/serial/kernel/serial8250.h"
#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/completion/completion_words.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/driver_port_fields.h"
#include "tools/serial-lab/machine/line_format_words.h"
#include "tools/serial-lab/machine/port_flag_words.h"
#include "tools/serial-lab/numbers.h"
#include "tools/serial-lab/tty/setserial_words.h"

namespace lab {
namespace {

constexpr const char* group = "insight";

// The count is split by 1'000'000'000 into a whole part and a nine-digit, zero-padded remainder: a
// count of 1'500'000'123 prints as "1.500000123".
std::string seconds_text(sim::hw::TimePoint time) {
    const auto ns = time.time_since_epoch().count();
    return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

// Memory accesses 4 bytes wide print as the 32-bit forms; any other width prints as the byte
// forms. The final "?" covers a kind value outside the four enumerators.
std::string access_word(const sim::hw::BusAccess& access) {
    switch (access.kind) {
    case sim::hw::AccessKind::io_read:
        return "in";
    case sim::hw::AccessKind::io_write:
        return "out";
    case sim::hw::AccessKind::mem_read:
        return access.width == 4 ? "readl" : "readb";
    case sim::hw::AccessKind::mem_write:
        return access.width == 4 ? "writel" : "writeb";
    }
    return "?";
}

// Whether an access reached `chip`: its board's claim, and for boards that hold several chips
// on separate addresses, the chip's own registers.
bool reaches(const sim::hw::BusAccess& access, const PlacedChip& chip, const PlacedBoard* board) {
    // Accesses to another board never count, whatever their address.
    if (access.device != chip.board) return false;
    // With no board found, a board holding one chip, or hub6 access, the board's claim is enough
    // and every access to the board counts as the chip's.
    if (board == nullptr || board->chips.size() == 1 || chip.address.access == RegisterAccess::hub6)
        return true;
    // Otherwise the address must fall in the chip's eight registers spaced by reg_shift. With base
    // 0x100 and reg_shift 2 that is 0x100 up to, but not including, 0x120.
    return access.address >= chip.address.base &&
           access.address < chip.address.base + (8u << chip.address.reg_shift);
}

// 2 Mi accesses: at most about 230 MiB, since the trace moves in steps of its limit.
constexpr std::uint64_t max_trace_limit = 1u << 21;

// Which accesses 'trace show' lists: one chip's (or all), the last N (or all).
struct TraceFilter {
    // only null means every chip. last at SIZE_MAX means no count was given, so trace_show starts
    // from index 0.
    const PlacedChip* only = nullptr;
    std::size_t last = SIZE_MAX;
};

// The words may come in any order. "last N" may appear anywhere and a repeated last overrides the
// earlier one. The first other word names the chip, and a second other word is an error.
Result<TraceFilter> parse_trace_filter(Lab& lab, Arguments words) {
    TraceFilter filter;
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (words[index].text == "last") {
            if (index + 1 >= words.size()) return error("'last' needs a count");
            // No upper bound is passed, and last 0 is accepted: it lists nothing.
            filter.last = TRY(parse_number(words[++index].text, "count"));
        } else if (filter.only == nullptr) {
            filter.only = TRY(find_chip(lab, words[index].text));
        } else {
            return error(fmt::format("unexpected argument '{}'", words[index].text));
        }
    }
    return filter;
}

// One access a line; the device column is `device_width` wide, so that long chip names keep the
// columns in line.
std::string format_access(const sim::hw::BusAccess& access, std::size_t device_width) {
    // Memory addresses print as plain hex; port addresses are padded to four digits (0x3f8 prints
    // as 0x03f8). Values 4 bytes wide are padded to eight digits; others to two (0x5 prints as
    // 0x05).
    const bool memory =
        access.kind == sim::hw::AccessKind::mem_read || access.kind == sim::hw::AccessKind::mem_write;
    return fmt::format(
        "{:>14}  {:<{}} {:<6} {:<10} {:<5} {}\n", seconds_text(access.time),
        access.device.empty() ? "-" : access.device, device_width, access_word(access),
        memory ? fmt::format("{:#x}", access.address) : fmt::format("{:#06x}", access.address),
        access.register_name.empty() ? "-" : access.register_name,
        access.width == 4 ? fmt::format("{:#010x}", access.value) : fmt::format("{:#04x}", access.value));
}

Result<void> trace_show(Lab& lab, Arguments words) {
    const auto filter = TRY(parse_trace_filter(lab, words));
    auto& bus = lab.machine().kernel_machine().bus();
    // The error comes only when tracing is off and nothing is kept. After "trace off" the recorded
    // accesses can still be shown until "trace clear".
    if (!bus.tracing() && bus.trace().empty()) return error("the trace is off (trace on)");
    const PlacedChip* only = filter.only;
    // The board is looked up once for the chosen chip. If no board is found, reaches() matches on
    // the device alone.
    const PlacedBoard* board = only == nullptr ? nullptr : lab.machine().hardware().board(only->board);
    std::vector<const sim::hw::BusAccess*> shown;
    // Filtering comes before the count, so "com1 last 20" gives com1's newest 20 accesses, not
    // com1's share of the newest 20 overall.
    for (const auto& access : bus.trace()) {
        if (only != nullptr && !reaches(access, *only, board)) continue;
        shown.push_back(&access);
    }
    // With 100 matching accesses and last 20, the listing starts at index 80. A count larger than
    // the match list starts at 0.
    const std::size_t first = shown.size() > filter.last ? shown.size() - filter.last : 0;
    std::string text;
    // The device column is at least 10 wide and widens to the longest device name among the rows
    // shown, not the whole trace.
    std::size_t device_width = 10;
    for (std::size_t index = first; index < shown.size(); ++index)
        device_width = std::max(device_width, shown[index]->device.size());
    for (std::size_t index = first; index < shown.size(); ++index)
        text += format_access(*shown[index], device_width);
    // The dropped-accesses note appears only when the listing starts at the oldest kept access. If
    // last N already hid earlier rows, the note is left out.
    if (const auto dropped = bus.trace_dropped(); dropped != 0 && first == 0) {
        text +=
            fmt::format("({} earlier accesses dropped: the trace keeps the newest {}; trace on limit=N)\n",
                        dropped, bus.trace_limit());
    }
    // All rows are built first and written in one call.
    lab.console().write(text);
    return ok();
}

Result<void> trace(Lab& lab, Arguments arguments) {
    auto& bus = lab.machine().kernel_machine().bus();
    // No words means show.
    const std::string action = arguments.empty() ? "show" : arguments[0].text;
    if (action == "on") {
        // The trace's memory is bounded: it keeps the newest `limit` accesses.
        const auto settings = TRY(Settings::parse(arguments.subspan(1), {"limit"}));
        // The limit defaults to Bus::default_trace_limit and is capped at max_trace_limit by the
        // number parser.
        const auto limit = TRY(settings.number("limit", sim::hw::Bus::default_trace_limit, max_trace_limit));
        if (limit == 0) return error("limit=0 would keep nothing (trace off stops the trace)");
        // The trace is cleared before tracing restarts, so a repeated "trace on" discards what was
        // recorded and starts afresh.
        bus.clear_trace();
        bus.set_tracing(true, limit);
        return ok();
    }
    if (action == "off") {
        TRY(expect_count(arguments, 1, 1));
        bus.set_tracing(false);
        return ok();
    }
    if (action == "clear") {
        TRY(expect_count(arguments, 1, 1));
        bus.clear_trace();
        return ok();
    }
    // Any first word other than on, off, clear or show is refused here, so filter words must
    // follow an explicit show.
    if (action != "show") return error(fmt::format("unknown action '{}' (on, off, show, clear)", action));
    // The empty case is kept apart because subspan(1) needs at least one word.
    return trace_show(lab, arguments.empty() ? arguments : arguments.subspan(1));
}

// "1843200 Hz x8 / 16 / 1": the chip's way from its input clock to the bit rate.
std::string clock_path_text(const sim::hw::UartChip& chip) {
    // The prescaler ratio is written in its shortest form. 8/1 gives " x8" and 1/4 gives " / 4".
    // 3/2 stays " x3/2", and an equal ratio adds nothing. Samples per bit and the divisor always
    // follow.
    const auto path = chip.clock_path();
    std::string text = fmt::format("{} Hz", chip.input_clock());
    const auto up = path.prescale_numerator;
    const auto down = path.prescale_denominator;
    if (up > down && up % down == 0) {
        text += fmt::format(" x{}", up / down);
    } else if (down > up && down % up == 0) {
        text += fmt::format(" / {}", down / up);
    } else if (up != down) {
        text += fmt::format(" x{}/{}", up, down);
    }
    return text + fmt::format(" / {} / {}", path.samples_per_bit, path.divisor);
}

Result<void> registers(Lab& lab, Arguments arguments) {
    // arguments[0] is read without a check: the command is registered with exactly one argument.
    const auto found = TRY(find_chip(lab, arguments[0].text));
    const PlacedChip& placed = *found;
    if (lab.json_output()) {
        lab.console().json(registers_json(placed));
        return ok();
    }
    if (!placed.chip) {
        lab.console().print("{}: empty socket, every register reads 0xff\n", placed.name);
        return ok();
    }
    sim::hw::UartChip& chip = *placed.chip;
    std::string line = fmt::format("{} ({}):", placed.name, chip.features().part);
    // Every register is read with peek, in register-number order.
    for (unsigned reg = 0; reg < sim::hw::uart_reg::count; ++reg) {
        line += fmt::format(" {} {:#04x}", chip.register_name(reg, false), chip.peek(reg));
    }
    lab.console().print("{}\n", line);
    // The rate is the one the chip runs at, through its prescaler and sample clock.
    const auto rate = chip.bit_time() == 0 ? 0.0 : 1e12 / static_cast<double>(chip.bit_time());
    // The rate prints with no decimals, next to the raw divisor and the clock path that produced
    // it.
    lab.console().print("  divisor {:#06x} ({:.0f} bit/s: {}), framing {}, EFR {:#04x}{}{}{}\n",
                        chip.divisor(), rate, clock_path_text(chip), format_line_format(chip.line_format()),
                        chip.efr(), chip.loopback() ? ", loopback" : "", chip.break_active() ? ", break" : "",
                        chip.asleep() ? ", asleep" : "");
    lab.console().print(
        "  FIFO {} (depth {}, receive trigger {}), receive FIFO {} bytes, transmit FIFO {} bytes{}\n",
        chip.fifo_enabled() ? "on" : "off", chip.fifo_depth(), chip.rx_trigger_level(), chip.rx_level(),
        chip.tx_level(), chip.transmitter_busy() ? ", shifting" : "");
    lab.console().print("  interrupt output {}, RTS {} DTR {} OUT1 {} OUT2 {}\n",
                        chip.interrupt_output() ? "high" : "low", chip.rts_output() ? "on" : "off",
                        chip.dtr_output() ? "on" : "off", chip.out1() ? "on" : "off",
                        chip.out2() ? "on" : "off");
    return ok();
}

// Maps the port record's access_kind byte to the word printed; any value not listed prints as "?".
std::string_view access_kind_name(std::uint8_t kind) {
    switch (kind) {
    case access_port_io:
        return "port";
    case access_hub6:
        return "hub6";
    case access_mem8:
        return "mem8";
    case access_mem32:
        return "mem32";
    case access_wide_window:
        return "wide window";
    case access_mem8_quirk:
        return "mem8 quirk";
    default:
        return "?";
    }
}

Result<void> port_record(Lab& lab, Arguments arguments) {
    const auto line = TRY(parse_tty(arguments[0].text));
    // A ttyS number with no port gives no_port's error, not a lookup through chips.
    uart_port* port = lab.machine().port(line);
    if (port == nullptr) return error(no_port(lab, line));
    // The driver's own fields, by the names its module gives them.
    const std::optional<DriverPortFields> found =
        driver_port_fields(lab.machine().kernel_machine().modules(), *port);
    if (!found) return error(fmt::format("ttyS{}: the driver does not describe its port record", line));
    const DriverPortFields& uart = *found;
    if (lab.json_output()) {
        lab.console().json(
            port_json(*port, uart, {uart_type_name(port->uart_type), access_kind_name(port->access_kind)}));
        return ok();
    }
    // The numeric uart_type is printed next to its name.
    lab.console().print("ttyS{}: type {} \"{}\", {} access\n", port->line_index, port->uart_type,
                        uart_type_name(port->uart_type), access_kind_name(port->access_kind));
    lab.console().print("  io_base {:#x}, reg_window_phys {:#x}, window {}, reg_shift {}, hub6_index {}\n",
                        port->io_base, port->reg_window_phys,
                        port->reg_window == nullptr ? "not mapped" : "mapped", port->reg_shift,
                        port->hub6_index);
    lab.console().print("  irq {}, clock {} Hz, fifo_depth {}, tx_load_size {}, fifo_timeout {} ticks\n",
                        port->irq_line, port->uart_clock_hz, port->fifo_depth, uart.tx_load_size,
                        port->fifo_timeout);
    lab.console().print("  port_flags {:#010x} {}\n", port->port_flags, format_port_flags(port->port_flags));
    lab.console().print("  cap_flags {:#06x}, quirk_flags {:#06x}, modem_ctrl {:#x}\n", uart.cap_flags,
                        uart.quirk_flags, port->modem_ctrl);
    lab.console().print(
        "  shadows: IER {:#04x} LCR {:#04x} MCR {:#04x} ACR {:#04x}, mcr_mask {:#04x} mcr_force {:#04x}\n",
        uart.ier_shadow, uart.lcr_shadow, uart.mcr_shadow, uart.acr_shadow, uart.mcr_mask, uart.mcr_force);
    lab.console().print("  rx_status_mask {:#04x}, rx_ignore_mask {:#04x}, {}\n", port->rx_status_mask,
                        port->rx_ignore_mask, port->core_state == nullptr ? "closed" : "open");
    return ok();
}

// Completion, from the same words trace takes.
std::vector<std::string> complete_trace(Lab& lab, Arguments typed, std::string_view) {
    // The first word offers devices, the four actions and last. After "on" only limit= is offered,
    // and only once. After off, clear, or straight after last (where a count is due), nothing is
    // offered.
    if (typed.empty()) {
        auto words = lab.device_names();
        add_words(words, {"on", "off", "clear", "show", "last"});
        return words;
    }
    if (typed[0].text == "on")
        return typed.size() == 1 ? std::vector<std::string>{"limit="} : std::vector<std::string>{};
    if (typed[0].text == "off" || typed[0].text == "clear" || typed.back().text == "last") return {};
    auto words = lab.device_names();
    words.emplace_back("last");
    return words;
}

}  // namespace

// trace gives no argument bounds, so it checks its own words. regs and port need exactly one
// argument, which lets them read arguments[0] unchecked.
void add_insight_commands(CommandRegistry& registry) {
    registry.add(
        {.name = "trace",
         .group = group,
         .synopsis = "trace on [limit=N]|off|clear | trace [show] [CHIP|ttySN] [last N]",
         .summary =
             "record bus accesses (the newest 131072, or limit=N); show them by register name with virtual "
             "time stamps",
         .example = "trace on\nopen ttyS0\ntrace show com1 last 20",
         .complete = complete_trace,
         .run = trace});
    registry.add({.name = "regs",
                  .group = group,
                  .synopsis = "regs CHIP|ttySN [json]",
                  .summary = "show a chip's registers (read without side effects) and what they mean",
                  .example = "regs com1\nregs ttyS1",
                  .completion = Completion::device,
                  .json_form = true,
                  .needs = {.least = 1, .most = 1},
                  .run = registers});
    registry.add({.name = "port",
                  .group = group,
                  .synopsis = "port ttySN [json]",
                  .summary = "show the driver's port record of a ttyS",
                  .example = "port ttyS0",
                  .completion = Completion::device,
                  .json_form = true,
                  .needs = {.least = 1, .most = 1},
                  .run = port_record});
}

}  // namespace lab
