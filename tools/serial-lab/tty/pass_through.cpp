/*
 * Builds the raw port settings handed to outside programs and a one-line summary of a port's rate
 * and framing, both from a kernel termios record.
 */
#include "tools/serial-lab/tty/pass_through.h"

#include <fmt/format.h>

#include "sim/kernel/serial_core/baud.h"

namespace lab {

// Changes only the input, output and local flags and min/time of the copy; c_cflag, which carries
// rate, framing and crtscts, passes through as given.
ktermios passing_bytes(ktermios settings) {
    settings.c_iflag &= ~(ICRNL | IXON | IXOFF | ISTRIP | INLCR | IGNCR | IUCLC | PARMRK);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    // VMIN 1 with VTIME 0: a read waits for at least one byte, then returns with whatever has
    // arrived.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return settings;
}

std::string describe_line(const ktermios& settings) {
    const tcflag_t cflag = settings.c_cflag;
    // N without PARENB; with CMSPAR the parity bit is fixed, M with PARODD and S without;
    // otherwise O or E. For example CMSPAR, PARODD, CS8 and CSTOPB give 8M2, and a rate rate_of
    // cannot name shows as 0 bit/s.
    const char parity = (cflag & PARENB) == 0   ? 'N'
                        : (cflag & CMSPAR) != 0 ? ((cflag & PARODD) != 0 ? 'M' : 'S')
                                                : ((cflag & PARODD) != 0 ? 'O' : 'E');
    // Software flow control is named only when on: most lines run without it.
    return fmt::format("{} bit/s {}{}{} {}crtscts {}clocal{}{}",
                       sim::kernel::baud::rate_of(cflag).value_or(0), 5 + ((cflag & CSIZE) >> 4), parity,
                       (cflag & CSTOPB) != 0 ? 2 : 1, (cflag & CRTSCTS) != 0 ? "" : "-",
                       (cflag & CLOCAL) != 0 ? "" : "-", (settings.c_iflag & IXON) != 0 ? " ixon" : "",
                       (settings.c_iflag & IXOFF) != 0 ? " ixoff" : "");
}

}  // namespace lab
