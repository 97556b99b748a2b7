// The data path: transmit holding register or FIFO into the shift register and onto the wire,
// and the wire through the receiver into the receive FIFO with its errors and time-out.
#include "sim/hw/uart/uart_chip.h"

#include <algorithm>

namespace sim::hw {

void UartChip::receive_frame(const LineFrame& frame) {
    if (serial_pins_.probe()) [[unlikely]]
        return serial_pins_.received_probed(frame, loopback(), receiver_);
    // The receiver input is disconnected from the pin while in loopback.
    if (loopback()) return;
    if (!accelerating() || !receive_ahead_.receive_whole(frame)) receiver_.frame_arrived(frame);
}

// ---- receive ----

void UartChip::character_received(const ReceivedCharacter& c) {
    // The arrivals known whole are older than anything the receiver samples.
    if (arrivals().count() != 0) [[unlikely]]
        receive_ahead_.take_arrivals_until(c.at);
    serial_pins_.character_sampled(c);
    take_character(c);
}

inline void UartChip::take_character(const ReceivedCharacter& c) {
    if (regs_.receiver_disabled()) return;
    std::uint8_t errors = 0;
    if (c.parity_error) errors |= lsr_bits::pe;
    if (c.framing_error) errors |= lsr_bits::fe;
    if (c.break_condition) errors |= lsr_bits::bi;  // one 0 character for the whole break
    const std::uint8_t data = c.break_condition ? 0 : c.data;
    refresh(rx_.take(regs_, data, errors, c.at));
}

void UartChip::bring_up_to_date_slow() {
    catch_up();
    transmitter_.catch_up();
    TimePoint next = arrivals().next_due();
    if (receiver_.deferring()) next = std::min(next, receiver_.deferred_due());
    if (transmitter_.handing_over()) next = std::min(next, transmitter_.tsr_end());
    next_due_ = next;
}

// ---- characters known whole, landing ----

void UartChip::land(const ArrivalRing::Arrival& a) {
    ReceivedCharacter c;
    c.data = a.data;
    c.parity_error = a.errors != 0;
    c.at = a.at;
    serial_pins_.character_sampled(c);
    take_character(c);
}

void UartChip::switch_receiver_source() {
    catch_up();
    const bool dropping = receive_ahead_.drop_waiting() || receiver_.busy();
    receiver_.switch_source();
    // The time-out check may have been put off for characters that now never come.
    if (dropping && rx_.timeout_event_set()) rx_.rearm_timeout();
}

void UartChip::stop_deferring() {
    catch_up();
    receive_ahead_.give_each_its_event();
    receiver_.stop_deferring();
}

bool UartChip::rx_pin_level() const {
    if (loopback()) return true;
    if (const std::optional<bool> level = receive_ahead_.rx_pin_level()) return *level;
    return receiver_.line_level_now();
}

}  // namespace sim::hw
