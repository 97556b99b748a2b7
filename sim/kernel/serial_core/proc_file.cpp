// /proc/tty/driver/<name>: one line per added port, in the serial core's customary format.
#include <fmt/format.h>

#include "sim/kernel/serial_core/driver_calls.h"
#include "sim/kernel/serial_core/line.h"

namespace sim::kernel {

namespace {

// Example: a port with RTS and DTR driven and CTS seen ends its line with " RTS|CTS|DTR". Error
// counts appear only when non-zero.
std::string port_line(uart_port* port) {
    std::string text;
    if (access_is_memory_mapped(port->access_kind))
        text = fmt::format("{}: uart:{} mmio:0x{:08X} irq:{}", port->line_index, driver::type(port),
                           port->reg_window_phys, port->irq_line);
    else
        text = fmt::format("{}: uart:{} port:{:08X} irq:{}", port->line_index, driver::type(port),
                           port->io_base, port->irq_line);
    // A port with no known type shows only its index, type, address and irq.
    if (port->uart_type == 0) return text + "\n";

    unsigned int status = 0;
    uart_icount counters{};
    {
        // The modem status and the counters are read together under the port lock, so they
        // describe one moment.
        PortLockGuard guard(port);
        status = driver::get_mctrl(port);
        counters = port->counters;
    }
    text += fmt::format(" tx:{} rx:{}", counters.tx_chars, counters.rx_chars);
    if (counters.frame_errors) text += fmt::format(" fe:{}", counters.frame_errors);
    if (counters.parity_errors) text += fmt::format(" pe:{}", counters.parity_errors);
    if (counters.breaks) text += fmt::format(" brk:{}", counters.breaks);
    if (counters.overruns) text += fmt::format(" oe:{}", counters.overruns);

    // Lines driven (as last set) and lines seen (as the UART reports them), in the usual order.
    std::string signals;
    const unsigned int driven = port->modem_ctrl;
    if (driven & TIOCM_RTS) signals += "|RTS";
    if (status & TIOCM_CTS) signals += "|CTS";
    if (driven & TIOCM_DTR) signals += "|DTR";
    if (status & TIOCM_DSR) signals += "|DSR";
    if (status & TIOCM_CAR) signals += "|CD";
    if (status & TIOCM_RNG) signals += "|RI";
    // Each name was added with a leading '|', and the first one becomes the separating space.
    if (!signals.empty()) signals[0] = ' ';
    return text + signals + "\n";
}

}  // namespace

// If several drivers share the name, the last registered one is used. An unknown name gives empty
// text, and lines without a port are left out.
std::string SerialCore::proc_driver_text(std::string_view driver_name) {
    const DriverState* state = nullptr;
    for (const auto& driver : drivers_)
        if (std::string_view(driver->record->driver_name) == driver_name) state = driver.get();
    if (state == nullptr) return {};
    std::string text = "serinfo:1.0 driver revision:\n";
    for (const auto& line : state->lines)
        if (line->port != nullptr) text += port_line(line->port);
    return text;
}

}  // namespace sim::kernel
