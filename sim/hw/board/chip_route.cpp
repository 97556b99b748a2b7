/*
 * Looks through sockets by dynamic cast to find a board's chip, and tells a chip model apart from
 * any other register file. route_to_chip builds one port's bus route from that, and ChipPins
 * records where the pins are read. watch_socket and watch_banks attach the listeners whose
 * presence route_to_chip checks, so a board attaches them first and then asks the bus to reroute.
 */
#include "sim/hw/board/chip_route.h"

namespace sim::hw {

IoRoute route_to_chip(UartRegisters& chip, unsigned reg, std::uint32_t window) {
    IoRoute route;
    if (auto* model = dynamic_cast<UartChip*>(&chip)) {
        // Direct rows are taken only while someone hears bank changes, since that listener has to
        // reroute the claim when the bank moves.
        if (model->bank_listener() != nullptr)
            route = IoRoute{model, model->direct_read(reg), model->direct_write(reg)};
        else
            route = IoRoute::to_registers(*model);
    } else if (auto* socket = dynamic_cast<UartSocket*>(&chip)) {
        if (socket->passes_through()) return route_to_chip(socket->chip(), reg, window);
        route = IoRoute::to_registers(*socket);
    } else {
        route = IoRoute::to_registers(chip);
    }
    route.window = window;
    return route;
}

ChipPins::ChipPins(UartRegisters& chip) {
    UartRegisters* pins = &chip;
    // Only plugged sockets are looked through; an unplugged one is itself what the pins are read
    // from.
    for (auto* socket = dynamic_cast<UartSocket*>(pins); socket != nullptr && socket->plugged();
         socket = dynamic_cast<UartSocket*>(pins)) {
        pins = &socket->chip();
    }
    model_ = dynamic_cast<UartChip*>(pins);
    other_ = pins;
}

ChipPins::Levels ChipPins::other_levels() const {
    return Levels(other_->interrupt_output(), other_->out1(), other_->out2());
}

bool watch_banks(UartRegisters& chip, BankListener* listener) {
    UartRegisters* inside = &chip;
    // Unlike ChipPins, this passes every socket, plugged or not, so a model in an unplugged socket
    // still gets the listener.
    for (auto* socket = dynamic_cast<UartSocket*>(inside); socket != nullptr;
         socket = dynamic_cast<UartSocket*>(inside)) {
        inside = &socket->chip();
    }
    auto* model = dynamic_cast<UartChip*>(inside);
    if (model == nullptr) return false;
    model->set_bank_listener(listener);
    return true;
}

bool watch_socket(UartRegisters& chip, SocketRouteListener* listener) {
    auto* socket = dynamic_cast<UartSocket*>(&chip);
    if (socket == nullptr) return false;
    socket->set_route_listener(listener);
    return true;
}

}  // namespace sim::hw
