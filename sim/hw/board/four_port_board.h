// A four-port board: four UARTs at base, base + 8, base + 0x10 and base + 0x18 sharing one
// interrupt line, and the board's interrupt register at (base AND 0xfe0) OR 0x1f in place of
// the fourth UART's scratch register. A port's interrupt reaches the line while its OUT1 is
// off; writing 0x80 to the board register enables the board's output. Reading it shows which
// ports request service (bit n for port n) and the enable bit.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/hw/board/board_interrupt.h"
#include "sim/hw/board/chip_route.h"
#include "sim/hw/board/io_claim.h"
#include "sim/hw/uart/uart_registers.h"
#include "sim/hw/uart/uart_socket.h"

namespace sim::hw {

class FourPortBoard final : public IoDevice, private SocketRouteListener, private BankListener {
public:
    static constexpr std::uint8_t enable_bit = 0x80;

    // `base` must be a multiple of 0x20.
    FourPortBoard(Bus& bus, InterruptController& controller, std::array<UartRegisters*, 4> chips,
                  std::uint16_t base, InterruptWiring wiring, std::string name = "fourport");
    ~FourPortBoard() override;

    std::uint8_t io_read(std::uint32_t offset) override;
    void io_write(std::uint32_t offset, std::uint8_t value) override;
    std::string_view register_name(std::uint32_t offset, bool is_write) const override;
    // Each chip's eight ports go straight to the chip; only the board register stays the board's.
    IoRoute io_route(std::uint32_t offset) override;

    std::uint8_t board_register() const;
    bool interrupt_asserted() const { return irq_.asserted(); }

private:
    // Hears one chip, so that a change on one port looks at that port alone.
    struct PortListener final : UartOutputListener {
        FourPortBoard* board = nullptr;
        unsigned port = 0;
        void uart_outputs_changed() override { board->port_outputs_changed(port); }
    };

    void socket_route_changed() override;
    void bank_changed() override { claim_.reroute(); }
    void port_outputs_changed(unsigned port) {
        const auto bit = static_cast<std::uint8_t>(1u << port);
        requesting_ = static_cast<std::uint8_t>(port_requests(port) ? requesting_ | bit : requesting_ & ~bit);
        drive_line();
    }
    void drive_line() { irq_.set((control_ & enable_bit) && requesting_ != 0); }
    // OUT1 set turns the port's interrupt off on this board.
    bool port_requests(unsigned port) const {
        const ChipPins::Levels pins = pins_[port].levels();
        return pins.interrupt_output() && !pins.out1();
    }

    std::array<UartRegisters*, 4> chips_;
    std::array<ChipPins, 4> pins_;
    std::array<PortListener, 4> listeners_;
    std::uint8_t control_ = 0;
    std::uint8_t requesting_ = 0;  // bit n: port n requests service, as last heard from it
    BoardInterrupt irq_;
    IoClaim claim_;
};

}  // namespace sim::hw
