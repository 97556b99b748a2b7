// How long a character takes at the rate and framing in force: the bit time the clock path
// makes of the input clock, the character time (a frame rounded up to the nanosecond), the
// receive FIFO's character time-out, and the frame the transmitter fills in for each character.
#pragma once

#include <cstdint>

#include "sim/hw/line/line_frame.h"
#include "sim/hw/uart/control_registers.h"
#include "sim/hw/virtual_time.h"

namespace sim::hw {

struct CharacterTiming {
    // No character in or out for four character times while the receive FIFO holds data
    // (16550 datasheet).
    static constexpr int timeout_characters = 4;

    Picoseconds bit = 0;
    Duration character{};
    LineFormat format{};
    // A character's frame less its data and start.
    LineFrame frame_template{};

    Duration timeout() const { return timeout_characters * character; }
    // Samples per bit x divisor / input clock, after the prescalers the part has.
    static Picoseconds bit_time(std::uint32_t clock_hz, const ClockPath& path);
    // The character time and frame at `framing`, at the bit time in force.
    void set_framing(LineFormat framing);
};

}  // namespace sim::hw
