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

std::uint8_t UartChip::read(unsigned reg) {
    reg %= uart_reg::count;
    if (events_.now() >= next_due_) [[unlikely]]
        return read_after_catching_up(reg);
    return register_file_.read(*this, reg);
}

std::uint8_t UartChip::read_after_catching_up(unsigned reg) {
    bring_up_to_date_slow();
    return register_file_.read(*this, reg);
}

void UartChip::write(unsigned reg, std::uint8_t value) {
    reg %= uart_reg::count;
    if (events_.now() >= next_due_) [[unlikely]]
        return write_after_catching_up(reg, value);
    register_file_.write(*this, reg, value);
}

void UartChip::write_after_catching_up(unsigned reg, std::uint8_t value) {
    bring_up_to_date_slow();
    register_file_.write(*this, reg, value);
}

}  // namespace sim::hw
