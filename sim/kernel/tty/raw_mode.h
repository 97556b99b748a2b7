// Raw settings as a program that moves bytes asks for them (the C library's cfmakeraw): no
// input mapping, no flow-control characters, no signals, no line editing, no echo, no output
// processing, 8 data bits without parity; a read returns as soon as one byte is there.
#pragma once

#include "drivers/serial/kernel/termios.h"

namespace sim::kernel {

inline void make_raw(ktermios& settings) {
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB)) | CS8;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

}  // namespace sim::kernel
