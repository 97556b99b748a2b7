/*
 * Builds and tears down one lab machine. settings_for turns the user's options into kernel
 * settings. The constructor creates the kernel, gives its event queue, bus and interrupt
 * controller to the hardware and the wave recorder, and for the pc preset places two legacy serial
 * boards. The destructor closes the open ttyS files, unloads modules and removes board devices
 * with their mapped windows. port and chip_of lead from a ttyS line to the serial core's port, and
 * from that port's register address back to the placed chip.
 */
#include "tools/serial-lab/machine/lab_machine.h"

#include <chrono>

#include "sim/hw/logging.h"
#include "sim/kernel/platform/board_devices.h"
#include "tools/serial-lab/interruption.h"

namespace lab {
namespace {

sim::kernel::MachineSettings settings_for(const MachineOptions& options) {
    sim::kernel::MachineSettings settings;
    settings.hz = options.hz;
    settings.log_bytes = options.log_bytes;
    settings.cpus = options.cpus;
    settings.schedule = options.schedule;
    settings.checks = options.checks;
    // The 8250 driver takes an interrupt line's chain lock before a port's lock, never the other
    // way round; the checker holds it to that from the first lock it takes.
    settings.lock_order.push_back({"irq_lists", "serial8250_ports"});
    return settings;
}

// The legacy PC: the usual COM1 and COM2, each a 16550A on its own card, with OUT2 gating the
// interrupt onto its ISA line. Nothing answers at 0x3e8 and 0x2e8.
void place_pc(Hardware& hardware) {
    // Each tuple gives a board name, its I/O base and its ISA line; if either board cannot be
    // placed, the program panics.
    for (const auto& [name, base, line] : {std::tuple{"com1", 0x3f8u, 4u}, std::tuple{"com2", 0x2f8u, 3u}}) {
        BoardRequest request;
        request.kind = BoardKind::pc;
        request.name = name;
        request.chip_names = {name};
        request.models = {"16550a"};
        request.base = base;
        request.wiring = sim::hw::InterruptWiring::edge(line);
        if (auto placed = hardware.add_board(request); !placed) {
            sim::hw::panic("the legacy PC cannot be built: {}", placed.error().message);
        }
    }
}

}  // namespace

std::optional<MachinePreset> machine_preset_from_name(std::string_view name) {
    if (name == "pc") return MachinePreset::pc;
    if (name == "bare") return MachinePreset::bare;
    return std::nullopt;
}

std::string_view machine_preset_name(MachinePreset preset) {
    // Any preset other than pc is named "bare".
    return preset == MachinePreset::pc ? "pc" : "bare";
}

// Member order matters here: kernel_ is declared before hardware_ and waves_, so it already exists
// when they are given its events, bus and interrupt controller.
LabMachine::LabMachine(MachinePreset preset, MachineOptions options)
    : preset_(preset),
      options_(options),
      kernel_(settings_for(options)),
      hardware_(kernel_.events(), kernel_.bus(), kernel_.interrupt_controller()),
      waves_(kernel_.events(), kernel_.interrupt_controller()) {
    hardware_.set_acceleration(options.acceleration);
    if (preset == MachinePreset::pc) place_pc(hardware_);
    kernel_.set_signal_source(&interrupt_flag());
}

LabMachine::~LabMachine() {
    // The closes run inside the machine's scope. Each close gets one second, and its result is
    // ignored because the files are forgotten either way.
    sim::kernel::MachineScope scope(kernel_);
    if (auto* core = kernel_.find_subsystem<sim::kernel::SerialCore>()) {
        for (const auto& [line, file] : open_files_) (void)core->close(file, std::chrono::seconds(1));
    }
    open_files_.clear();
    kernel_.modules().unload_all();
    for (auto& device : board_devices_) {
        sim::kernel::remove_board_device(kernel_, device.device);
        for (void* window : device.windows) kernel_.mappings().unmap(window);
    }
    board_devices_.clear();
}

std::optional<sim::kernel::FileHandle> LabMachine::open_file(unsigned line) const {
    const auto found = open_files_.find(line);
    if (found == open_files_.end()) return std::nullopt;
    return found->second;
}

uart_port* LabMachine::port(unsigned line) {
    auto* core = kernel_.find_subsystem<sim::kernel::SerialCore>();
    return core == nullptr ? nullptr : core->port_at(line);
}

PlacedChip* LabMachine::chip_of(const uart_port& port) {
    ChipAddress address;
    // Rebuilds the address the chip was placed at from how the port reaches its registers. A hub6
    // port uses its I/O base and index; a memory-mapped port uses its physical window with 8-bit
    // memory access; any other port uses its I/O base with the default access.
    if (port.access_kind == access_hub6) {
        address.access = RegisterAccess::hub6;
        address.base = port.io_base;
        address.hub6_index = port.hub6_index;
    } else if (access_is_memory_mapped(port.access_kind)) {
        address.access = RegisterAccess::mem8;
        address.base = port.reg_window_phys;
    } else {
        address.base = port.io_base;
    }
    return hardware_.chip_at(address);
}

}  // namespace lab
