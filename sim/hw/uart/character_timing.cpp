/*
 * Turns the clock path into a bit time and the framing into a character time and frame template.
 */
#include "sim/hw/uart/character_timing.h"

namespace sim::hw {

Picoseconds CharacterTiming::bit_time(std::uint32_t clock_hz, const ClockPath& path) {
    const unsigned __int128 clock_num =
        static_cast<unsigned __int128>(clock_hz) * path.prescale_numerator;  // effective clock
    const unsigned __int128 numerator = static_cast<unsigned __int128>(path.samples_per_bit) * path.divisor *
                                        picoseconds_per_second * path.prescale_denominator;
    // Adding half the divisor rounds the bit time to the nearest picosecond.
    return static_cast<Picoseconds>((numerator + clock_num / 2) / clock_num);
}

void CharacterTiming::set_framing(LineFormat framing) {
    character = ceil_to_time(framing.frame_time(bit)).time_since_epoch();
    format = framing;
    frame_template = make_frame(0, format, bit, 0);
    // The parity slot is cleared so each character's parity bit can be ORed in.
    if (format.parity != Parity::none) {
        frame_template.levels =
            static_cast<std::uint16_t>(frame_template.levels & ~(1u << (1u + format.data_bits)));
    }
}

}  // namespace sim::hw
