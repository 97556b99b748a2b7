/*
 * Implements lookups in the speed table and the arithmetic built on them. rate_of and code_of scan
 * the table linearly in opposite directions. choose_rate uses them to pick a rate within [min,
 * max] and rewrites the CBAUD bits of the new settings when it falls back. divisor_for and
 * fifo_timeout_ticks turn the chosen rate into register and timing values.
 */
#include "sim/kernel/serial_core/baud.h"

#include <algorithm>

namespace sim::kernel::baud {

std::optional<unsigned int> rate_of(tcflag_t cflag) {
    // Only the speed bits take part in the match; framing and flag bits are masked off.
    const tcflag_t code = cflag & CBAUD;
    for (const SpeedCode& entry : speed_table)
        if (entry.code == code) return entry.rate;
    return std::nullopt;
}

std::optional<tcflag_t> code_of(unsigned int rate) {
    for (const SpeedCode& entry : speed_table)
        if (entry.rate == rate) return entry.code;
    return std::nullopt;
}

namespace {

void write_speed_code(ktermios& termios, unsigned int rate) {
    // A rate with no speed code, such as a bound reached by pinning, leaves the speed bits as they
    // were.
    if (const auto code = code_of(rate)) termios.c_cflag = (termios.c_cflag & ~CBAUD) | *code;
}

bool within(unsigned int rate, unsigned int min, unsigned int max) {
    return rate != 0 && rate >= min && rate <= max;
}

unsigned int pinned(unsigned int rate, unsigned int min, unsigned int max) {
    // With an empty range, max is returned rather than passing clamp bounds in the wrong order.
    if (max < min) return max;
    return std::clamp(rate, min, max);
}

}  // namespace

unsigned int choose_rate(ktermios& new_termios, const ktermios* old_termios, unsigned int min,
                         unsigned int max, unsigned int rate_for_38400) {
    // Maps 38400 to the rate that setserial's flags put in its place, for the new settings and the
    // old ones alike.
    const auto meant = [rate_for_38400](tcflag_t cflag) -> std::optional<unsigned int> {
        const auto rate = rate_of(cflag);
        return rate == 38400u ? std::optional<unsigned int>(rate_for_38400) : rate;
    };
    const auto asked = meant(new_termios.c_cflag);
    // An optional compares equal to 0 only when it holds 0, so an unknown code (nullopt) does not
    // take this path.
    if (asked == 0u) {
        // B0: the line is being hung up; keep it at the fallback rate and leave the settings be.
        return within(fallback_rate, min, max) ? fallback_rate : pinned(fallback_rate, min, max);
    }
    if (asked && within(*asked, min, max)) return *asked;

    if (old_termios != nullptr) {
        const auto previous = meant(old_termios->c_cflag);
        if (previous && within(*previous, min, max)) {
            // Copies the old speed code so the settings read back the rate actually in use.
            new_termios.c_cflag = (new_termios.c_cflag & ~CBAUD) | (old_termios->c_cflag & CBAUD);
            return *previous;
        }
    }
    const unsigned int rate =
        within(fallback_rate, min, max) ? fallback_rate : pinned(fallback_rate, min, max);
    write_speed_code(new_termios, rate);
    return rate;
}

unsigned int divisor_for(std::uint32_t uart_clock_hz, unsigned int rate) {
    if (rate == 0) return 0;
    const std::uint64_t step = 16ull * rate;
    // Adding half a step rounds to nearest: a 1843200 Hz clock at 9600 gives step 153600 and
    // (1843200 + 76800) / 153600 = 12.
    return static_cast<unsigned int>((uart_clock_hz + step / 2) / step);
}

unsigned int bits_per_character(tcflag_t cflag) {
    unsigned int bits = 0;
    switch (cflag & CSIZE) {
    case CS5:
        // The counts include the start bit and one stop bit: CS5 gives 1 + 5 + 1 = 7.
        bits = 7;
        break;
    case CS6:
        bits = 8;
        break;
    case CS7:
        bits = 9;
        break;
    default:
        bits = 10;
        break;
    }
    if (cflag & CSTOPB) ++bits;
    if (cflag & PARENB) ++bits;
    return bits;
}

std::optional<std::uint32_t> fifo_timeout_ticks(tcflag_t cflag, std::uint32_t fifo_depth, unsigned int rate,
                                                unsigned int hz) {
    if (rate == 0) return std::nullopt;
    const std::uint64_t bits = std::uint64_t{bits_per_character(cflag)} * fifo_depth;
    // For 8N1 (10 bits), a 16-deep FIFO, 9600 bit/s and HZ 100: 100 * 160 / 9600 = 1 after
    // truncation, plus 2, gives 3 ticks.
    const std::uint64_t ticks = std::uint64_t{hz} * bits / rate + hz / 50;
    // Saturates instead of wrapping when the 64-bit result exceeds 32 bits.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, UINT32_MAX));
}

}  // namespace sim::kernel::baud
