// A received character with the flag the driver gave it.
#pragma once

#include "drivers/serial/kernel/tty.h"

namespace sim::kernel {

struct ReceivedChar {
    unsigned char character;
    char flag;  // TTY_NORMAL, TTY_BREAK, TTY_FRAME, TTY_PARITY, TTY_OVERRUN

    friend bool operator==(const ReceivedChar&, const ReceivedChar&) = default;
};

}  // namespace sim::kernel
