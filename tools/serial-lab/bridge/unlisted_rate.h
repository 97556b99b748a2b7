// The rate a program set on a pty by number (pyserial's custom rates), where the host's rate
// codes name none. It is read through the host's own termios2 record, whose header cannot sit
// beside the host's terminal interface in one source.
#pragma once

#include <optional>

namespace lab::bridge {

// The bits per second a program asked for on the terminal `descriptor` when it set a rate by
// number rather than by code; nullopt when it set a code (or the host cannot say).
std::optional<unsigned> unlisted_rate(int descriptor);

}  // namespace lab::bridge
