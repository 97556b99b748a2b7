// The serial core's services, bound by their kernel names. Those that keep state go to the
// serial core of the machine the call runs on; the arithmetic ones need no machine.
#include "drivers/serial/kernel/serial_core.h"

#include "sim/kernel/serial_core/baud.h"
#include "sim/kernel/serial_core/machine_link.h"
#include "sim/kernel/serial_core/serial_core.h"
#include "sim/kernel/serial_core/speed_flags.h"

namespace {

using sim::kernel::link::current_serial_core;

// Picks how uart_match_port compares two ports: every memory-mapped kind falls into one class, so
// two memory-mapped ports of different kinds can still match.
enum class AccessClass { port_io, hub6, memory };

// The hub6 test comes first, then the memory-mapped test; any kind that passes neither is compared
// as port I/O.
AccessClass access_class(std::uint8_t access_kind) {
    if (access_kind == access_hub6) return AccessClass::hub6;
    if (access_is_memory_mapped(access_kind)) return AccessClass::memory;
    return AccessClass::port_io;  // port I/O, the wide window, and unknown kinds alike
}

}  // namespace

extern "C" {

// Each stateful service forwards to the serial core of the machine the call runs on, so drivers on
// different machines never share registrations.
int uart_register_driver(uart_driver* drv) { return current_serial_core().register_driver(drv); }

void uart_unregister_driver(uart_driver* drv) { current_serial_core().unregister_driver(drv); }

int uart_add_one_port(uart_driver* drv, uart_port* port) {
    return current_serial_core().add_one_port(drv, port);
}

int uart_remove_one_port(uart_driver* drv, uart_port* port) {
    return current_serial_core().remove_one_port(drv, port);
}

int uart_suspend_port(uart_driver* drv, uart_port* port) {
    return current_serial_core().suspend_port(drv, port);
}

int uart_resume_port(uart_driver* drv, uart_port* port) {
    return current_serial_core().resume_port(drv, port);
}

// Returns 1 only when both ports are non-null, fall into one access class and name the same
// nonzero place. For example, two port I/O ports at io_base 0x3f8 match, while two at io_base 0
// never do.
int uart_match_port(uart_port* port1, uart_port* port2) {
    if (port1 == nullptr || port2 == nullptr) return 0;
    const AccessClass kind = access_class(port1->access_kind);
    if (kind != access_class(port2->access_kind)) return 0;
    switch (kind) {
    case AccessClass::port_io:
        return port1->io_base != 0 && port1->io_base == port2->io_base;
    case AccessClass::hub6:
        return port1->io_base != 0 && port1->io_base == port2->io_base &&
               port1->hub6_index == port2->hub6_index;
    case AccessClass::memory:
        // A recorded physical window wins: if either port has one, the two must be equal, so a
        // port with a physical address never matches one without. Only when both are 0 are the
        // mapped pointers compared, and they must be non-null.
        if (port1->reg_window_phys != 0 || port2->reg_window_phys != 0)
            return port1->reg_window_phys == port2->reg_window_phys;
        return port1->reg_window != nullptr && port1->reg_window == port2->reg_window;
    }
    return 0;
}

unsigned int uart_get_baud_rate(uart_port* port, ktermios* new_termios, ktermios* old_termios,
                                unsigned int min, unsigned int max) {
    // With no port there are no speed flags to consult, so 38400 keeps its plain meaning.
    const unsigned int rate_for_38400 =
        port != nullptr ? sim::kernel::speed_flags::rate_for_38400(port->port_flags) : 38400;
    // With no new settings, a zeroed termios whose c_cflag holds only B9600 is offered to
    // choose_rate in their place.
    if (new_termios == nullptr) {
        ktermios fallback{};
        fallback.c_cflag = B9600;
        return sim::kernel::baud::choose_rate(fallback, old_termios, min, max, rate_for_38400);
    }
    return sim::kernel::baud::choose_rate(*new_termios, old_termios, min, max, rate_for_38400);
}

unsigned int uart_get_divisor(uart_port* port, unsigned int baud) {
    if (port == nullptr) return 0;
    // The custom divisor is used only under spd_cust, only for a 38400 request, and only when the
    // core holds a nonzero one. Every other case takes divisor_for with the port's clock and the
    // baud rate.
    if (sim::kernel::speed_flags::asks_custom_divisor(port->port_flags, baud)) {
        // The custom divisor is the serial core's record of the line.
        if (const std::uint32_t custom = current_serial_core().custom_divisor(port); custom != 0)
            return custom;
    }
    return sim::kernel::baud::divisor_for(port->uart_clock_hz, baud);
}

void uart_update_timeout(uart_port* port, unsigned int cflag, unsigned int baud) {
    if (port == nullptr) return;
    const auto ticks =
        sim::kernel::baud::fifo_timeout_ticks(cflag, port->fifo_depth, baud, current_serial_core().hz());
    // When fifo_timeout_ticks yields no value, the port keeps its previous timeout.
    if (ticks) port->fifo_timeout = *ticks;
}

void uart_write_wakeup(uart_port* port) { current_serial_core().write_wakeup(port); }

}  // extern "C"
