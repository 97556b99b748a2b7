// serial-lab bridge: the machine in real time, with simulated ttyS devices exposed as host
// pseudo-terminals. What a program writes to the pty goes through the serial core and the
// driver onto the simulated line; what arrives comes back; settings the program makes on the
// pty (speed, framing, flow control) are applied to the port. Each ttyS device is open only
// while a program holds its pty, so DTR and RTS follow the program's open and close.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/line/line_frame.h"

namespace lab {

class Lab;
class Session;

struct BridgeOptions {
    std::vector<std::string> devices;                  // "ttyS0", ...
    std::vector<std::string> links;                    // optional symlink per device, in order
    std::vector<sim::hw::LineFormat> framings;         // optional wire framing per device, in order
    std::optional<std::chrono::milliseconds> run_for;  // wall time; until a signal when absent
};

// What is wrong with the devices and links the command line names ("serial-lab bridge: ttyS0
// is named twice"), so that it is told before any setup runs or any pty is made.
std::optional<std::string> bridge_usage_error(const BridgeOptions& options);

// Bridges until Ctrl-C, SIGTERM, the end of `run_for`, or 'quit' at the prompt that stays open
// on the lab's terminal meanwhile (lines run through `session`). Returns the exit status.
int run_bridge(Lab& lab, Session& session, const BridgeOptions& options);

}  // namespace lab
