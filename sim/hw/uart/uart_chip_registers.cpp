// The chip's face to the bus: each access reaches the row the bank in force selects, after
// whatever has come due by now.
#include "sim/hw/uart/uart_chip.h"

namespace sim::hw {

std::string_view UartChip::register_name(unsigned reg, bool is_write) const {
    return register_file_.name(reg, is_write);
}

std::uint8_t UartChip::peek(unsigned reg) {
    catch_up();
    transmitter_.catch_up();
    return register_file_.peek(*this, reg);
}

// The row accesses take what has come due themselves, so that a bus that calls them directly
// (direct_read, direct_write) sees the same chip as one that comes through here.
std::uint8_t UartChip::read(unsigned reg) { return register_file_.read(*this, reg % uart_reg::count); }

void UartChip::write(unsigned reg, std::uint8_t value) {
    register_file_.write(*this, reg % uart_reg::count, value);
}

}  // namespace sim::hw
