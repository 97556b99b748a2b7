// Hardware: the machine preset, chips and boards at their addresses with their interrupt
// wiring, null-modem cables, host endpoints, and the board devices ("serial8250" platform
// devices with their port entries) that tell the driver about them.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/platform/board_devices.h"
#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/chip_fault_commands.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/completion/completion_words.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/impairment_words.h"
#include "tools/serial-lab/machine/line_format_words.h"
#include "tools/serial-lab/machine/port_flag_words.h"
#include "tools/serial-lab/numbers.h"
#include "tools/serial-lab/text_table.h"
#include "tools/serial-lab/tokenizer.h"
#include "tools/serial-lab/tty/received_format.h"

namespace lab {
namespace {

// The help group shared by all seven commands registered at the end of this file.
constexpr const char* group = "hardware";

// Splits on every comma and keeps empty items, because the loop runs while start <= size. So ""
// gives one empty item, "a,,b" gives three, and "a," gives "a" and "".
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Starts unwired. "irq=none" keeps it unwired, and irq=N wires an edge-triggered line N, bounded
// to the last interrupt line. trigger=level then replaces the edge. Either trigger value without a
// line is refused, so "irq=none trigger=edge" fails.
Result<sim::hw::InterruptWiring> parse_wiring(const Settings& settings) {
    sim::hw::InterruptWiring wiring = sim::hw::InterruptWiring::none();
    const auto irq = settings.text("irq");
    if (irq && *irq != "none") {
        const auto line = TRY(parse_number(*irq, "irq", sim::hw::interrupt_line_count - 1));
        wiring = sim::hw::InterruptWiring::edge(static_cast<std::uint32_t>(line));
    }
    if (const auto trigger = settings.text("trigger")) {
        if (*trigger == "level") {
            wiring.trigger = sim::hw::Trigger::level;
        } else if (*trigger != "edge") {
            return error(fmt::format("bad trigger '{}' (edge or level)", *trigger));
        }
        if (!wiring.line) return error("trigger= needs an irq= line");
    }
    return wiring;
}

// Three outcomes: no gate= gives an empty optional, leaving the request's own default; out2, out1
// or none give that gate; any other word is an error.
Result<std::optional<sim::hw::InterruptGate>> parse_gate(const Settings& settings) {
    const auto gate = settings.text("gate");
    if (!gate) return std::optional<sim::hw::InterruptGate>{};
    if (*gate == "out2") return std::optional{sim::hw::InterruptGate::out2};
    if (*gate == "out1") return std::optional{sim::hw::InterruptGate::out1};
    if (*gate == "none") return std::optional{sim::hw::InterruptGate::none};
    return error(fmt::format("bad gate '{}' (out2, out1 or none)", *gate));
}

// The settings shared by chip add and board add.
Result<void> fill_request(BoardRequest& request, const Settings& settings) {
    const bool memory = request.kind == BoardKind::mmio || request.kind == BoardKind::iirword;
    const char* address_key = memory ? "phys" : "io";
    if (settings.has(memory ? "io" : "phys")) {
        return error(
            fmt::format("a {} board sits at {}=ADDRESS", board_kind_name(request.kind), address_key));
    }
    if (!settings.has(address_key)) return error(fmt::format("missing {}=ADDRESS", address_key));
    // I/O ports stop at 0xffff, while physical addresses may use the full 64 bits.
    const auto base = TRY(settings.number(address_key, 0, memory ? UINT64_MAX : 0xffff));
    request.base = base;
    const auto wiring = TRY(parse_wiring(settings));
    request.wiring = wiring;
    // The clock is written only when clock= is given, so otherwise the request keeps its own
    // default.
    const auto clock = TRY(settings.optional_number("clock", UINT32_MAX));
    if (clock) request.clock_hz = static_cast<std::uint32_t>(*clock);
    // shift defaults to 0 and goes up to 4. chip add does not accept shift= or width=, so for it
    // both stay at their defaults and pass these checks.
    const auto shift = TRY(settings.number("shift", 0, 4));
    if (shift != 0 && request.kind != BoardKind::mmio) return error("shift= is for mmio boards");
    request.reg_shift = static_cast<unsigned>(shift);
    // The range lets 2 and 3 through; the next line turns them away, so only 1 and 4 remain.
    const auto width = TRY(settings.number("width", 1, 4));
    if (width != 1 && width != 4) return error("width= is 1 or 4 (bytes)");
    if (width != 1 && request.kind != BoardKind::mmio) return error("width= is for mmio boards");
    request.width = static_cast<unsigned>(width);
    const auto gate = TRY(parse_gate(settings));
    request.gate = gate;
    // With no name= the request's name stays empty; chip add and board add then print the name the
    // lab placed under.
    if (const auto name = settings.text("name")) request.name = *name;
    return ok();
}

// Looks the board up by the name add_board returned. If no board has that name, nothing is printed
// and the call still succeeds.
Result<void> report_placed(Lab& lab, const std::string& board_name) {
    const PlacedBoard* board = lab.machine().hardware().board(board_name);
    if (board == nullptr) return ok();
    lab.console().print("{}: {} board with {}\n", board->name, board_kind_name(board->kind),
                        fmt::join(board->chips, ", "));
    return ok();
}

// A chip is placed as a one-chip pc board. The model is the first word, and the chip's name list
// holds the single requested name, which is empty when name= is absent.
Result<void> chip_add(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("missing chip model (chip add 16550A io=0x3f8 irq=4)");
    const auto settings =
        TRY(Settings::parse(arguments.subspan(1), {"io", "irq", "trigger", "clock", "gate", "name"}));
    BoardRequest request;
    request.kind = BoardKind::pc;
    request.models = {arguments[0].text};
    TRY(fill_request(request, settings));
    request.chip_names = {request.name};
    const auto placed = TRY(lab.machine().hardware().add_board(request));
    // The placed name is printed only when the lab chose it, since later lines must refer to it.
    if (request.name.empty())
        lab.console().print("{}: {} at io {:#x}\n", placed, arguments[0].text, request.base);
    return ok();
}

// The kind is checked before the settings, so a bad kind is reported even when the settings are
// bad too.
Result<void> board_add(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("missing board kind (pc, rsa, fourport, hub6, mmio, iirword)");
    const auto kind = board_kind_from_name(arguments[0].text);
    if (!kind)
        return error(
            fmt::format("no board kind '{}' (pc, rsa, fourport, hub6, mmio, iirword)", arguments[0].text));
    const auto settings =
        TRY(Settings::parse(arguments.subspan(1), {"io", "phys", "irq", "trigger", "clock", "gate", "name",
                                                   "chip", "chips", "names", "shift", "width"}));
    BoardRequest request;
    request.kind = *kind;
    TRY(fill_request(request, settings));
    if (settings.has("chip") && settings.has("chips")) return error("give chip= or chips=, not both");
    // chip= and chips= are read the same way through split_list, so chip=16550A,16550A gives two
    // models just as chips= would.
    if (const auto models = settings.text(settings.has("chip") ? "chip" : "chips"))
        request.models = split_list(*models);
    if (const auto names = settings.text("names")) request.chip_names = split_list(*names);
    const auto placed = TRY(lab.machine().hardware().add_board(request));
    // Names the lab chose are shown: later lines need them.
    const bool several_chips = request.kind == BoardKind::fourport || request.kind == BoardKind::hub6;
    // The board is reported when it got a lab-chosen name, or when a fourport or hub6 board got no
    // names= list, so its several chips carry names only the lab knows.
    if (request.name.empty() || (request.chip_names.empty() && several_chips)) {
        return report_placed(lab, placed);
    }
    return ok();
}

// Shared by 'chip remove' and 'board remove'. Every open file's port is traced back to its chip,
// and a match on either the chip's name or its board's name blocks the removal.
Result<void> remove_hardware(Lab& lab, Arguments arguments) {
    TRY(expect_count(arguments, 1, 1));
    Hardware& hardware = lab.machine().hardware();
    // A chip the driver holds as an open port is still in use.
    for (const auto& [line, file] : lab.machine().open_files()) {
        uart_port* port = lab.machine().port(line);
        // A port with no chip behind it, or an open line with no port, is skipped rather than
        // blocking the removal.
        PlacedChip* chip = port == nullptr ? nullptr : lab.machine().chip_of(*port);
        if (chip == nullptr) continue;
        if (chip->name == arguments[0].text || chip->board == arguments[0].text) {
            return error(fmt::format("ttyS{} is open on {}; close it first", line, chip->name));
        }
    }
    return hardware.remove_board(arguments[0].text);
}

Result<void> chip(Lab& lab, Arguments arguments) {
    if (arguments.empty())
        return error(
            "chip add MODEL io=PORT ... | chip remove NAME | chip models | chip fault CHIP FAULT | "
            "chip unplug CHIP | chip plug CHIP");
    const std::string& action = arguments[0].text;
    // Each action gets the words after its own name.
    if (action == "add") return chip_add(lab, arguments.subspan(1));
    if (action == "remove") return remove_hardware(lab, arguments.subspan(1));
    if (action == "fault") return chip_fault(lab, arguments.subspan(1));
    if (action == "unplug") return chip_unplug(lab, arguments.subspan(1));
    if (action == "plug") return chip_plug(lab, arguments.subspan(1));
    if (action == "models") {
        // The model a user types, the datasheet part it is, and what the driver finds it as.
        TextTable table;
        table.add({"MODEL", "DATASHEET PART", "FOUND BY THE DRIVER AS"});
        // One row per model preset, then a last row for "none", the empty socket.
        for (const auto& preset : sim::hw::uart_presets()) {
            table.add({std::string(preset.key), std::string(preset.features.part),
                       fmt::format("type {} \"{}\"", preset.type, preset.type_name)});
        }
        table.add({"none", "empty socket", "nothing answers (the bus floats)"});
        lab.console().write(table.text());
        return ok();
    }
    return error(fmt::format("unknown action '{}' (add, remove, models, fault, unplug, plug)", action));
}

Result<void> board(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("board add KIND ... | board remove NAME");
    const std::string& action = arguments[0].text;
    if (action == "add") return board_add(lab, arguments.subspan(1));
    if (action == "remove") return remove_hardware(lab, arguments.subspan(1));
    return error(fmt::format("unknown action '{}' (add, remove)", action));
}

// Turns the typed word into the chip's own lab name through find_chip, so hardware calls get the
// chip name even when the user typed a ttyS.
Result<std::string> chip_name_of(Lab& lab, const std::string& name) {
    const auto found = TRY(find_chip(lab, name));
    return (found)->name;
}

// Reads arguments[0] and [1] without a size check: the table entry's needs of exactly two words
// are checked by run_command first. "loopback" is tested before a chip lookup, so that word always
// means the plug.
Result<void> cable(Lab& lab, Arguments arguments) {
    if (arguments[0].text == "remove") {
        const auto name = TRY(chip_name_of(lab, arguments[1].text));
        return lab.machine().hardware().remove_cable(name);
    }
    const auto first = TRY(chip_name_of(lab, arguments[0].text));
    if (arguments[1].text == "loopback") return lab.machine().hardware().plug_loopback(first);
    const auto second = TRY(chip_name_of(lab, arguments[1].text));
    return lab.machine().hardware().connect_cable(first, second);
}

// Starts from `base`, so attach (from defaults) and set (from the endpoint's current settings)
// share it, and a key left out keeps the base value. Baud goes up to 10,000,000, and 0 is refused.
Result<sim::hw::HostSettings> host_settings(const Settings& settings, sim::hw::HostSettings base) {
    const auto baud = TRY(settings.number("baud", base.baud, 10'000'000));
    if (baud == 0) return error("baud must not be 0");
    base.baud = static_cast<std::uint32_t>(baud);
    if (const auto format = settings.text("format")) {
        const auto parsed = TRY(parse_line_format(*format));
        base.format = parsed;
    }
    return base;
}

// Shows only the bytes that arrived since the last read, then moves `shown` to the end. For
// example, with 5 received and `shown` at 3, two bytes print and `shown` becomes 5.
Result<void> host_show_received(Lab& lab, PlacedHost& host) {
    const auto received = host.endpoint->received();
    std::vector<sim::kernel::ReceivedChar> shown;
    for (std::size_t index = host.shown; index < received.size(); ++index) {
        const auto& c = received[index];
        // When a byte has several error bits, one flag wins: break over framing over parity.
        const char flag = c.break_condition ? TTY_BREAK
                          : c.framing_error ? TTY_FRAME
                          : c.parity_error  ? TTY_PARITY
                                            : TTY_NORMAL;
        shown.push_back({c.data, flag});
    }
    host.shown = received.size();
    lab.console().print("{}: {} byte{}{}{}\n", host.name, shown.size(), shown.size() == 1 ? "" : "s",
                        shown.empty() ? "" : ": ", format_received(shown));
    return ok();
}

// flow=none|rts: whether the host honours RTS; nothing when the word is not given.
Result<std::optional<bool>> parse_host_flow(const Settings& settings) {
    const auto flow = settings.text("flow");
    if (!flow) return std::optional<bool>{};
    if (*flow != "none" && *flow != "rts") return error(fmt::format("bad flow '{}' (none or rts)", *flow));
    return std::optional<bool>{*flow == "rts"};
}

Result<void> host_attach(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("missing chip (host attach com1 [baud=115200] [format=8N1])");
    const auto chip_name = TRY(chip_name_of(lab, arguments[0].text));
    const auto settings = TRY(Settings::parse(arguments.subspan(1), {"name", "baud", "format", "flow"}));
    HostRequest request;
    request.name = settings.text("name").value_or("");
    request.chip = chip_name;
    request.settings = TRY(host_settings(settings, {}));
    // At attach, a missing flow= means RTS is not honoured.
    request.honour_rts = TRY(parse_host_flow(settings)).value_or(false);
    const auto attached = TRY(lab.machine().hardware().attach_host(request));
    lab.console().print("{}: on {} at {} {}\n", attached, chip_name, request.settings.baud,
                        format_line_format(request.settings.format));
    return ok();
}

// The error options may appear anywhere, and only unquoted; the last one given wins. The other
// words are joined with single spaces, and every byte is sent with the same fault. A quoted
// "--parity-error" is sent as text.
Result<void> host_send(PlacedHost& target, Arguments rest) {
    sim::hw::FrameFault fault = sim::hw::FrameFault::none;
    std::string bytes;
    for (const auto& word : rest) {
        if (!word.quoted && word.text == "--parity-error") {
            fault = sim::hw::FrameFault::parity;
        } else if (!word.quoted && word.text == "--framing-error") {
            fault = sim::hw::FrameFault::framing;
        } else {
            bytes += (bytes.empty() ? "" : " ") + word.text;
        }
    }
    if (bytes.empty()) return error("nothing to send");
    for (unsigned char c : bytes) target.endpoint->send_byte(c, fault);
    return ok();
}

Result<void> host_break(PlacedHost& target, Arguments rest) {
    // No words gives a 250 ms break; one or two words are read as a duration by whole_duration.
    TRY(expect_count(rest, 0, 2));
    const auto length =
        TRY(rest.empty() ? Result<sim::hw::Duration>(std::chrono::milliseconds(250)) : whole_duration(rest));
    target.endpoint->send_break(length);
    return ok();
}

// Everything is parsed before anything is applied, so a bad flow= leaves the baud and format
// unchanged too.
Result<void> host_set(PlacedHost& target, Arguments rest) {
    const auto settings = TRY(Settings::parse(rest, {"baud", "format", "flow"}));
    const auto line_settings = TRY(host_settings(settings, target.endpoint->settings()));
    const auto honour_rts = TRY(parse_host_flow(settings));
    target.endpoint->set_settings(line_settings);
    if (honour_rts) target.endpoint->set_flow_control(*honour_rts);
    return ok();
}

// Each of cts, dsr, dcd and ri takes 0 or 1. All values are parsed before any line changes, so one
// bad value changes none. The report of the host's view of RTS and DTR is printed even when no
// line was given.
Result<void> host_lines(Lab& lab, PlacedHost& target, Arguments rest) {
    const auto settings = TRY(Settings::parse(rest, {"cts", "dsr", "dcd", "ri"}));
    // clang-format off
    const std::array<std::pair<const char*, sim::hw::ModemSignal>, 4> signals{{
        {"cts", sim::hw::ModemSignal::cts}, {"dsr", sim::hw::ModemSignal::dsr},
        {"dcd", sim::hw::ModemSignal::dcd}, {"ri", sim::hw::ModemSignal::ri}}};
    // clang-format on
    std::vector<std::pair<sim::hw::ModemSignal, bool>> changes;
    for (const auto& [name, signal] : signals) {
        const auto value = TRY(settings.optional_number(name, 1));
        if (value) changes.emplace_back(signal, *value == 1);
    }
    for (const auto& [signal, on] : changes) target.endpoint->set_modem_output(signal, on);
    lab.console().print("{}: sees RTS {} DTR {}\n", target.name, target.endpoint->peer_rts() ? "on" : "off",
                        target.endpoint->peer_dtr() ? "on" : "off");
    return ok();
}

// attach is dispatched before the endpoint lookup because its second word is a chip, not a host.
// Every other action needs a host as its second word.
Result<void> host(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("host attach|detach|send|break|set|lines|read ...");
    const std::string& action = arguments[0].text;
    if (action == "attach") return host_attach(lab, arguments.subspan(1));
    if (arguments.size() < 2) return error(fmt::format("missing host endpoint (host {} host0 ...)", action));
    Hardware& hardware = lab.machine().hardware();
    PlacedHost* target = hardware.host(arguments[1].text);
    if (target == nullptr) return error(fmt::format("no host endpoint '{}'", arguments[1].text));
    const Arguments rest = arguments.subspan(2);
    if (action == "detach") {
        TRY(expect_count(rest, 0, 0));
        return hardware.detach_host(target->name);
    }
    if (action == "send") return host_send(*target, rest);
    if (action == "break") return host_break(*target, rest);
    if (action == "set") return host_set(*target, rest);
    if (action == "lines") return host_lines(lab, *target, rest);
    if (action == "read") {
        TRY(expect_count(rest, 0, 0));
        return host_show_received(lab, *target);
    }
    return error(fmt::format("unknown action '{}' (attach, detach, send, break, set, lines, read)", action));
}

// ---- board devices ----

platform_port_entry entry_for_chip(const PlacedChip& chip, std::uint32_t extra_flags, BoardKind kind) {
    platform_port_entry entry{};
    entry.irq_line = chip.wiring.line ? static_cast<std::uint32_t>(*chip.wiring.line) : 0;
    entry.uart_clock_hz = chip.clock_hz;
    entry.reg_shift = static_cast<std::uint8_t>(chip.address.reg_shift);
    entry.access_kind = static_cast<std::uint8_t>(chip.address.access);
    entry.hub6_index = chip.address.hub6_index;
    entry.port_flags = configure_on_add | extra_flags;
    if (chip.address.is_memory()) {
        entry.reg_window_phys = chip.address.base;
        // The driver maps byte-wide windows itself; 32-bit and word-lane windows come mapped
        // by the board code (the lab maps them when it places the device).
        if (chip.address.access == RegisterAccess::mem8) entry.port_flags |= map_on_request;
    } else {
        entry.io_base = chip.address.base;
    }
    if (kind == BoardKind::fourport) entry.port_flags |= four_port;
    return entry;
}

// One explicit entry: "io=0x100,irq=5,clock=1843200,flags=skip_test" and friends.
Result<platform_port_entry> explicit_entry(const std::string& text) {
    Words words;
    for (auto& item : split_list(text)) words.push_back(Word{item, false});
    const auto settings =
        TRY(Settings::parse(words, {"io", "mem", "irq", "clock", "shift", "iotype", "hub6", "flags"}));
    platform_port_entry entry{};
    const auto io = TRY(settings.number("io", 0, 0xffffffff));
    const auto mem = TRY(settings.number("mem", 0));
    const auto irq = TRY(settings.number("irq", 0, 4095));
    const auto clock = TRY(settings.number("clock", 1'843'200, UINT32_MAX));
    const auto shift = TRY(settings.number("shift", 0, 255));
    const auto hub6 = TRY(settings.number("hub6", 0, 255));
    std::uint32_t flags = configure_on_add;
    if (const auto given = settings.text("flags")) {
        const auto parsed = TRY(parse_port_flags(*given));
        flags = parsed;
    }
    const std::string iotype = settings.text("iotype").value_or(mem != 0 ? "mem8" : "port");
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 6> kinds{
        {{"port", access_port_io},
         {"hub6", access_hub6},
         {"mem8", access_mem8},
         {"mem32", access_mem32},
         {"wide", access_wide_window},
         {"mem8quirk", access_mem8_quirk}}};
    const auto kind =
        std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == iotype; });
    if (kind == kinds.end())
        return error(fmt::format("bad iotype '{}' (port, hub6, mem8, mem32, wide, mem8quirk)", iotype));
    // The zero check follows the flags parse, so "flags=0" is refused even though it parsed.
    if (flags == 0) return error("an entry's flags must not be 0 (0 ends the list)");
    entry.io_base = io;
    entry.reg_window_phys = mem;
    entry.irq_line = static_cast<std::uint32_t>(irq);
    entry.uart_clock_hz = static_cast<std::uint32_t>(clock);
    entry.reg_shift = static_cast<std::uint8_t>(shift);
    entry.access_kind = kind->second;
    entry.hub6_index = static_cast<std::uint8_t>(hub6);
    entry.port_flags = flags;
    return entry;
}

