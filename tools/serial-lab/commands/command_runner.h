// The one way a command runs: what its table entry declares it needs is checked, then its
// handler is called.
#pragma once

#include "tools/serial-lab/command_registry.h"
#include "tools/serial-lab/status.h"

namespace lab {

// The first unmet precondition is the error (a missing word as `missing_argument`, which the
// session names from the synopsis); otherwise what the handler returns.
Result<void> run_command(Lab& lab, const Command& command, Arguments arguments);

}  // namespace lab
