// Construction, reset and the board-level controls.
#include "sim/hw/uart/uart_chip.h"

#include <algorithm>
#include <string_view>

#include "sim/hw/logging.h"

namespace sim::hw {

UartChip::UartChip(EventQueue& events, const UartFeatures& features)
    : events_(events),
      regs_(features),
      clock_hz_(features.clock_hz),
      receiver_(events, CharacterSink::to<&UartChip::character_received>(this),
                DeferralPolicy::to<&ReceiveAhead::may_defer>(&receive_ahead_)) {
    resize_fifos();
    registers_to_reset_values();
    regs_.update_fifo_levels();
    modem_inputs_changed();
    modem_.clear_deltas();
    update_timing();
    update_outputs();
}

UartChip::UartChip(EventQueue& events, UartModel model) : UartChip(events, uart_preset(model).features) {}

UartChip::~UartChip() {
    if (PinProbe* probe = serial_pins_.probe()) probe->chip_gone();
    // Characters handed over that have not begun never go out.
    transmitter_.withdraw_ahead();
}

void UartChip::resize_fifos() {
    const std::size_t capacity = std::max({regs_.features.fifo_depth, regs_.features.wide_fifo_depth,
                                           regs_.features.enhanced_fifo_depth, regs_.fifo_override, 1u});
    rx_.set_capacity(capacity);
    transmitter_.set_capacity(capacity);
}

void UartChip::registers_to_reset_values() {
    regs_.to_reset_values();
    register_file_.select_bank(regs_);
    rx_.reset_latches();
}

void UartChip::reset() {
    stop_deferring();
    transmitter_.replan();
    transmitter_.reset();
    rx_.cancel_timeout_check();
    const bool was_break = break_active();
    registers_to_reset_values();
    rx_.clear();
    regs_.update_fifo_levels();
    switch_receiver_source();
    reception_changed();
    // The break ends with the reset: TXD back at mark, and a line attached later finds it there.
    if (was_break)
        serial_pins_.set_break(false, events_.now(), loopback(), faults_.loopback_broken, receiver_);
    modem_inputs_changed();
    modem_.clear_deltas();
    update_timing();
    update_outputs();
}

void UartChip::set_input_clock(std::uint32_t hz) {
    if (hz == 0) fatal("a UART input clock of 0 Hz");
    transmitter_.replan();
    clock_hz_ = hz;
    update_timing();
}

void UartChip::set_fifo_depth_override(unsigned depth) {
    stop_deferring();
    transmitter_.replan();
    regs_.fifo_override = depth;
    const bool had_tx = !transmitter_.empty();
    resize_fifos();
    regs_.update_fifo_levels();
    if (had_tx) transmitter_.became_empty();
    update_outputs();
}

void UartChip::clear_fifos() {
    stop_deferring();
    transmitter_.replan();
    rx_.clear();
    transmitter_.clear();
    update_outputs();
}

void UartChip::set_faults(const UartFaults& faults) {
    stop_deferring();
    transmitter_.replan();
    faults_ = faults;
    modem_inputs_changed();
    update_outputs();
}

void UartChip::set_pin_probe(PinProbe* probe) {
    // A probe sees each character sampled at its instant, and every stretch on the pins as it
    // begins: neither end hands stretches over ahead while it is on.
    if (probe) stop_deferring();
    transmitter_.replan();
    serial_pins_.set_probe(probe);
    reception_changed();
}

}  // namespace sim::hw
