/*
 * Builds the lab around one simulated machine held by pointer so that it can be swapped whole, and
 * fills the command registry once from every command group. The module folder list lives in the
 * lab rather than the machine, so each replacement machine is given the same list. Device names
 * for completion come from the current machine's registered ports and its placed hardware.
 */
#include "tools/serial-lab/lab.h"

#include <fmt/format.h>

#include "tools/serial-lab/commands/commands.h"

namespace lab {

Lab::Lab(Console& console)
    : console_(console), machine_(std::make_unique<LabMachine>(MachinePreset::pc, MachineOptions{})) {
    add_module_commands(commands_);
    add_hardware_commands(commands_);
    add_impair_commands(commands_);
    add_tty_commands(commands_);
    add_time_commands(commands_);
    add_insight_commands(commands_);
    add_bus_commands(commands_);
    add_wave_commands(commands_);
    add_irq_commands(commands_);
    add_cpu_commands(commands_);
    add_fail_commands(commands_);
    add_lab_commands(commands_);
    // The new machine is handed the lab's folder list at once, empty here, so its module loader
    // never runs with a list the lab does not know of.
    set_module_folders({});
}

Lab::~Lab() = default;

void Lab::replace_machine(MachinePreset preset, MachineOptions options) {
    // The old machine goes first: a machine hands the kernel back to the one before it.
    machine_.reset();
    // The break counts told belong to the old machine's ports, so a new machine starts with none
    // told.
    breaks_told_.clear();
    machine_ = std::make_unique<LabMachine>(preset, options);
    // Each machine has its own module loader, so the lab's folders are passed on again to the one
    // just built.
    machine_->kernel_machine().modules().set_module_dirs(module_folders_);
}

void Lab::set_module_folders(std::vector<std::filesystem::path> folders) {
    module_folders_ = std::move(folders);
    machine_->kernel_machine().modules().set_module_dirs(module_folders_);
}

std::filesystem::path Lab::resolve_path(const std::string& name) const {
    const std::filesystem::path path(name);
    if (path.is_absolute() || script_folder_.empty()) return path;
    // For example, with the script folder /tmp/s the name a.bin becomes /tmp/s/a.bin, while
    // /etc/a.bin stays as given.
    return script_folder_ / path;
}

std::vector<std::string> Lab::device_names() const {
    // Only the ttyS devices the driver registered exist: none before insmod, nr_uarts after.
    std::vector<std::string> names;
    for (unsigned line = 0; line < 32; ++line) {
        if (machine_->port(line) != nullptr) names.push_back(fmt::format("ttyS{}", line));
    }
    // Chip, board and host names follow the ttyS names, in the order the hardware lists them.
    for (auto& name : machine_->hardware().names()) names.push_back(std::move(name));
    return names;
}

}  // namespace lab