// A non-zero physical window is shown as mem, and otherwise the I/O base. The access kind prints
// as its number.
std::string describe_entry(const platform_port_entry& entry) {
    std::string where = entry.reg_window_phys != 0 ? fmt::format("mem {:#x}", entry.reg_window_phys)
                                                   : fmt::format("io {:#x}", entry.io_base);
    return fmt::format("{} irq {} clock {} shift {} iotype {} flags {}", where, entry.irq_line,
                       entry.uart_clock_hz, entry.reg_shift, entry.access_kind,
                       format_port_flags(entry.port_flags));
}

// The port entries a platform add line names, with the word each came from.
struct PortEntries {
    std::vector<platform_port_entry> entries;
    std::vector<std::string> described;
};

// Chips and boards by name (flags= adds port flags to theirs), or explicit io=...,irq=... entries.
Result<PortEntries> parse_port_entries(Hardware& hardware, Arguments words) {
    const auto is_extra_flags = [](const std::string& text) {
        return text.starts_with("flags=") && text.find(',') == std::string::npos;
    };
    std::uint32_t extra_flags = 0;
    for (const auto& word : words) {
        if (is_extra_flags(word.text)) extra_flags |= TRY(parse_port_flags(word.text.substr(6)));
    }
    PortEntries parsed;
    for (const auto& word : words) {
        const std::string& text = word.text;
        if (is_extra_flags(text)) continue;
        if (text.find('=') != std::string::npos) {
            parsed.entries.push_back(TRY(explicit_entry(text)));
            parsed.described.push_back(text);
            continue;
        }
        std::vector<const PlacedChip*> chips;
        BoardKind kind = BoardKind::pc;
        if (const PlacedBoard* board = hardware.board(text)) {
            kind = board->kind;
            for (const auto& name : board->chips) chips.push_back(hardware.chip(name));
        } else if (const PlacedChip* placed = hardware.chip(text)) {
            chips.push_back(placed);
            // A lone chip takes the kind of the board holding it, so a chip on a fourport still
            // gets four_port.
            if (const PlacedBoard* holder = hardware.board(placed->board)) kind = holder->kind;
        } else {
            return error(fmt::format("no chip or board '{}' (or give an entry: io=0x100,irq=5)", text));
        }
        for (const PlacedChip* placed : chips) {
            parsed.entries.push_back(entry_for_chip(*placed, extra_flags, kind));
            parsed.described.push_back(placed->name);
        }
    }
    // Reached when the words were only flags=, or there were no words at all.
    if (parsed.entries.empty())
        return error("no port entries (name chips or boards, or give io=...,irq=... entries)");
    return parsed;
}

