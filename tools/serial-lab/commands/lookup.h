// Finding what a command's words name: ttyS devices, open files, chips.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/status.h"

namespace lab {

inline constexpr unsigned lab_tty_lines = 32;

// "ttyS3" or "/dev/ttyS3" -> 3.
Result<unsigned> parse_tty(std::string_view name);
bool looks_like_tty(std::string_view name);
// "ttyS9 has no port" with what to do about it: load the driver, or see the ports it has.
std::string no_port(Lab& lab, unsigned line);
// Why real programs cannot be given ttyS `line` (no port, or no UART found there); nothing when
// they can.
std::optional<std::string> unusable_for_programs(Lab& lab, unsigned line);
// The file the lab holds open on a ttyS; an error telling how to open it otherwise.
Result<sim::kernel::FileHandle> open_file_of(Lab& lab, std::string_view name);
// The file of a ttyS that the command's preconditions (open_ports) found held open.
sim::kernel::FileHandle held_file(Lab& lab, std::string_view name);
// A chip by its name, or the chip behind a ttyS port.
Result<PlacedChip*> find_chip(Lab& lab, std::string_view name);

// Under icanon, bytes that arrived but wait for a newline before a read may have them: how many.
std::size_t bytes_waiting_for_newline(Lab& lab, sim::kernel::FileHandle file);
// " (3 bytes wait for a newline: ...)" telling how to read them, or nothing when none wait.
std::string newline_note(std::size_t count, std::string_view device);

// Runs `action` on the ttyS's open file, or, like stty and setserial on a device nobody holds
// open, opens it for the call and closes it again.
template <typename Action>
Result<void> with_file(Lab& lab, unsigned line, Action&& action) {
    auto& core = lab.machine().serial_core();
    if (auto held = lab.machine().open_file(line)) return action(*held);
    auto opened = core.open(fmt::format("ttyS{}", line), sim::kernel::OpenMode::nonblocking);
    if (!opened) return kernel_refused(fmt::format("cannot open ttyS{}", line), opened.error());
    Result<void> status = action(*opened);
    (void)core.close(*opened);
    return status;
}

}  // namespace lab
