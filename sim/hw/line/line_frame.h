// What travels on one direction of a serial data wire: characters as frames of bit slots in
// virtual time. A receiver decodes them by sampling the levels at its own bit times, so a
// receiver set differently from the sender sees the errors real hardware would.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "sim/hw/virtual_time.h"

namespace sim::hw {

// Bit times are kept in picoseconds: 1.8432 MHz / 16 gives 8680.555... ns per bit, and whole
// nanoseconds would let two ends that agree on the rate drift apart over a long transfer.
// Picoseconds since power-on outgrow 64 bits after 106 days, so they are 128 bits wide: the
// line keeps working for as long as virtual time runs.
__extension__ typedef __int128 Picoseconds;
inline constexpr Picoseconds picoseconds_per_second = 1'000'000'000'000;
// Beyond any instant virtual time reaches (in 128 bits the library's limits are not defined).
inline constexpr Picoseconds far_future = static_cast<Picoseconds>(1) << 100;

// `a / b` for b > 0, in 64 bits when both fit (nearly always: a span within a frame, or an
// instant in the first 106 days), since a 128-bit division is a library call.
inline constexpr Picoseconds divide(Picoseconds a, Picoseconds b) {
    constexpr Picoseconds fits = static_cast<Picoseconds>(1) << 62;
    if (a >= 0 && a < fits && b < fits) return static_cast<std::int64_t>(a) / static_cast<std::int64_t>(b);
    return a / b;
}

inline constexpr Picoseconds to_picoseconds(TimePoint t) {
    return static_cast<Picoseconds>(t.time_since_epoch().count()) * 1000;
}
// The first nanosecond at or after `ps`, held at the end of virtual time.
inline constexpr TimePoint ceil_to_time(Picoseconds ps) {
    const Picoseconds ns = ps >= 0 ? divide(ps + 999, 1000) : -divide(-ps, 1000);
    if (ns >= end_of_time.time_since_epoch().count()) return end_of_time;
    return TimePoint{Duration{static_cast<Duration::rep>(ns)}};
}

// The first nanosecond at or after `ps` and not before `now`. The instant is near `now`, so the
// difference is worked in 64 bits; only one far away takes the 128-bit path.
inline constexpr TimePoint time_not_before(TimePoint now, Picoseconds ps) {
    const Picoseconds ahead = ps - to_picoseconds(now);
    if (ahead <= 0) return now;
    if (ahead < (static_cast<Picoseconds>(1) << 62))
        return later_by(now, Duration{(static_cast<std::int64_t>(ahead) + 999) / 1000});
    return ceil_to_time(ps);
}

enum class Parity : std::uint8_t { none, odd, even, mark, space };

// The framing fields of a UART's line control register.
namespace lcr_framing {
inline constexpr std::uint8_t word_length = 0x03;    // data bits less five
inline constexpr std::uint8_t extra_stop = 0x04;     // two stop bits (one and a half for 5-bit words)
inline constexpr std::uint8_t parity_enable = 0x08;  // a parity bit follows the data
inline constexpr std::uint8_t even_parity = 0x10;
inline constexpr std::uint8_t stick_parity = 0x20;  // the parity bit is fixed: mark when odd, space when even
}  // namespace lcr_framing

// Character framing as the UART's line control register encodes it.
struct LineFormat {
    std::uint8_t data_bits = 8;  // 5 to 8
    Parity parity = Parity::none;
    std::uint8_t stop_half_bits = 2;  // 2: one stop bit; 3: one and a half; 4: two

    static constexpr LineFormat from_lcr(std::uint8_t lcr) {
        using namespace lcr_framing;
        LineFormat format;
        format.data_bits = static_cast<std::uint8_t>(5 + (lcr & word_length));
        format.stop_half_bits = (lcr & extra_stop) ? (format.data_bits == 5 ? 3 : 4) : 2;
        if (lcr & parity_enable) {
            const bool even = lcr & even_parity;
            if (lcr & stick_parity)
                format.parity = even ? Parity::space : Parity::mark;
            else
                format.parity = even ? Parity::even : Parity::odd;
        }
        return format;
    }

