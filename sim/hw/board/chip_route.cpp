#include "sim/hw/board/chip_route.h"

#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/uart/uart_socket.h"

namespace sim::hw {

IoRoute route_to_chip(UartRegisters& chip, std::uint32_t window) {
    IoRoute route;
    if (auto* model = dynamic_cast<UartChip*>(&chip)) {
        route = IoRoute::to_registers(*model);
    } else if (auto* socket = dynamic_cast<UartSocket*>(&chip)) {
        route = IoRoute::to_registers(*socket);
    } else {
        route = IoRoute::to_registers(chip);
    }
    route.window = window;
    return route;
}

}  // namespace sim::hw
