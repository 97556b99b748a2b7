// Board devices as platform start-up code places them: a platform device "serial8250" whose
// platform data is an array of port entries, closed by an entry whose port flags are 0.
#pragma once

#include <span>

#include "drivers/serial/kernel/serial8250.h"
#include "sim/kernel/base/result.h"

namespace sim::kernel {

class Machine;

// Places the device with instance `id` (-1 for none) carrying a copy of `ports`; a matching
// registered driver probes it at once. Entries with port flags 0 inside `ports` end the array
// early, as they would for the driver.
// The device placed, or the negative error number that kept it off the bus.
Result<platform_device*> add_serial8250_board(Machine& machine, int id,
                                              std::span<const platform_port_entry> ports);
// Takes a board device off the bus (the bound driver's remove runs) and frees it.
void remove_board_device(Machine& machine, platform_device* device);

}  // namespace sim::kernel
