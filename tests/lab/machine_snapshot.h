// Everything a user can see of a lab's machine, as one text: the hardware, board devices,
// modules and their parameters, the kernel's resource and interrupt files, the virtual clock,
// the ports, and the settings of open ports. Two equal snapshots mean a line changed nothing.
#pragma once

#include <string>

#include "tools/serial-lab/console.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/session.h"

namespace lab::testing {

// The lab's console must be `captured`; what it held before is kept.
std::string machine_snapshot(Lab& lab, Session& session, CapturedConsole& captured);

}  // namespace lab::testing