// The lowest serial8250 instance not yet on the bus.
int free_board_device_id(const std::vector<LabBoardDevice>& devices) {
    int id = 0;
    while (std::any_of(devices.begin(), devices.end(), [&](const LabBoardDevice& device) {
        return device.bus_id == fmt::format("serial8250.{}", id);
    })) {
        ++id;
    }
    return id;
}

void unmap_windows(sim::kernel::IoMappings& mappings, const std::vector<void*>& windows) {
    for (void* mapped : windows) mappings.unmap(mapped);
}

// Windows the driver does not map itself are mapped here, as board set-up code would. A window
// that cannot be mapped gives back the ones mapped before it.
Result<std::vector<void*>> map_windows(sim::kernel::IoMappings& mappings,
                                       std::vector<platform_port_entry>& entries) {
    std::vector<void*> windows;
    for (auto& entry : entries) {
        const bool premapped = entry.reg_window_phys != 0 && entry.reg_window == nullptr &&
                               (entry.access_kind == access_mem32 || entry.access_kind == access_mem8_quirk);
        if (!premapped) continue;
        void* window = mappings.map(entry.reg_window_phys, std::size_t{8} << entry.reg_shift);
        if (window == nullptr) {
            unmap_windows(mappings, windows);
            return kernel_refused(fmt::format("cannot map the window at {:#x}", entry.reg_window_phys),
                                  -kerr::nomem);
        }
        entry.reg_window = static_cast<unsigned char*>(window);
        windows.push_back(window);
    }
    return windows;
}

