// Each area of the lab adds its commands to the registry.
#pragma once

#include "tools/serial-lab/command_registry.h"

namespace lab {

void add_lab_commands(CommandRegistry& registry);
void add_module_commands(CommandRegistry& registry);
// Registers machine, hardware, chip, board, cable, host and platform, all in the "hardware" group.
void add_hardware_commands(CommandRegistry& registry);
void add_impair_commands(CommandRegistry& registry);
void add_tty_commands(CommandRegistry& registry);
void add_time_commands(CommandRegistry& registry);
void add_insight_commands(CommandRegistry& registry);
void add_bus_commands(CommandRegistry& registry);
void add_wave_commands(CommandRegistry& registry);
void add_irq_commands(CommandRegistry& registry);
// Registers the single "fail" command, in the "module and kernel" group.
void add_fail_commands(CommandRegistry& registry);
// Registers only "on", in the "process side" group.
void add_cpu_commands(CommandRegistry& registry);

}  // namespace lab
