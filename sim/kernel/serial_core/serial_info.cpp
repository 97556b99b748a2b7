// TIOCGSERIAL and TIOCSSERIAL: the port's hardware description as setserial sees and changes it.
#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "drivers/serial/kernel/interrupt.h"
#include "drivers/serial/kernel/printk.h"
#include "sim/kernel/serial_core/driver_calls.h"
#include "sim/kernel/serial_core/line.h"
#include "sim/kernel/serial_core/speed_flags.h"

namespace sim::kernel {

// Reports the line's port in setserial's units. The baud base is the clock divided by 16, so
// 1843200 Hz reads as 115200. Delays are given in tens of milliseconds and truncated, so 25 ms
// reads as 2. port_high is always 0, and iomem_base carries the physical window address, not a
// mapped pointer.
Result<requested_settings> SerialCore::get_serial_info(FileHandle handle) {
    const Line& line = *TRY(live_line(handle, false));
    const uart_port& port = *line.port;
    requested_settings info{};
    info.req_type = static_cast<std::int32_t>(port.uart_type);
    info.line = static_cast<std::int32_t>(port.line_index);
    info.port = port.io_base;
    info.port_high = 0;
    info.req_irq = static_cast<std::int32_t>(port.irq_line);
    info.flags = static_cast<std::int32_t>(port.port_flags);
    info.xmit_fifo_size = static_cast<std::int32_t>(port.fifo_depth);
    info.custom_divisor = static_cast<std::int32_t>(line.custom_divisor);
    info.req_baud_base = static_cast<std::int32_t>(port.uart_clock_hz / 16);
    info.close_delay = static_cast<std::uint16_t>(line.settings.close_delay_ms / 10);
    // The "no wait" marker is translated on its own, because dividing it by 10 would turn it into
    // an ordinary wait.
    info.closing_wait = line.settings.closing_wait_ms == closing_wait_none
                            ? async_closing_wait_none
                            : static_cast<std::uint16_t>(line.settings.closing_wait_ms / 10);
    info.io_type = static_cast<char>(port.access_kind);
    info.hub6 = port.hub6_index;
    info.iomem_base = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(port.reg_window_phys));
    info.iomem_reg_shift = port.reg_shift;
    return info;
}

// apply_serial_info returns 0 or a negative error number, which is turned into the Result here.
Result<> SerialCore::set_serial_info(FileHandle handle, const requested_settings& settings) {
    Line& line = *TRY(live_line(handle, false));
    return errno_result(apply_serial_info(line, settings));
}

namespace {

// The part of a port that says where and what the hardware is.
struct PortPlace {
    // The six fields that say where and what the hardware is. If any one of them differs,
    // apply_serial_info releases the port's resources and requests them again.
    std::uint32_t io_base;
    std::uint64_t reg_window_phys;
    std::uint8_t hub6_index;
    std::uint8_t access_kind;
    std::uint8_t reg_shift;
    std::uint32_t uart_type;

    static PortPlace of(const uart_port& port) {
        return {port.io_base,     port.reg_window_phys, port.hub6_index,
                port.access_kind, port.reg_shift,       port.uart_type};
    }
    void apply_to(uart_port& port) const {
        port.io_base = io_base;
        port.reg_window_phys = reg_window_phys;
        port.hub6_index = hub6_index;
        port.access_kind = access_kind;
        port.reg_shift = reg_shift;
        port.uart_type = uart_type;
    }
    friend bool operator==(const PortPlace&, const PortPlace&) = default;
};

}  // namespace