// Order matters here: entries are parsed, an id is chosen, windows are mapped, then the device is
// added. If the add fails, the windows are unmapped again, so a refused add leaves no mappings
// behind.
Result<void> platform_add(Lab& lab, Arguments arguments) {
    if (arguments.empty() || arguments[0].text != "serial8250") {
        return error("only \"serial8250\" board devices can be placed (platform add serial8250 ENTRY...)");
    }
    auto parsed = TRY(parse_port_entries(lab.machine().hardware(), arguments.subspan(1)));
    auto& devices = lab.machine().board_devices();
    const int id = free_board_device_id(devices);
    auto& mappings = lab.machine().kernel_machine().mappings();
    const auto windows = TRY(map_windows(mappings, parsed.entries));
    const auto placed = sim::kernel::add_serial8250_board(lab.machine().kernel_machine(), id, parsed.entries);
    if (!placed) {
        unmap_windows(mappings, windows);
        return kernel_refused("cannot add the board device", placed.error());
    }
    // The count is taken before the entries are moved into the record.
    const std::size_t count = parsed.entries.size();
    // The record keeps the entries, their descriptions and the mapped windows, so 'platform
    // remove' can unmap them and 'platform list' can describe them.
    devices.push_back(LabBoardDevice{fmt::format("serial8250.{}", id), *placed, std::move(parsed.entries),
                                     std::move(parsed.described), windows});
    lab.console().print("serial8250.{}: {} port entr{}\n", id, count, count == 1 ? "y" : "ies");
    return ok();
}

