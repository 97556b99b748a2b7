// How a board hands the bus the chip behind a window of its ports, so that an untraced access
// reaches the chip (or the socket it sits in) in one call instead of passing through the board.
#pragma once

#include <cstdint>

#include "sim/hw/bus.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/uart/uart_registers.h"
#include "sim/hw/uart/uart_socket.h"

namespace sim::hw {

// The route to `chip` for ports whose first lies `window` ports into the board's claim. A chip
// model is called directly, and so is one in a socket that lets accesses pass; otherwise the
// socket, or any other register file through its virtual calls.
IoRoute route_to_chip(UartRegisters& chip, std::uint32_t window = 0);

// Where a board reads a chip's INTR, OUT1 and OUT2 pins: past a socket while it holds its chip
// plugged (the pins are the chip's then), and a chip model's without a virtual call. A board that
// watches the socket takes the pins again when told its route changed.
class ChipPins {
public:
    explicit ChipPins(UartRegisters& chip);
    bool interrupt_output() const { return model_ ? model_->interrupt_output() : other_->interrupt_output(); }
    bool out1() const { return model_ ? model_->out1() : other_->out1(); }
    bool out2() const { return model_ ? model_->out2() : other_->out2(); }

private:
    const UartChip* model_ = nullptr;
    const UartRegisters* other_ = nullptr;
};

// When `chip` is a socket: `listener` (null: none) hears when its route changes, and is what lets
// route_to_chip go past the socket. False when the chip sits in no socket.
bool watch_socket(UartRegisters& chip, SocketRouteListener* listener);

}  // namespace sim::hw
