// A PC serial card: one UART on eight I/O ports. The chip's INTR reaches the ISA line through a
// buffer enabled by OUT2, which is why PC software must set OUT2 to get interrupts.
#pragma once

#include <cstdint>
#include <string>

#include "sim/hw/board/board_interrupt.h"
#include "sim/hw/board/chip_route.h"
#include "sim/hw/board/io_claim.h"
#include "sim/hw/uart/output_pins.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/uart/uart_registers.h"
#include "sim/hw/uart/uart_socket.h"

namespace sim::hw {

class PcSerialCard final : public IoDevice,
                           private UartOutputListener,
                           private SocketRouteListener,
                           private BankListener {
public:
    PcSerialCard(Bus& bus, InterruptController& controller, UartRegisters& chip, std::uint16_t base,
                 InterruptWiring wiring, std::string name = "serial",
                 InterruptGate gate = InterruptGate::out2);
    ~PcSerialCard() override;

    std::uint8_t io_read(std::uint32_t offset) override;
    void io_write(std::uint32_t offset, std::uint8_t value) override;
    std::string_view register_name(std::uint32_t offset, bool is_write) const override;
    IoRoute io_route(std::uint32_t offset) override;

    bool interrupt_asserted() const { return irq_.asserted(); }

private:
    void uart_outputs_changed() override;
    void socket_route_changed() override;
    // Whose INTR the card hears now: a chip model's drives the card's pin itself, anything else
    // (a pulled chip, a fake) is listened to.
    void hear_chip();
    void bank_changed() override { claim_.reroute(); }

    UartRegisters& chip_;
    // The chip model driving the card's pin itself (the card adds only its gate), or null.
    UartChip* model_ = nullptr;
    ChipPins pins_;
    InterruptGate gate_;
    BoardInterrupt irq_;
    IoClaim claim_;
};

// Whether a chip's interrupt passes a gate; `Pins` has the chip's out1() and out2().
template <typename Pins>
bool gate_passes(const Pins& chip, InterruptGate gate) {
    switch (gate) {
    case InterruptGate::none:
        return true;
    case InterruptGate::out1:
        return chip.out1();
    case InterruptGate::out2:
        return chip.out2();
    }
    return true;
}

}  // namespace sim::hw