Result<void> platform(Lab& lab, Arguments arguments) {
    if (arguments.empty())
        return error("platform add serial8250 ENTRY... | platform remove ID | platform list");
    const std::string& action = arguments[0].text;
    auto& devices = lab.machine().board_devices();
    if (action == "add") return platform_add(lab, arguments.subspan(1));
    if (action == "remove") {
        // The count includes the action word, so exactly one id must follow "remove".
        TRY(expect_count(arguments, 2, 2));
        const auto found = std::find_if(devices.begin(), devices.end(), [&](const LabBoardDevice& device) {
            return device.bus_id == arguments[1].text;
        });
        if (found == devices.end())
            return error(fmt::format("no board device '{}' (see 'platform list')", arguments[1].text));
        // The device is removed before its windows are unmapped, and the record is erased last.
        sim::kernel::remove_board_device(lab.machine().kernel_machine(), found->device);
        for (void* window : found->windows) lab.machine().kernel_machine().mappings().unmap(window);
        devices.erase(found);
        return ok();
    }
    if (action == "list") {
        TRY(expect_count(arguments, 1, 1));
        // Walks every platform device the kernel knows, including ones the lab did not place. Port
        // entries print only for the lab's own, matched by device pointer.
        for (const auto* device : lab.machine().kernel_machine().platform().devices()) {
            const char* driver = device->dev.driver != nullptr ? device->dev.driver->name : "(no driver)";
            lab.console().print("{} bound to {}\n", device->dev.bus_id, driver);
            for (const auto& placed : devices) {
                if (placed.device != device) continue;
                for (std::size_t index = 0; index < placed.entries.size(); ++index) {
                    lab.console().print("  [{}] {}: {}\n", index, placed.described_as[index],
                                        describe_entry(placed.entries[index]));
                }
            }
        }
        return ok();
    }
    return error(fmt::format("unknown action '{}' (add, remove, list)", action));
}

// The kernel's own bound on its log buffer.
constexpr std::uint64_t max_log_bytes = 32u << 20;

