// The accelerator's calls into the chip, inline: for the accelerator's own sources, after the chip.
#pragma once

#include "sim/hw/uart/accelerator/accelerated_chip.h"
#include "sim/hw/uart/uart_chip.h"

namespace sim::hw {

inline bool AcceleratedChip::accelerating() const { return chip_.accelerating(); }
// Watched means only that a probe is attached to the chip's serial pins; any probe counts,
// whatever it records.
inline bool AcceleratedChip::watched() const { return chip_.serial_pins_.probe() != nullptr; }
inline bool AcceleratedChip::loopback() const { return chip_.loopback(); }
inline bool AcceleratedChip::interrupt_output() const { return chip_.interrupt_output(); }
inline bool AcceleratedChip::lands_unwatched() const { return chip_.lands_unwatched(); }
// Level and errors pass through unchanged, so the caller decides which level counts, such as the
// FIFO level plus waiting arrivals plus those landing ahead.
inline bool AcceleratedChip::lands_quietly(std::size_t level, std::uint8_t errors) const {
    return chip_.lands_quietly(level, errors);
}
inline void AcceleratedChip::landed_in_place(std::size_t level, std::size_t count, TimePoint last) {
    chip_.landed_in_place(level, count, last);
}
inline void AcceleratedChip::land(const ArrivalRing::Arrival& a) { chip_.land(a); }
inline void AcceleratedChip::due_no_later_than(TimePoint t) { chip_.due_no_later_than(t); }
inline void AcceleratedChip::catch_up() { chip_.catch_up(); }
inline void AcceleratedChip::stop_deferring() { chip_.stop_deferring(); }
inline void AcceleratedChip::receive_frame(const LineFrame& frame) { chip_.receive_frame(frame); }
// Goes straight to the chip's transmitter rather than through a chip method, so the chip itself
// takes no step of its own here.
inline void AcceleratedChip::replan_transmitter() { chip_.transmitter_.replan(); }

}  // namespace sim::hw
