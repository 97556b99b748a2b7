// setserial's speed flags, kept in the port's flags (`port_flags`), as serial cores of this
// generation honour them: a program that asks for 38400 bit/s gets 57600 under spd_hi, 115200
// under spd_vhi, 230400 under spd_shi, 460800 under spd_warp, and under spd_cust the port's
// custom divisor (clock / 16 / custom_divisor) instead; every other rate is left alone. They
// are a relic from before programs could ask for these rates themselves: setting one logs,
// once, that it is deprecated.
#pragma once

#include <cstdint>

namespace sim::kernel::speed_flags {

inline constexpr std::uint32_t mask = 0x1030;
inline constexpr std::uint32_t hi = 0x0010;
inline constexpr std::uint32_t vhi = 0x0020;
inline constexpr std::uint32_t cust = 0x0030;
inline constexpr std::uint32_t shi = 0x1000;
inline constexpr std::uint32_t warp = 0x1010;

// What a request for 38400 bit/s means under `port_flags` (38400 itself without a flag, and
// under spd_cust, whose divisor is the custom one).
constexpr unsigned int rate_for_38400(std::uint32_t port_flags) {
    switch (port_flags & mask) {
    case hi:
        return 57600;
    case vhi:
        return 115200;
    case shi:
        return 230400;
    case warp:
        return 460800;
    default:
        return 38400;
    }
}

// Under spd_cust the port's custom divisor stands in for 38400 bit/s (unless it is 0, which
// would stop the clock: the rate's own divisor is kept then).
constexpr bool asks_custom_divisor(std::uint32_t port_flags, unsigned int rate) {
    return rate == 38400 && (port_flags & mask) == cust;
}

}  // namespace sim::kernel::speed_flags