// With no words, describes the current machine. Otherwise new options start from MachineOptions
// defaults, not from the current machine, so a setting left out reverts to its default.
Result<void> machine(Lab& lab, Arguments arguments) {
    if (arguments.empty()) {
        const MachineOptions& options = lab.machine().options();
        lab.console().print("machine {} at HZ {}, kernel log {} KiB, virtual time {}\n",
                            machine_preset_name(lab.machine().preset()), lab.machine().kernel_machine().hz(),
                            options.log_bytes / 1024,
                            format_duration(lab.machine().kernel_machine().now().time_since_epoch()));
        if (options.cpus > 1) {
            lab.console().print("{} processors, schedule {} seed {}\n", options.cpus,
                                sim::kernel::explorer_name(options.schedule.explorer), options.schedule.seed);
        }
        if (!options.checks) lab.console().print("lock checks off\n");
        if (options.acceleration == sim::hw::Acceleration::off) lab.console().print("accelerator off\n");
        return ok();
    }
    const auto preset = machine_preset_from_name(arguments[0].text);
    if (!preset) return error(fmt::format("no machine '{}' (pc, bare)", arguments[0].text));
    const auto settings =
        TRY(Settings::parse(arguments.subspan(1), {"hz", "log_buf_len", "cpus", "seed", "schedule",
                                                   "pct_points", "pct_depth", "checks", "accelerate"}));
    MachineOptions options;
    // cpus defaults to 1. An explicit cpus=0 gets past the range and is caught on the next line.
    const auto cpus = TRY(settings.number("cpus", 1, sim::kernel::max_cpus));
    if (cpus < 1) return error(fmt::format("cpus must be 1 to {}", sim::kernel::max_cpus));
    options.cpus = static_cast<unsigned>(cpus);
    options.schedule.seed = TRY(settings.number("seed", options.schedule.seed));
    options.schedule.round_points =
        TRY(settings.number("pct_points", options.schedule.round_points, 1'000'000'000));
    if (options.schedule.round_points == 0) return error("pct_points must be at least 1");
    options.schedule.depth =
        static_cast<unsigned>(TRY(settings.number("pct_depth", options.schedule.depth, 64)));
    if (options.schedule.depth == 0) return error("pct_depth must be at least 1");
    if (const auto text = settings.text("schedule")) {
        const auto explorer = sim::kernel::explorer_from_name(*text);
        if (!explorer) return error(fmt::format("no schedule '{}' (pct, round-robin)", *text));
        options.schedule.explorer = *explorer;
    }
    if (const auto text = settings.text("checks")) {
        if (*text != "on" && *text != "off")
            return error(fmt::format("checks must be on or off, not '{}'", *text));
        options.checks = *text == "on";
    }
    if (const auto text = settings.text("accelerate")) {
        if (*text != "on" && *text != "off")
            return error(fmt::format("accelerate must be on or off, not '{}'", *text));
        options.acceleration = *text == "on" ? sim::hw::Acceleration::on : sim::hw::Acceleration::off;
    }
    // hz defaults to the options' own value, is capped at 10000 and must be at least 10.
    const auto hz = TRY(settings.number("hz", options.hz, 10000));
    if (hz < 10) return error("hz must be at least 10");
    options.hz = static_cast<unsigned>(hz);
    if (const auto text = settings.text("log_buf_len")) {
        // Sizes are bounded to 32 MiB by parse_size and must reach the kernel's smallest log.
        const auto bytes = TRY(parse_size(*text, "log_buf_len", max_log_bytes));
        if (bytes < sim::kernel::smallest_log_bytes)
            return error(
                fmt::format("log_buf_len must be at least {}k", sim::kernel::smallest_log_bytes / 1024));
        options.log_bytes = static_cast<std::size_t>(bytes);
    }
    // Checked only after every setting is valid, so a bad setting is reported even while another
    // holder has the ports open. The machine is replaced only past this point.
    if (!lab.machine_holder().empty())
        return error(fmt::format("not while {} holds this machine's ports open", lab.machine_holder()));
    lab.replace_machine(*preset, options);
    return ok();
}

Result<void> hardware_listing(Lab& lab, Arguments) {
    // JSON output replaces the table entirely.
    if (lab.json_output()) {
        lab.console().json(hardware_json(lab.machine()));
        return ok();
    }
    const Hardware& hardware = lab.machine().hardware();
    // With no chips, the hardware's own description is written first; the table of hosts, impaired
    // lines and board devices still follows.
    if (hardware.chips().empty()) lab.console().write(hardware.describe());
    // One table, so that chips, hosts and board devices line up under their names.
    TextTable table;
    for (auto& row : hardware.chip_rows()) table.add(std::move(row));
    for (const auto* placed : hardware.hosts()) {
        const auto& settings = placed->endpoint->settings();
        table.add({placed->name, fmt::format("host endpoint on {} at {} {}", placed->chip, settings.baud,
                                             format_line_format(settings.format))});
    }
    for (const ImpairedSender& sender : hardware.impairments())
        table.add({sender.name, fmt::format("impaired line: {}", impairment_text(*sender.line))});
    for (const auto& device : lab.machine().board_devices()) {
        table.add({device.bus_id, fmt::format("board device with {}", fmt::join(device.described_as, ", "))});
    }
    lab.console().write(table.text());
    return ok();
}

// Completion, from the same words the commands above take.

std::vector<std::string> chips_and_ttys(Lab& lab) {
    // Chip names first, then the ttyS names the driver has; both are accepted where a chip is
    // named.
    auto words = chip_names(lab);
    add_words(words, existing_ttys(lab));
    return words;
}

// Offers only hz, log_buf_len and accelerate, a subset of the keys machine accepts.
std::vector<std::string> complete_machine(Lab&, Arguments typed, std::string_view) {
    if (typed.empty()) return {"pc", "bare"};
    return settings_not_given(typed, {{"hz"}, {"log_buf_len"}, {"accelerate", {"on", "off"}}});
}

// For add, the first completion is the model, then the settings not yet typed after it. fault,
// unplug and plug complete the chip first; fault then offers its fault words.
std::vector<std::string> complete_chip(Lab& lab, Arguments typed, std::string_view) {
    if (typed.empty()) return {"add", "remove", "models", "fault", "unplug", "plug"};
    const std::string& action = typed[0].text;
    if (action == "add") {
        if (typed.size() == 1) return chip_model_names();
        return settings_not_given(typed.subspan(2), {{"io"},
                                                     {"irq", {"none"}},
                                                     {"trigger", {"edge", "level"}},
                                                     {"clock"},
                                                     {"gate", {"out2", "out1", "none"}},
                                                     {"name"}});
    }
    if (typed.size() == 1 && action == "remove") {
        auto words = chip_names(lab);
        add_words(words, board_names(lab));
        return words;
    }
    if (typed.size() == 1 && (action == "fault" || action == "unplug" || action == "plug"))
        return chips_and_ttys(lab);
    if (action == "fault") return chip_fault_words();
    return {};
}

// io= or phys= follows the kind typed, as in fill_request. shift= and width= are offered only for
// mmio.
std::vector<std::string> complete_board(Lab& lab, Arguments typed, std::string_view) {
    if (typed.empty()) return {"add", "remove"};
    if (typed[0].text == "remove") return typed.size() == 1 ? board_names(lab) : std::vector<std::string>{};
    if (typed[0].text != "add") return {};
    if (typed.size() == 1) return {"pc", "rsa", "fourport", "hub6", "mmio", "iirword"};
    std::vector<std::string_view> models;
    const auto model_names = chip_model_names();
    for (const auto& model : model_names) models.push_back(model);
    const bool memory = typed[1].text == "mmio" || typed[1].text == "iirword";
    auto words = settings_not_given(typed.subspan(2), {{memory ? "phys" : "io"},
                                                       {"irq", {"none"}},
                                                       {"trigger", {"edge", "level"}},
                                                       {"chip", models},
                                                       {"chips"},
                                                       {"clock"},
                                                       {"gate", {"out2", "out1", "none"}},
                                                       {"names"},
                                                       {"name"}});
    if (typed[1].text == "mmio")
        add_words(words, settings_not_given(typed.subspan(2), {{"shift"}, {"width", {"1", "4"}}}));
    return words;
}

// No word typed offers chips, ttys and "remove". After one non-"remove" word, "loopback" is added.
// From two words on, nothing is offered, since cable takes exactly two.
std::vector<std::string> complete_cable(Lab& lab, Arguments typed, std::string_view) {
    auto words = chips_and_ttys(lab);
    if (typed.empty()) words.emplace_back("remove");
    if (typed.size() == 1 && typed[0].text != "remove") words.emplace_back("loopback");
    if (typed.size() >= 2) return {};
    return words;
}

// attach completes a chip and then its settings. Every other action completes a host name, and
// set, lines and send then offer their own words.
std::vector<std::string> complete_host(Lab& lab, Arguments typed, std::string_view) {
    if (typed.empty()) return {"attach", "detach", "send", "break", "set", "lines", "read"};
    const std::string& action = typed[0].text;
    if (action == "attach") {
        if (typed.size() == 1) return chips_and_ttys(lab);
        return settings_not_given(
            typed.subspan(2), {{"baud"}, {"format", {"8N1", "7E1"}}, {"flow", {"none", "rts"}}, {"name"}});
    }
    if (typed.size() == 1) return host_names(lab);
    const auto given = typed.subspan(2);
    if (action == "set")
        return settings_not_given(given, {{"baud"}, {"format", {"8N1", "7E1"}}, {"flow", {"none", "rts"}}});
    if (action == "lines")
        return settings_not_given(
            given, {{"cts", {"0", "1"}}, {"dsr", {"0", "1"}}, {"dcd", {"0", "1"}}, {"ri", {"0", "1"}}});
    if (action == "send") return {"--parity-error", "--framing-error"};
    return {};
}

// add offers "serial8250", then chips, boards and flags= until flags= is typed. remove offers the
// ids of the lab's own board devices.
std::vector<std::string> complete_platform(Lab& lab, Arguments typed, std::string_view) {
    if (typed.empty()) return {"add", "remove", "list"};
    if (typed[0].text == "add") {
        if (typed.size() == 1) return {"serial8250"};
        auto words = chip_names(lab);
        add_words(words, board_names(lab));
        add_words(words, settings_not_given(typed.subspan(2), {{"flags"}}));
        return words;
    }
    if (typed[0].text == "remove" && typed.size() == 1) {
        std::vector<std::string> words;
        for (const auto& device : lab.machine().board_devices()) words.push_back(device.bus_id);
        return words;
    }
    return {};
}

}  // namespace

void add_hardware_commands(CommandRegistry& registry) {
    registry.add(
        {.name = "machine",
         .group = group,
         .synopsis =
             "machine [pc|bare] [hz=N] [log_buf_len=SIZE] [cpus=N] [seed=N] "
             "[schedule=pct|round-robin] [pct_points=N] [pct_depth=N] [checks=on|off] [accelerate=on|off]",
         .summary = "start afresh on a new machine (the lab starts as 'machine pc'), or describe it",
         .details = "pc:   a legacy PC: com1 a 16550A at 0x3f8 irq 4, com2 a 16550A at 0x2f8 irq 3,\n"
                    "      nothing at 0x3e8 and 0x2e8.\n"
                    "bare: no serial hardware at all.\n"
                    "Everything of the old machine goes: open files, the module, the hardware, the clock.\n"
                    "hz: the kernel's timer tick (default 250). log_buf_len: the kernel log's ring\n"
                    "(default 128k, 4k to 32M); when it is full the oldest lines make room.\n"
                    "cpus: processors (1 to 8); each interrupt line goes to line % cpus, each timer runs\n"
                    "where it was armed. schedule: how they take turns at each bus access and lock\n"
                    "operation, pct (randomised priorities, from seed) or round-robin; the same seed\n"
                    "gives the same run. pct_points: preemption points per round of priorities\n"
                    "(20000); pct_depth: priority changes per round, plus one (3).\n"
                    "checks: the kernel's lock checks (on); off runs faster, and a driver that takes\n"
                    "locks in a bad order or sleeps under one is no longer stopped.",
         .example = "machine bare hz=100\nmachine pc log_buf_len=1M\nmachine pc cpus=4 seed=7",
         .completion = Completion::words,
         .words = {"pc", "bare"},
         .complete = complete_machine,
         .run = machine});
    // json_form lets 'on' strip an unquoted json word and turn on JSON output; needs.most = 0 then
    // refuses any other word.
    registry.add({.name = "hardware",
                  .group = group,
                  .synopsis = "hardware [json]",
                  .summary = "list the placed chips, boards, cables, host endpoints and board devices",
                  .example = "hardware",
                  .json_form = true,
                  .needs = {.most = 0},
                  .run = hardware_listing});
    // The details end with the fault help from chip_fault_help, built when the command is
    // registered.
    registry.add(
        {.name = "chip",
         .group = group,
         .synopsis = "chip add MODEL io=PORT [irq=N|none] [trigger=edge|level] [clock=HZ] "
                     "[gate=out2|out1|none] [name=NAME] | "
                     "chip remove NAME | chip models | chip fault CHIP FAULT|clear | chip unplug|plug CHIP",
         .summary = "place a chip on a PC serial card (OUT2 gates its interrupt), remove it, or break it",
         .details = "MODEL is a preset (see 'chip models', which names each one's datasheet part):\n"
                    "8250 16450 16550 16550A ST16650 TI16750 16C950 XR16850 XScale ..., or 'none'\n"
                    "for an empty socket.\n"
                    "io=PORT     the chip's first I/O port\n"
                    "irq=N|none  the interrupt line it is wired to (none: not wired)\n"
                    "trigger=    edge (the PC's ISA line, the default) or level\n"
                    "clock=HZ    the crystal (default: the part's usual one, 1843200 for most)\n"
                    "gate=       out2 (the PC card's default: OUT2 gates the interrupt), out1, or\n"
                    "            none (the interrupt always reaches the line)\n"
                    "name=NAME   its name in the lab (default: the next free chipN)\n" +
                    chip_fault_help(),
         .example = "chip add 16C950 io=0x2e8 irq=3 name=com4\nchip add 16550A io=0x3e8 irq=none\n"
                    "chip fault com1 stuck-iir\nchip fault com1 random seed=7\nchip fault com1 clear\n"
                    "chip unplug com2\nchip plug com2",
         .completion = Completion::words,
         .words = {"add", "remove", "models", "fault", "unplug", "plug"},
         .complete = complete_chip,
         .run = chip});
    registry.add(
        {.name = "board",
         .group = group,
         .synopsis =
             "board add KIND io=PORT|phys=ADDR [irq=N|none] [trigger=edge|level] [chip=MODEL[,MODEL]] "
             "[shift=N] [width=1|4] [clock=HZ] [gate=out2|out1|none] [names=A,B] [name=NAME] | "
             "board remove NAME",
         .summary = "place a board with its chips: pc, rsa, fourport, hub6, mmio, iirword",
         .details = "rsa:      a 16550A with the RSA registers in the 8 ports below it (io= is the UART's)\n"
                    "fourport: four chips at io, io+8, io+0x10, io+0x18 on one line (io a multiple of 0x20)\n"
                    "hub6:     up to six chips behind an index port (chips=16550A,16550A,...)\n"
                    "mmio:     one chip on memory-mapped registers, register n at n << shift,\n"
                    "          byte (width=1) or 32-bit (width=4) access\n"
                    "iirword:  memory-mapped, IIR read in bits 8-15 of a 32-bit word",
         .example = "board add rsa io=0x100 irq=5\n"
                    "board add mmio phys=0xfe000000 shift=2 width=4 chip=XR16850 irq=5 trigger=level",
         .completion = Completion::words,
         .words = {"add", "remove"},
         .complete = complete_board,
         .run = board});
    // least = 2 and most = 2 make run_command reject any other word count before cable reads its
    // two words.
    registry.add({.name = "cable",
                  .group = group,
                  .synopsis = "cable CHIP CHIP | cable CHIP loopback | cable remove CHIP",
                  .summary = "join two chips with a null-modem cable (TX-RX, RTS-CTS, DTR-DSR/DCD both ways)",
                  .details = "A chip can be named by its name or, once the driver has it, by its ttyS.\n"
                             "'loopback' puts a loopback plug on one chip instead: its TX to its own RX,\n"
                             "RTS to CTS, DTR to DSR and DCD, RI open; the whole line path runs, unlike\n"
                             "the UART's internal loopback mode. 'cable remove CHIP' takes either off.",
                  .example = "cable com1 com2\ncable ttyS0 ttyS1\ncable com1 loopback",
                  .complete = complete_cable,
                  .needs = {.least = 2, .most = 2},
                  .run = cable});
    registry.add(
        {.name = "host",
         .group = group,
         .synopsis = "host attach CHIP [baud=N] [format=8N1] [flow=rts] [name=NAME] | host send|break|set|"
                     "lines|read|detach HOST ...",
         .summary = "a far end on a chip's line: sends and captures bytes at its own speed and framing",
         .details = "host send HOST TEXT [--parity-error|--framing-error]   bytes with escapes\n"
                    "host break HOST [DURATION]      hold the line at space (250ms)\n"
                    "host set HOST [baud=N] [format=7E1] [flow=rts|none]\n"
                    "host lines HOST [cts=0|1] [dsr=0|1] [dcd=0|1] [ri=0|1]\n"
                    "host read HOST                  what arrived since the last read",
         .example = "host attach com1 baud=9600 format=7E1\nhost send host0 \"AT\\r\"\nhost read host0",
         .completion = Completion::words,
         .words = {"attach", "detach", "send", "break", "set", "lines", "read"},
         .complete = complete_host,
         .run = host});
    // The flag names are taken from port_flag_names when the command is registered.
    registry.add(
        {.name = "platform",
         .group = group,
         .synopsis =
             "platform add serial8250 ENTRY... [flags=F] | platform remove serial8250.N | platform list",
         .summary = "place a \"serial8250\" board device whose port entries describe chips to the driver",
         .details = "An ENTRY is a chip or board name (its address, irq, clock, shift and access\n"
                    "kind are taken from it), or io=PORT|mem=ADDR,irq=N,clock=HZ,shift=N,\n"
                    "iotype=port|hub6|mem8|mem32|wide|mem8quirk,hub6=N,flags=F.\n"
                    "Flags: " +
                    port_flag_names() + ", or a number.",
         .example =
             "platform add serial8250 mmio0 mmio1\nplatform add serial8250 io=0x100,irq=5,flags=skip_test",
         .completion = Completion::words,
         .words = {"add", "remove", "list"},
         .complete = complete_platform,
         .run = platform});
}

}  // namespace lab
