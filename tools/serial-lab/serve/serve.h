// serial-lab serve: the machine in real time, with simulated ttyS devices offered over TCP as
// RFC 2217 ports (the Telnet Com Port Control Option that network serial servers and
// pyserial's rfc2217:// URLs speak). Each client connection opens its ttyS device through the
// serial core and closes it when the client goes, so DTR and RTS and the driver's startup and
// shutdown follow as they do for a local program.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/serial-lab/status.h"

namespace lab {

class Lab;
class Session;

struct ServedPort {
    unsigned line = 0;
    std::uint16_t tcp_port = 0;  // 0: one the system chooses, shown when serving starts
};

struct ServeOptions {
    std::vector<ServedPort> ports;
    std::string address = "127.0.0.1";
    std::optional<std::chrono::milliseconds> run_for;  // wall time; until a signal when absent
};

// "ttyS0=7000" -> line 0 on TCP port 7000.
Result<ServedPort> parse_served_port(std::string_view text);

// What is wrong with the ports the command line names ("serial-lab serve: ttyS0 is named
// twice"), so that it is told before any setup runs or any port listens.
std::optional<std::string> serve_usage_error(const ServeOptions& options);

// Serves until Ctrl-C, SIGTERM, the end of `run_for`, or 'quit' at the prompt that stays open
// on the lab's terminal meanwhile (lines run through `session`). Returns the exit status.
int run_serve(Lab& lab, Session& session, const ServeOptions& options);

}  // namespace lab
