// A rate set by number reaches the host through the second termios record, which the C library
// does not offer; its layout and request number are the host kernel's interface, written out here.
#include "tools/serial-lab/bridge/unlisted_rate.h"

#include <sys/ioctl.h>

#include <cstdint>

namespace lab::bridge {

namespace {

// The record as the host kernel reads and writes it for TCGETS2: four flag words, the line
// discipline, nineteen control characters, then the input and output rates in bit/s.
struct HostTermios2 {
    std::uint32_t c_iflag;
    std::uint32_t c_oflag;
    std::uint32_t c_cflag;
    std::uint32_t c_lflag;
    std::uint8_t c_line;
    std::uint8_t c_cc[19];
    std::uint32_t c_ispeed;
    std::uint32_t c_ospeed;
};
static_assert(sizeof(HostTermios2) == 44);

constexpr unsigned long host_tcgets2 = _IOR('T', 0x2A, HostTermios2);
// The rate field of c_cflag, and its value for "the rate is in c_ispeed/c_ospeed".
constexpr std::uint32_t host_cbaud = 0010017;
constexpr std::uint32_t host_bother = 0010000;

}  // namespace

std::optional<unsigned> unlisted_rate(int descriptor) {
    HostTermios2 settings{};
    if (ioctl(descriptor, host_tcgets2, &settings) != 0) return std::nullopt;
    if ((settings.c_cflag & host_cbaud) != host_bother) return std::nullopt;
    return settings.c_ospeed;
}

}  // namespace lab::bridge
