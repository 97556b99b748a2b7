// The host's termios2 header only: it defines a termios record of its own that clashes with the
// C library's.
#include "tools/serial-lab/bridge/unlisted_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace lab::bridge {

std::optional<unsigned> unlisted_rate(int descriptor) {
    termios2 settings{};
    if (ioctl(descriptor, TCGETS2, &settings) != 0) return std::nullopt;
    if ((settings.c_cflag & CBAUD) != BOTHER) return std::nullopt;
    return settings.c_ospeed;
}

}  // namespace lab::bridge
