// How a board hands the bus the chip behind a window of its ports, so that an untraced access
// reaches the chip (or the socket it sits in) in one call instead of passing through the board.
#pragma once

#include <cstdint>

#include "sim/hw/bus.h"
#include "sim/hw/uart/uart_registers.h"

namespace sim::hw {

// The route to `chip` for ports whose first lies `window` ports into the board's claim. A chip
// model or a socket is called directly; any other register file through its virtual calls.
IoRoute route_to_chip(UartRegisters& chip, std::uint32_t window = 0);

}  // namespace sim::hw
