/*
 * Places and removes "serial8250" board devices on the machine's platform bus, with a copy of the
 * caller's port entries as platform data. Any failure after allocation drops the device's only
 * reference, which frees it along with the copied data.
 */
#include "sim/kernel/platform/board_devices.h"

#include <vector>

#include "sim/kernel/machine.h"

namespace sim::kernel {

Result<platform_device*> add_serial8250_board(Machine& machine, int id,
                                              std::span<const platform_port_entry> ports) {
    PlatformBus& bus = machine.platform();
    platform_device* device = bus.alloc("serial8250", id);
    if (device == nullptr) return kernel_error(-kerr::nomem);
    std::vector<platform_port_entry> entries(ports.begin(), ports.end());
    // The value-initialised entry has port flags 0, so the driver finds the end of the array even
    // when `ports` holds no such entry.
    entries.push_back(platform_port_entry{});
    if (const int error = bus.add_data(device, entries.data(), entries.size() * sizeof(platform_port_entry));
        error != 0) {
        bus.put(device, nullptr);
        return kernel_error(error);
    }
    if (const int error = bus.add(device, nullptr); error != 0) {
        bus.put(device, nullptr);
        return kernel_error(error);
    }
    return device;
}

void remove_board_device(Machine& machine, platform_device* device) {
    machine.platform().del(device, nullptr);
    machine.platform().put(device, nullptr);
}

}  // namespace sim::kernel
