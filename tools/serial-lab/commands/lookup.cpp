/*
 * Turns the words a command gets into what they name: a ttyS line number, the file the lab holds
 * open on it, its driver port, or a placed chip, each failure carrying a message that says what to
 * do next. parse_tty is the base the other lookups build on. find_chip goes from a ttyS through
 * the driver's port to the chip placed there, or takes any other word as a chip name.
 * bytes_waiting_for_newline and newline_note together explain bytes that canonical mode keeps back
 * from a read.
 */
#include "tools/serial-lab/commands/lookup.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "tools/serial-lab/numbers.h"

namespace lab {

bool looks_like_tty(std::string_view name) {
    return name.starts_with("ttyS") || name.starts_with("/dev/ttyS");
}

Result<unsigned> parse_tty(std::string_view name) {
    std::string_view rest = name;
    if (rest.starts_with("/dev/")) rest.remove_prefix(5);
    // A bare "ttyS" or "/dev/ttyS" is refused here, since nothing is left after the prefix to
    // parse as a number.
    if (!rest.starts_with("ttyS") || rest.size() == 4) return error(fmt::format("unknown device '{}'", name));
    rest.remove_prefix(4);
    auto number = parse_number(rest, "device", lab_tty_lines - 1);
    // parse_number caps the line at lab_tty_lines - 1 (31), and a leading zero is refused:
    // "ttyS05" fails while "ttyS0" passes, because its number is one character long.
    if (!number || (rest.size() > 1 && rest[0] == '0')) {
        return error(fmt::format("unknown device '{}' (ttyS0 to ttyS{})", name, lab_tty_lines - 1));
    }
    return static_cast<unsigned>(*number);
}

std::string no_port(Lab& lab, unsigned line) {
    if (!lab.machine().kernel_machine().modules().loaded("8250"))
        return fmt::format("ttyS{} has no port (the driver is not loaded: insmod 8250)", line);
    return fmt::format("ttyS{} has no port (cat /proc/tty/driver/serial lists those the driver has)", line);
}

std::optional<std::string> unusable_for_programs(Lab& lab, unsigned line) {
    const uart_port* port = lab.machine().port(line);
    if (port == nullptr) return fmt::format("ttyS{} has no port", line);
    if (port->uart_type == 0) return fmt::format("ttyS{} has no UART (setserial shows it unknown)", line);
    return std::nullopt;
}

Result<sim::kernel::FileHandle> open_file_of(Lab& lab, std::string_view name) {
    const auto line = TRY(parse_tty(name));
    if (auto held = lab.machine().open_file(line)) return *held;
    return error(fmt::format("ttyS{} is not open (open ttyS{} first)", line, line));
}

std::size_t bytes_waiting_for_newline(Lab& lab, sim::kernel::FileHandle file) {
    const sim::kernel::Tty* tty = lab.machine().serial_core().tty_of(file);
    // held minus readable is what arrived but cannot be read yet, for example 7 held and 4
    // readable gives 3; the guard returns 0 rather than letting the unsigned subtraction wrap when
    // held is not larger.
    if (tty == nullptr || tty->held() <= tty->readable()) return 0;
    return tty->held() - tty->readable();
}

std::string newline_note(std::size_t count, std::string_view device) {
    if (count == 0) return {};
    // Singular and plural are chosen together: a count of 1 gives "1 byte waits", a count of 3
    // gives "3 bytes wait".
    return fmt::format(
        " ({} byte{} wait{} for a newline: the port is canonical, as a fresh port is; 'stty -F {} -icanon' "
        "or 'open {} raw' reads bytes as they come)",
        count, count == 1 ? "" : "s", count == 1 ? "s" : "", device, device);
}

sim::kernel::FileHandle held_file(Lab& lab, std::string_view name) {
    // Meant for names a command's preconditions have already checked; when no file is held, the
    // process prints a panic message and aborts instead of returning an error.
    const auto held = lab.machine().open_file(*parse_tty(name));
    if (!held) {
        std::fprintf(stderr, "panic: %.*s is not held open: the command table did not ask for it\n",
                     static_cast<int>(name.size()), name.data());
        std::abort();
    }
    return *held;
}

Result<PlacedChip*> find_chip(Lab& lab, std::string_view name) {
    // A ttyS name is followed through the driver's port to the chip behind it, so it fails when
    // the driver has no port or no placed chip matches that port; every other word is looked up as
    // a chip name.
    if (looks_like_tty(name)) {
        const auto line = TRY(parse_tty(name));
        uart_port* port = lab.machine().port(line);
        if (port == nullptr) return error(no_port(lab, line));
        PlacedChip* chip = lab.machine().chip_of(*port);
        if (chip == nullptr) return error(fmt::format("no chip was placed where ttyS{} points", line));
        return chip;
    }
    PlacedChip* chip = lab.machine().hardware().chip(name);
    if (chip == nullptr) return error(fmt::format("no chip '{}' (see 'hardware')", name));
    return chip;
}

}  // namespace lab
