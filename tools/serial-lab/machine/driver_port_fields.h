// The 8250 driver's own fields of a port (its register shadows, capability and quirk words),
// read by the names the loaded module describes. The lab holds the serial core's `uart_port`
// and never the driver's record, so a change of that record's layout needs no change here.
#pragma once

#include <cstdint>
#include <optional>

struct uart_port;

namespace sim::kernel {
class ModuleLoader;
}

namespace lab {

struct DriverPortFields {
    std::uint32_t tx_load_size = 0;
    std::uint16_t cap_flags = 0;
    std::uint16_t quirk_flags = 0;
    std::uint8_t ier_shadow = 0;
    std::uint8_t lcr_shadow = 0;
    std::uint8_t mcr_shadow = 0;
    std::uint8_t acr_shadow = 0;
    std::uint8_t mcr_mask = 0;
    std::uint8_t mcr_force = 0;
};

// Nothing when the 8250 module is not loaded or does not describe one of the fields.
std::optional<DriverPortFields> driver_port_fields(const sim::kernel::ModuleLoader& modules,
                                                   const uart_port& port);

}  // namespace lab
