#include "sim/hw/board/chip_route.h"

#include "sim/hw/uart/uart_chip.h"

namespace sim::hw {

IoRoute route_to_chip(UartRegisters& chip, std::uint32_t window) {
    IoRoute route;
    if (auto* model = dynamic_cast<UartChip*>(&chip)) {
        route = IoRoute::to_registers(*model);
    } else if (auto* socket = dynamic_cast<UartSocket*>(&chip)) {
        if (socket->passes_through()) return route_to_chip(socket->chip(), window);
        route = IoRoute::to_registers(*socket);
    } else {
        route = IoRoute::to_registers(chip);
    }
    route.window = window;
    return route;
}

UartRegisters& output_pins(UartRegisters& chip) {
    auto* socket = dynamic_cast<UartSocket*>(&chip);
    if (socket != nullptr && socket->plugged()) return output_pins(socket->chip());
    return chip;
}

bool watch_socket(UartRegisters& chip, SocketRouteListener* listener) {
    auto* socket = dynamic_cast<UartSocket*>(&chip);
    if (socket == nullptr) return false;
    socket->set_route_listener(listener);
    return true;
}

}  // namespace sim::hw
