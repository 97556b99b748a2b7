// Faults of damaged or odd parts, for the driver's edge cases, and whether a chip may take the
// paths that exist only for speed: the two board-level settings a chip is made with besides its
// features.
#pragma once

#include <cstdint>
#include <optional>

namespace sim::hw {

// All off on a sound chip.
struct UartFaults {
    bool ier_reads_zero = false;            // IER does not read back
    bool loopback_broken = false;           // MCR loopback connects neither data nor modem lines
    bool dr_stuck = false;                  // LSR DR never clears
    std::optional<std::uint8_t> stuck_iir;  // IIR always reads this and INTR stays asserted
    bool interrupt_output_dead = false;     // INTR never asserts
    bool thre_not_reasserted = false;       // re-enabling THRI does not raise THRE again
    bool thre_silent_on_enable = false;     // enabling THRI with THR empty raises nothing
};

// Whether a chip may take the paths that exist only for speed (see `UartChip::accelerating`).
// Both ways give the same registers, outputs and line at the same instants; off is the model
// alone. The default is on, or off when SERIAL_ACCELERATE=off is in the environment, so that
// a whole run can be made without them.
enum class Acceleration : std::uint8_t { off, on };
Acceleration default_acceleration();

}  // namespace sim::hw