    constexpr unsigned parity_bits() const { return parity == Parity::none ? 0u : 1u; }
    // Start, data, parity and the first stop bit: the slots a receiver samples.
    constexpr unsigned sampled_slots() const { return 1u + data_bits + parity_bits() + 1u; }
    constexpr unsigned frame_half_bits() const {
        return 2u * (1u + data_bits + parity_bits()) + stop_half_bits;
    }
    constexpr Picoseconds frame_time(Picoseconds bit) const { return bit * frame_half_bits() / 2; }

    friend constexpr bool operator==(const LineFormat&, const LineFormat&) = default;
};

inline constexpr LineFormat format_8n1{};

// The parity bit that goes with `data` under `parity` (none: 0, unused).
constexpr unsigned parity_bit(std::uint8_t data, unsigned data_bits, Parity parity) {
    const auto ones =
        static_cast<unsigned>(std::popcount(static_cast<unsigned>(data) & ((1u << data_bits) - 1u)));
    switch (parity) {
    case Parity::odd:
        return (ones & 1u) ? 0u : 1u;
    case Parity::even:
        return ones & 1u;
    case Parity::mark:
        return 1u;
    case Parity::space:
    case Parity::none:
        return 0u;
    }
    return 0u;
}

// One stretch of the wire, from the falling edge of a start bit (or the start of a break) on.
// Slot i lies at [start + i*bit, start + (i+1)*bit) and has level bit i of `levels` (slot 0 is
// the start bit). After the slots and until `length`, the line holds `tail_level`; after that it
// idles at mark until the next stretch. A newer stretch overrides an older one from its start.
struct LineFrame {
    Picoseconds start = 0;
    Picoseconds bit = 0;
    Picoseconds length = 0;
    std::uint16_t levels = 0;
    std::uint8_t slots = 0;
    bool tail_level = true;

    constexpr Picoseconds end() const { return start + length; }
};

// Stretches of characters in a row, as a transmit FIFO draining at a steady rate sends them:
// alike but for their levels, each `step` after the one before. Frame i is `first` moved on by
// i steps with levels[i]; `first.levels` is not used.
struct FrameRun {
    LineFrame first;
    Picoseconds step = 0;
    std::span<const std::uint16_t> levels;

    constexpr std::size_t size() const { return levels.size(); }
    constexpr LineFrame frame(std::size_t i) const {
        LineFrame f = first;
        f.start += static_cast<Picoseconds>(i) * step;
        f.levels = levels[i];
        return f;
    }
};

enum class FrameFault : std::uint8_t { none, parity, framing };

// A character framed for the wire. A parity fault sends the wrong parity bit; a framing fault
// sends a space where the stop bit belongs, followed by one bit of mark so the next start bit
// is still seen.
constexpr LineFrame make_frame(std::uint8_t data, LineFormat format, Picoseconds bit, Picoseconds start,
                               FrameFault fault = FrameFault::none) {
    // Start bit 0 in slot 0, the data bits least significant first from slot 1.
    unsigned levels = (static_cast<unsigned>(data) & ((1u << format.data_bits) - 1u)) << 1;
    unsigned slot = 1u + format.data_bits;
    if (format.parity != Parity::none) {
        unsigned p = parity_bit(data, format.data_bits, format.parity);
        if (fault == FrameFault::parity) p ^= 1u;
        levels |= p << slot;
        ++slot;
    }
    const bool bad_stop = fault == FrameFault::framing;
    if (!bad_stop) levels |= 1u << slot;
    ++slot;
    LineFrame frame;
    frame.start = start;
    frame.bit = bit;
    frame.length = format.frame_time(bit) + (bad_stop ? bit : 0);
    frame.levels = static_cast<std::uint16_t>(levels);
    frame.slots = static_cast<std::uint8_t>(slot);
    frame.tail_level = true;
    return frame;
}

inline constexpr Picoseconds open_ended = far_future;

// The line held at space for `length` (a break); `open_ended` until a later stretch ends it.
constexpr LineFrame make_break(Picoseconds start, Picoseconds length = open_ended) {
    LineFrame frame;
    frame.start = start;
    frame.bit = 1;
    frame.length = length;
    frame.slots = 0;
    frame.tail_level = false;
    return frame;
}

// The line back at mark from `start` on (ends an open-ended break).
constexpr LineFrame make_mark(Picoseconds start) {
    LineFrame frame;
    frame.start = start;
    frame.bit = 1;
    frame.length = 0;
    frame.slots = 0;
    frame.tail_level = true;
    return frame;
}

}  // namespace sim::hw
