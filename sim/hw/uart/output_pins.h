// What the chip drives: INTR, OUT1 and OUT2 to the board, RTS and DTR to the line. Each pin
// changes only when its level does, and whoever listens hears of it once per change.
#pragma once

#include <cstdint>

#include "sim/hw/interrupt_controller.h"
#include "sim/hw/line/serial_device.h"
#include "sim/hw/uart/uart_registers.h"

namespace sim::hw {

// What a board puts between a chip's INTR and its interrupt line: nothing, or a buffer enabled
// by OUT1 or by OUT2.
enum class InterruptGate : std::uint8_t { none, out1, out2 };

class OutputPins {
public:
    bool intr() const { return intr_; }
    bool out1() const { return out1_; }
    bool out2() const { return out2_; }
    bool rts() const { return rts_; }
    bool dtr() const { return dtr_; }
    void set_listener(UartOutputListener* listener) { listener_ = listener; }
    // A board whose line follows INTR through nothing but a gate hands over its interrupt pin
    // (null: none), so that INTR reaches the line without a call to the board; the pin takes
    // its level at once.
    void set_interrupt_pin(InterruptPin* pin, InterruptGate gate) {
        interrupt_pin_ = pin;
        gate_ = gate;
        if (pin != nullptr) pin->set(intr_ && gate_open());
    }

    // INTR alone: the data path changes nothing else.
    void drive_interrupt(bool intr) {
        if (intr == intr_) return;
        intr_ = intr;
        changed();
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
            changed();
        }
    }

private:
    bool gate_open() const {
        switch (gate_) {
        case InterruptGate::none:
            return true;
        case InterruptGate::out1:
            return out1_;
        case InterruptGate::out2:
            return out2_;
        }
        return true;
    }
    void changed() {
        if (interrupt_pin_ != nullptr) interrupt_pin_->set(intr_ && gate_open());
        if (listener_ != nullptr) listener_->uart_outputs_changed();
    }

    UartOutputListener* listener_ = nullptr;
    InterruptPin* interrupt_pin_ = nullptr;
    InterruptGate gate_ = InterruptGate::none;
    bool intr_ = false, out1_ = false, out2_ = false, rts_ = false, dtr_ = false;
};

}  // namespace sim::hw