// Applies a TIOCSSERIAL request to a line and returns 0 or a negative error number. The driver's
// verify_port and the range checks both run before any field changes, so a rejected request leaves
// the port exactly as it was.
int SerialCore::apply_serial_info(Line& line, const requested_settings& settings) {
    uart_port* port = line.port;
    requested_settings proposed = settings;

    // Everything is checked before anything changes.
    if (int error = driver::verify_port(port, &proposed); error != 0) return error;
    // The IRQ must be below nr_irq_lines, the baud base at least 9600, hub6 and the register shift
    // within a byte, port_high 0, and no count negative.
    if (settings.req_irq < 0 || static_cast<std::uint32_t>(settings.req_irq) >= nr_irq_lines ||
        settings.req_baud_base < 9600 || settings.req_type < 0 || settings.xmit_fifo_size < 0 ||
        settings.custom_divisor < 0 || settings.port_high != 0 || settings.hub6 < 0 || settings.hub6 > 0xff ||
        settings.iomem_reg_shift > 0xff)
        return -kerr::inval;

    const PortPlace old_place = PortPlace::of(*port);
    const PortPlace new_place{
        settings.port,
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(settings.iomem_base)),
        static_cast<std::uint8_t>(settings.hub6),
        static_cast<std::uint8_t>(settings.io_type),
        static_cast<std::uint8_t>(settings.iomem_reg_shift),
        static_cast<std::uint32_t>(settings.req_type)};
    // The type is part of the place, so asking for a different UART type alone also releases and
    // re-requests the port.
    const bool change_port = !(new_place == old_place);
    const bool change_irq = static_cast<std::uint32_t>(settings.req_irq) != port->irq_line;

    // Moving the port or its IRQ is refused with busy while more than one open file that has not
    // been hung up uses the line. Otherwise the line is shut down first, so the hardware is
    // stopped before it moves.
    if (change_port || change_irq) {
        unsigned int users = 0;
        for (const auto& [id, file] : files_)
            if (file->line == &line && !file->hung_up) ++users;
        if (users > 1) return -kerr::busy;
        shutdown(line);
    }

    if (change_port) {
        // A type of 0 means nothing was requested for the port, so there is nothing to release,
        // and nothing is requested for a new type of 0.
        if (old_place.uart_type != 0) driver::release_port(port);
        new_place.apply_to(*port);
        const int error = new_place.uart_type != 0 ? driver::request_port(port) : 0;
        if (error != 0) {
            // The new place cannot be had: go back to the old one and leave the port as it was.
            old_place.apply_to(*port);
            // If even the old place cannot be requested again, the type drops to 0, so the port
            // counts as absent and is not restarted. The line was shut down above, which is why an
            // active line whose old place is held again is started once more.
            if (old_place.uart_type != 0 && driver::request_port(port) != 0) port->uart_type = 0;
            if (line.active && port->uart_type != 0) startup(line, true);
            return -kerr::busy;
        }
    }

    // These old values let speed_changed tell afterwards whether what 38400 bit/s means has
    // changed.
    const std::uint32_t old_speed_flags = port->port_flags & speed_flags::mask;
    const std::uint32_t old_custom_divisor = line.custom_divisor;
    port->irq_line = static_cast<std::uint32_t>(settings.req_irq);
    port->uart_clock_hz = static_cast<std::uint32_t>(settings.req_baud_base) * 16;
    // Only the bits in port_flags_user_changeable come from the request; every other flag bit
    // keeps its current value.
    port->port_flags = (port->port_flags & ~port_flags_user_changeable) |
                       (static_cast<std::uint32_t>(settings.flags) & port_flags_user_changeable);
    // A FIFO size of 0 means "not given": the depth stays what detection found.
    if (settings.xmit_fifo_size != 0) port->fifo_depth = static_cast<std::uint32_t>(settings.xmit_fifo_size);
    line.custom_divisor = static_cast<std::uint32_t>(settings.custom_divisor);
    // The request counts in tens of milliseconds, so a close_delay of 50 becomes 500 ms. The "no
    // wait" marker maps back to closing_wait_none.
    line.settings.close_delay_ms = std::uint32_t{settings.close_delay} * 10;
    line.settings.closing_wait_ms = settings.closing_wait == async_closing_wait_none
                                        ? closing_wait_none
                                        : std::uint32_t{settings.closing_wait} * 10;

    const bool speed_changed = (port->port_flags & speed_flags::mask) != old_speed_flags ||
                               line.custom_divisor != old_custom_divisor;
    // The deprecation notice is written at most once per serial core, and only when speed flags
    // remain set after a change. With spd_cust set, changing just the custom divisor is enough to
    // trigger it.
    if (speed_changed && (port->port_flags & speed_flags::mask) != 0 && !custom_speed_noted_) {
        custom_speed_noted_ = true;
        const std::string message = fmt::format(
            "<5>{}{}: a custom speed through the spd_* flags is deprecated; ask for the rate itself\n",
            line.driver->record->dev_name, line.index);
        printk("%s", message.c_str());
    }

    // On a port with type 0 or a line that is not active, the new settings are only stored. An
    // active line that is not initialized is started instead.
    if (port->uart_type == 0 || !line.active) return 0;
    if (line.initialized) {
        // What 38400 bit/s stands for changes at once; a new clock or FIFO depth waits for the
        // next settings change, as serial cores have it.
        if (speed_changed) change_speed(line, nullptr);
        return 0;
    }
    return startup(line, true);
}

}  // namespace sim::kernel
