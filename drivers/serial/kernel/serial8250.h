// What the 8250 driver shares with the code around it: the board description that a "serial8250"
// platform device carries, the UART type numbers kept in `uart_port::uart_type`, and the
// functions the module exports to other drivers. The driver's own port record stays inside the
// driver; code that holds one of its ports reads the generic `uart_port`, and the driver's own
// fields only by the names the module describes (`module::fields`).
#pragma once

#include <cstdint>

#include "drivers/serial/kernel/serial_core.h"

// A board's port description, carried as an array in a "serial8250" platform device's data.
// The array ends at the first entry whose port_flags is 0.
struct platform_port_entry {
    std::uint64_t io_base;
    unsigned char* reg_window;
    std::uint64_t reg_window_phys;
    std::uint32_t irq_line;
    std::uint32_t uart_clock_hz;
    std::uint8_t reg_shift;
    std::uint8_t access_kind;
    std::uint8_t hub6_index;
    std::uint32_t port_flags;
};

// UART types (`uart_port::uart_type`): indices into the driver's type table. 0 means no UART is
// known to be there.
enum uart_type_number : std::uint32_t {
    type_unknown = 0,
    type_8250 = 1,
    type_16450 = 2,
    type_16550 = 3,
    type_16550a = 4,
    type_cirrus = 5,
    type_16650 = 6,
    type_16650v2 = 7,
    type_16750 = 8,
    type_startech = 9,
    type_16c950 = 10,
    type_16654 = 11,
    type_16850 = 12,
    type_rsa = 13,
    type_ns16550a = 14,
    type_xscale = 15,
    type_count = 16,
};

// The module's exports, for drivers that find their UARTs themselves.
extern "C" {
// Takes a copy of `templ` into a free port slot; returns the port's line or a negative error.
int serial8250_register_port(uart_port* templ);
void serial8250_unregister_port(int port_line);
int serial8250_suspend_port(int port_line);
int serial8250_resume_port(int port_line);
}
