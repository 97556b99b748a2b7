// What the chip drives: INTR, OUT1 and OUT2 to the board, RTS and DTR to the line. Each pin
// changes only when its level does, and whoever listens hears of it once per change.
#pragma once

#include <cstdint>

#include "sim/hw/line/serial_device.h"
#include "sim/hw/uart/uart_registers.h"

namespace sim::hw {

class OutputPins {
public:
    bool intr() const { return intr_; }
    bool out1() const { return out1_; }
    bool out2() const { return out2_; }
    bool rts() const { return rts_; }
    bool dtr() const { return dtr_; }
    void set_listener(UartOutputListener* listener) { listener_ = listener; }

    // INTR alone: the data path changes nothing else.
    void drive_interrupt(bool intr) {
        if (intr == intr_) return;
        intr_ = intr;
        if (listener_) listener_->uart_outputs_changed();
    }
    // Every pin. In loopback MCR's outputs are wired back inside and the pins stay inactive;
    // automatic flow control may hold RTS off.
    void drive(bool intr, std::uint8_t mcr, bool looping, bool rts_held, LineSink* line) {
        const bool rts = !looping && (mcr & mcr_bits::rts) && !rts_held;
        const bool dtr = !looping && (mcr & mcr_bits::dtr);
        if (rts != rts_) {
            rts_ = rts;
            if (line) line->line_rts(rts);
        }
        if (dtr != dtr_) {
            dtr_ = dtr;
            if (line) line->line_dtr(dtr);
        }
        const bool out1 = !looping && (mcr & mcr_bits::out1);
        const bool out2 = !looping && (mcr & mcr_bits::out2);
        if (intr != intr_ || out1 != out1_ || out2 != out2_) {
            intr_ = intr;
            out1_ = out1;
            out2_ = out2;
            if (listener_) listener_->uart_outputs_changed();
        }
    }

private:
    UartOutputListener* listener_ = nullptr;
    bool intr_ = false, out1_ = false, out2_ = false, rts_ = false, dtr_ = false;
};

}  // namespace sim::hw
