/*
 * Multiplexes four chips onto a 32-port claim: each 8-port slice goes to one chip, except offset
 * 0x1f, which is the board's own register. requesting_ caches one request bit per port, refreshed
 * by that port's listener when its chip's outputs change. drive_line combines those bits with the
 * enable bit in control_. After the socket and bank listeners are attached, the board asks the bus
 * to reroute so the port routes take them into account.
 */
#include "sim/hw/board/four_port_board.h"

#include "sim/hw/board/chip_route.h"
#include "sim/hw/logging.h"

namespace sim::hw {

namespace {

constexpr std::uint32_t board_register_offset = 0x1f;

std::array<UartRegisters*, 4> checked(std::array<UartRegisters*, 4> chips) {
    for (UartRegisters* c : chips) {
        if (!c) fatal("a four-port board needs four chips (use AbsentUart for an empty socket)");
    }
    return chips;
}

std::uint16_t aligned(std::uint16_t base) {
    if (base & 0x1f) fatal("four-port board base {:#x} is not a multiple of 0x20", base);
    return base;
}

}  // namespace

FourPortBoard::FourPortBoard(Bus& bus, InterruptController& controller, std::array<UartRegisters*, 4> chips,
                             std::uint16_t base, InterruptWiring wiring, std::string name)
    : chips_(checked(chips)),
      pins_{ChipPins(*chips_[0]), ChipPins(*chips_[1]), ChipPins(*chips_[2]), ChipPins(*chips_[3])},
      irq_(controller, wiring),
      claim_(bus, aligned(base), 0x20u, *this, std::move(name)) {
    for (unsigned port = 0; port < 4; ++port) {
        listeners_[port].board = this;
        listeners_[port].port = port;
        chips_[port]->set_output_listener(&listeners_[port]);
        if (port_requests(port)) requesting_ = static_cast<std::uint8_t>(requesting_ | (1u << port));
    }
    // This call makes the line start out matching the requests just gathered, before any change is
    // heard.
    drive_line();
    bool rerouted = false;
    for (UartRegisters* c : chips_) {
        rerouted = watch_socket(*c, this) || rerouted;
        rerouted = watch_banks(*c, this) || rerouted;
    }
    // The claim was routed while it was being built, before any watcher was set; routing again
    // lets route_to_chip use the watched paths.
    if (rerouted) claim_.reroute();
}

FourPortBoard::~FourPortBoard() {
    for (UartRegisters* c : chips_) {
        watch_banks(*c, nullptr);
        watch_socket(*c, nullptr);
        c->set_output_listener(nullptr);
    }
}

std::uint8_t FourPortBoard::board_register() const {
    // Bits 0 to 3 are read fresh from the pins rather than from requesting_, and only the enable
    // bit of control_ shows. For example, an enabled board with port 2 requesting reads 0x84.
    std::uint8_t value = control_ & enable_bit;
    for (unsigned port = 0; port < 4; ++port) {
        if (port_requests(port)) value = static_cast<std::uint8_t>(value | (1u << port));
    }
    return value;
}

std::uint8_t FourPortBoard::io_read(std::uint32_t offset) {
    if (offset == board_register_offset) return board_register();
    // Offset 0x13 reaches chip 2 (0x13 / 8), register 3 (0x13 % 8).
    return chips_[offset / 8]->read(offset % 8);
}

void FourPortBoard::io_write(std::uint32_t offset, std::uint8_t value) {
    if (offset == board_register_offset) {
        control_ = value;
        drive_line();
        return;
    }
    chips_[offset / 8]->write(offset % 8, value);
}

std::string_view FourPortBoard::register_name(std::uint32_t offset, bool is_write) const {
    if (offset == board_register_offset) return "FOURPORT_IRQ";
    return chips_[offset / 8]->register_name(offset % 8, is_write);
}

IoRoute FourPortBoard::io_route(std::uint32_t offset) {
    if (offset == board_register_offset) return IoDevice::io_route(offset);
    // The window is the chip's first offset, so the bus hands the chip offset minus window: offset
    // 0x13 has window 0x10, and the chip sees register 3.
    return route_to_chip(*chips_[offset / 8], offset % 8, offset / 8 * 8);
}

void FourPortBoard::socket_route_changed() {
    for (unsigned port = 0; port < 4; ++port) pins_[port] = ChipPins(*chips_[port]);
    claim_.reroute();
}

}  // namespace sim::hw
