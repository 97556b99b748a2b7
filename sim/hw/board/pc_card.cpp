/*
 * Puts one chip on eight ports and drives the card's line in one of two ways. A chip model found
 * past any plugged socket drives the card's pin itself through set_interrupt_pin with the card's
 * gate. Anything else is listened to, and its levels are gated here. hear_chip switches between
 * the two and runs again whenever the socket's route changes.
 */
#include "sim/hw/board/pc_card.h"

#include "sim/hw/board/chip_route.h"

namespace sim::hw {

PcSerialCard::PcSerialCard(Bus& bus, InterruptController& controller, UartRegisters& chip, std::uint16_t base,
                           InterruptWiring wiring, std::string name, InterruptGate gate)
    : chip_(chip),
      pins_(chip),
      gate_(gate),
      irq_(controller, wiring),
      claim_(bus, base, 8u, *this, std::move(name)) {
    hear_chip();
    const bool socketed = watch_socket(chip_, this);
    // Both watchers are attached before the single reroute, since the claim was first routed while
    // neither was set.
    if (watch_banks(chip_, this) || socketed) claim_.reroute();
}

PcSerialCard::~PcSerialCard() {
    watch_banks(chip_, nullptr);
    watch_socket(chip_, nullptr);
    if (model_ != nullptr) model_->set_interrupt_pin(nullptr, gate_);
    chip_.set_output_listener(nullptr);
}

void PcSerialCard::hear_chip() {
    UartChip* const model = pins_.model();
    // A model no longer behind the socket is detached so that it stops driving this card's pin.
    if (model_ != nullptr && model_ != model) model_->set_interrupt_pin(nullptr, gate_);
    model_ = model;
    if (model_ != nullptr) {
        chip_.set_output_listener(nullptr);
        model_->set_interrupt_pin(&irq_.pin(), gate_);
    } else {
        chip_.set_output_listener(this);
        uart_outputs_changed();
    }
}

std::uint8_t PcSerialCard::io_read(std::uint32_t offset) { return chip_.read(offset); }

void PcSerialCard::io_write(std::uint32_t offset, std::uint8_t value) { chip_.write(offset, value); }

std::string_view PcSerialCard::register_name(std::uint32_t offset, bool is_write) const {
    return chip_.register_name(offset, is_write);
}

// The card's ports are the chip's registers unchanged: untraced accesses go straight to the chip.
IoRoute PcSerialCard::io_route(std::uint32_t offset) { return route_to_chip(chip_, offset); }

void PcSerialCard::uart_outputs_changed() {
    const ChipPins::Levels pins = pins_.levels();
    irq_.set(pins.interrupt_output() && gate_passes(pins, gate_));
}

void PcSerialCard::socket_route_changed() {
    pins_ = ChipPins(chip_);
    hear_chip();
    claim_.reroute();
}

}  // namespace sim::hw
