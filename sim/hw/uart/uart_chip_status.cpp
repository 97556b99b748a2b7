// Interrupt identification, line and modem status, the output pins and the bit clock.
#include "sim/hw/uart/uart_chip.h"

#include <algorithm>

namespace sim::hw {

void UartChip::modem_inputs_changed() {
    modem_.sample(regs_.mcr, loopback(), faults_.loopback_broken);
    transmitter_.start();
}

void UartChip::set_modem_input(ModemSignal signal, bool asserted) {
    serial_pins_.modem_input_changed(signal, asserted);
    // Automatic CTS may hold the characters handed over ahead.
    if (regs_.auto_cts()) transmitter_.replan();
    modem_.set_input(signal, asserted);
    modem_inputs_changed();
    update_outputs();
}

void UartChip::refresh_interrupt() {
    if (serial_pins_.probe()) [[unlikely]]
        return update_outputs_probed();
    pins_.drive_interrupt(iir_.refresh(regs_, faults_, rx_, transmitter_, modem_));
}

void UartChip::refresh_outputs() {
    if (serial_pins_.probe()) [[unlikely]]
        return update_outputs_probed();
    drive_outputs();
}

void UartChip::update_outputs_probed() {
    const bool rts = pins_.rts(), dtr = pins_.dtr(), intr = pins_.intr();
    drive_outputs();
    if (rts != pins_.rts()) serial_pins_.probe()->pin_level(UartPin::rts, pins_.rts());
    if (dtr != pins_.dtr()) serial_pins_.probe()->pin_level(UartPin::dtr, pins_.dtr());
    if (intr != pins_.intr()) serial_pins_.probe()->pin_level(UartPin::intr, pins_.intr());
}

inline void UartChip::drive_outputs() {
    const bool intr = iir_.refresh(regs_, faults_, rx_, transmitter_, modem_);
    pins_.drive(intr, regs_.mcr, loopback(), rx_.rts_held() && regs_.auto_rts(), serial_pins_.line());
}

void UartChip::attach_line(LineSink* sink) {
    transmitter_.replan();
    serial_pins_.attach(sink, pins_, loopback(), events_.now());
}

void UartChip::update_timing() {
    timing_.bit = CharacterTiming::bit_time(clock_hz_, clock_path());
    const bool receives_differently =
        receiver_.format() != line_format() || receiver_.bit_time() != timing_.bit;
    const bool took_back = receives_differently && receive_ahead_.take_back_unstarted();
    const Duration character_time_before = timing_.character;
    timing_.set_framing(line_format());
    // The time-out counts character times at the rate in force: a check waiting for the end of
    // four old ones, or for characters now received otherwise, is planned again.
    if ((timing_.character != character_time_before || took_back) && rx_.timeout_event_set())
        rx_.rearm_timeout();
    receiver_.set_format(line_format(), timing_.bit);
    if (receives_differently) reception_changed();
}

bool UartChip::asleep() {
    catch_up();
    transmitter_.catch_up();
    return regs_.features.sleep && (regs_.ier & ier_bits::sleep) && !pending_interrupt() &&
           transmitter_.empty() && !transmitter_.busy() && rx_fifo_level() == 0 && arrivals().count() == 0 &&
           !receiver_.busy();
}

}  // namespace sim::hw
