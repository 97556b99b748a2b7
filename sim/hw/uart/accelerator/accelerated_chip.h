// What the accelerator may ask of the chip it speeds up, and nothing more: whether its paths may
// engage, whether a character may land unseen, landing it, and keeping the chip's one look at
// the clock (UartChip::bring_up_to_date) early enough. Defined inline after the chip
// (accelerated_chip_calls.h), so that each call is as cheap as the chip's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/hw/line/line_frame.h"
#include "sim/hw/uart/accelerator/arrivals.h"
#include "sim/hw/virtual_time.h"

namespace sim::hw {

class UartChip;

class AcceleratedChip {
public:
    explicit AcceleratedChip(UartChip& chip) : chip_(chip) {}

    // The speed-only paths may engage (UartChip::accelerating).
    bool accelerating() const;
    // A logic analyzer watches the pins: every stretch and character at its instant.
    bool watched() const;
    bool loopback() const;
    bool interrupt_output() const;

    // The one rule for a character landing unseen (UartChip::lands_quietly), and landing.
    bool lands_unwatched() const;
    bool lands_quietly(std::size_t level, std::uint8_t errors) const;
    void landed_in_place(std::size_t level, std::size_t count, TimePoint last);
    void land(const ArrivalRing::Arrival& a);
    // Something comes due at `t`: the chip looks no later than then.
    void due_no_later_than(TimePoint t);
    // What has come due by now lands; what is known lands at an event each from now on.
    void catch_up();
    void stop_deferring();

    // A stretch on RXD, as the cable delivers it.
    void receive_frame(const LineFrame& frame);
    // What the transmitter handed over ahead goes back to one event a character.
    void replan_transmitter();

private:
    UartChip& chip_;
};

}  // namespace sim::hw
