// Raw bus access, as a machine monitor offers it, so a register sequence can be played by hand.
#include <string>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

// The header under which help lists these commands.
constexpr const char* group = "raw bus";

// Reads through the kernel machine's bus and prints both values at fixed widths: port 0x3fd prints
// as 0x03fd, and a byte of 15 prints as 0x0f.
Result<void> inb(Lab& lab, Arguments arguments) {
    const auto port = TRY(parse_number(arguments[0].text, "port", 0xffff));
    const auto value = lab.machine().kernel_machine().bus().inb(static_cast<std::uint16_t>(port));
    lab.console().print("{:#06x}: {:#04x}\n", port, value);
    return ok();
}

Result<void> outb(Lab& lab, Arguments arguments) {
    // Both words are parsed before the bus is touched, so a bad VALUE writes nothing.
    const auto port = TRY(parse_number(arguments[0].text, "port", 0xffff));
    const auto value = TRY(parse_number(arguments[1].text, "value", 0xff));
    lab.machine().kernel_machine().bus().outb(static_cast<std::uint16_t>(port),
                                              static_cast<std::uint8_t>(value));
    return ok();
}

// A physical address for an access of `Width` bytes, which must be aligned to them.
template <unsigned Width>
Result<std::uint64_t> parse_aligned_address(const std::string& text) {
    // Misalignment is reported rather than rounded down. With Width 4, 0xfe000016 leaves 2 and is
    // refused, while 0xfe000014 passes.
    const auto address = TRY(parse_number(text, "address"));
    if (address % Width != 0)
        return error(fmt::format("address {:#x} is not aligned to {} bytes", address, Width));
    return address;
}

template <unsigned Width>
Result<void> read_memory(Lab& lab, Arguments arguments) {
    const auto address = TRY(parse_aligned_address<Width>(arguments[0].text));
    const auto value = lab.machine().kernel_machine().bus().read_memory(address, Width);
    // The field width 2 + 2 * Width counts the 0x prefix and two hex digits per byte, so readl
    // pads to ten characters (0x00000003) and readb to four (0x03).
    lab.console().print("{:#x}: {:#0{}x}\n", address, value, 2 + 2 * Width);
    return ok();
}

template <unsigned Width>
Result<void> write_memory(Lab& lab, Arguments arguments) {
    const auto address = TRY(parse_aligned_address<Width>(arguments[0].text));
    // The value's limit follows the width, 0xff for a byte and 0xffffffff otherwise, before the
    // value goes to the bus as 32 bits.
    const auto value = TRY(parse_number(arguments[1].text, "value", Width == 1 ? 0xff : 0xffffffff));
    lab.machine().kernel_machine().bus().write_memory(address, Width, static_cast<std::uint32_t>(value));
    return ok();
}

}  // namespace

// Each command declares its exact word count in `needs`, which is checked before `run`. The
// handlers above index arguments[0] and arguments[1] without checking, so a count changed here
// must match what its handler reads.
void add_bus_commands(CommandRegistry& registry) {
    registry.add({.name = "inb",
                  .group = group,
                  .synopsis = "inb PORT",
                  .summary = "read a byte from an I/O port (a floating port reads 0xff)",
                  .example = "inb 0x3fd",
                  .needs = {.least = 1, .most = 1},
                  .run = inb});
    registry.add({.name = "outb",
                  .group = group,
                  .synopsis = "outb PORT VALUE",
                  .summary = "write a byte to an I/O port",
                  .example = "outb 0x3fb 0x83",
                  .needs = {.least = 2, .most = 2},
                  .run = outb});
    registry.add({.name = "readb",
                  .group = group,
                  .synopsis = "readb ADDRESS",
                  .summary = "read a byte at a physical address",
                  .example = "readb 0xfe000014",
                  .needs = {.least = 1, .most = 1},
                  .run = read_memory<1>});
    registry.add({.name = "writeb",
                  .group = group,
                  .synopsis = "writeb ADDRESS VALUE",
                  .summary = "write a byte at a physical address",
                  .example = "writeb 0xfe00000c 0x03",
                  .needs = {.least = 2, .most = 2},
                  .run = write_memory<1>});
    // readl and writel reach the same templates as the byte forms, instantiated with Width 4.
    registry.add({.name = "readl",
                  .group = group,
                  .synopsis = "readl ADDRESS",
                  .summary = "read a 32-bit word at a physical address",
                  .example = "readl 0xfe000014",
                  .needs = {.least = 1, .most = 1},
                  .run = read_memory<4>});
    registry.add({.name = "writel",
                  .group = group,
                  .synopsis = "writel ADDRESS VALUE",
                  .summary = "write a 32-bit word at a physical address",
                  .example = "writel 0xfe00000c 0x00000003",
                  .needs = {.least = 2, .most = 2},
                  .run = write_memory<4>});
}

}  // namespace lab
