// Settings for a port that programs outside the lab drive (through a pty or over the network):
// they want the bytes as they are, and a short report of what the port runs at.
#pragma once

#include <string>

#include "drivers/serial/kernel/termios.h"

namespace lab {

// Raw input and output, no echo, no signals, reads return at once: the outside program does
// whatever processing it wants itself, so the port's line discipline does none.
ktermios passing_bytes(ktermios settings);

// "9600 bit/s 7E1 -crtscts clocal", and " ixon ixoff" when software flow control is on
std::string describe_line(const ktermios& settings);

}  // namespace lab
