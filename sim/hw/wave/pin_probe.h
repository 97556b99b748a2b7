// What a logic analyzer clipped onto one UART sees: its serial pins and its interrupt output,
// and what its receiver made of each character. A chip without a probe pays one null test on
// each path that changes a pin; the probe is told only of changes.
#pragma once

#include <cstdint>

#include "sim/hw/line/line_frame.h"
#include "sim/hw/line/serial_receiver.h"

namespace sim::hw {

// The pins as the 16550 datasheet names them (SOUT and SIN as TX and RX; the modem lines
// without their active-low bars).
enum class UartPin : std::uint8_t { tx, rx, rts, cts, dtr, dsr, dcd, ri, intr };

class PinProbe {
public:
    // A stretch began on TX (as the chip drives it) or on RX (as the far end drives the pin).
    virtual void pin_frame(UartPin pin, const LineFrame& frame) = 0;
    // A modem line or INTR changed; `asserted` as the chip's registers show it, not the voltage.
    virtual void pin_level(UartPin pin, bool asserted) = 0;
    // The receiver sampled a character at its own rate and framing.
    virtual void character_sampled(const ReceivedCharacter& character) = 0;
    // The chip is being destroyed: nothing more comes, and the probe must forget it.
    virtual void chip_gone() = 0;

protected:
    ~PinProbe() = default;
};

// The level of the interrupt controller's lines, for the same analyzer.
class InterruptLineProbe {
public:
    virtual void interrupt_line_changed(std::uint32_t line, bool level) = 0;

protected:
    ~InterruptLineProbe() = default;
};

}  // namespace sim::hw
