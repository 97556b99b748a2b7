// The hostile-hardware actions of 'chip': faults switched on and off on a placed chip, noise
// instead of its registers, and pulling it from its socket and putting it back.
#pragma once

#include <string>
#include <vector>

#include "tools/serial-lab/command_registry.h"
#include "tools/serial-lab/status.h"

namespace lab {

Result<void> chip_fault(Lab& lab, Arguments arguments);
Result<void> chip_unplug(Lab& lab, Arguments arguments);
Result<void> chip_plug(Lab& lab, Arguments arguments);

// The fault words and what each does, for help.
std::string chip_fault_help();
// The words 'chip fault CHIP' takes, for completion.
std::vector<std::string> chip_fault_words();

}  // namespace lab
