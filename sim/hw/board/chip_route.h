// How a board hands the bus the chip behind a window of its ports, so that an untraced access
// reaches the chip (or the socket it sits in) in one call instead of passing through the board.
#pragma once

#include <cstdint>

#include "sim/hw/bus.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/uart/uart_registers.h"
#include "sim/hw/uart/uart_socket.h"

namespace sim::hw {

// The route to register `reg` of `chip`, for ports whose first lies `window` ports into the
// board's claim. A chip model whose banks someone watches (watch_banks) is reached at the row
// the bank in force selects, directly; an unwatched model through its read and write, and so is
// one in a socket that lets accesses pass; otherwise the socket, or any other register file
// through its virtual calls.
IoRoute route_to_chip(UartRegisters& chip, unsigned reg, std::uint32_t window = 0);

// Where a board reads a chip's INTR, OUT1 and OUT2 pins: past a socket while it holds its chip
// plugged (the pins are the chip's then), and a chip model's without a virtual call. A board that
// watches the socket takes the pins again when told its route changed.
class ChipPins {
public:
    // The three pins read at once, for a board that hears a change and looks at them together.
    class Levels {
    public:
        Levels(bool interrupt, bool out1, bool out2) : interrupt_(interrupt), out1_(out1), out2_(out2) {}
        bool interrupt_output() const { return interrupt_; }
        bool out1() const { return out1_; }
        bool out2() const { return out2_; }

    private:
        bool interrupt_;
        bool out1_;
        bool out2_;
    };

    explicit ChipPins(UartRegisters& chip);
    // A chip model's pins are read in place; any other register file's through one call out of
    // line, so that a board's listener makes no call (and keeps no frame) for a model.
    // The chip model whose pins these are, or null (a pulled chip, a fake, an absent part).
    UartChip* model() const { return model_; }
    Levels levels() const {
        if (model_ != nullptr) [[likely]]
            return Levels(model_->interrupt_output(), model_->out1(), model_->out2());
        return other_levels();
    }

private:
    [[gnu::noinline]] Levels other_levels() const;

    UartChip* model_ = nullptr;
    const UartRegisters* other_ = nullptr;
};

// When `chip` is a socket: `listener` (null: none) hears when its route changes, and is what lets
// route_to_chip go past the socket. False when the chip sits in no socket.
bool watch_socket(UartRegisters& chip, SocketRouteListener* listener);
// When `chip` is a chip model, or one in a socket: `listener` (null: none) hears when its bank
// changes, and is what lets route_to_chip reach the rows directly. False when there is no model.
bool watch_banks(UartRegisters& chip, BankListener* listener);

}  // namespace sim::hw
