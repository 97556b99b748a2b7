// Interrupt identification, line and modem status, the output pins and the bit clock.
#include "sim/hw/uart/uart_chip.h"

#include <algorithm>

namespace sim::hw {

namespace {

constexpr UartPin probed_pin(ModemSignal signal) {
    switch (signal) {
    case ModemSignal::cts:
        return UartPin::cts;
    case ModemSignal::dsr:
        return UartPin::dsr;
    case ModemSignal::ri:
        return UartPin::ri;
    case ModemSignal::dcd:
        return UartPin::dcd;
    }
    return UartPin::cts;
}

}  // namespace

inline std::uint8_t UartChip::compute_iir() const {
    if (faults_.stuck_iir) return *faults_.stuck_iir;
    const std::uint8_t fifo_bits = regs_.iir_fifo_bits;
    if (!unit_enabled()) return fifo_bits | iir_bits::no_interrupt;
    // The 16550's priorities: line status, time-out / received data, THR empty, modem status.
    const bool timeout_enabled =
        regs_.features.unit_enable ? (regs_.ier & ier_bits::sleep) : (regs_.ier & ier_bits::rdi);
    const bool data_ready = fifo_mode() ? rx_fifo_level() >= regs_.rx_trigger : rx_.holds_own();
    // A pending time-out is reported before received data: IIR bit 3 is set along with bit 2
    // whenever the time-out is pending, the trigger level reached or not (16550 datasheet).
    std::uint8_t id = iir_bits::no_interrupt;
    if ((regs_.ier & ier_bits::rlsi) && (rx_.overrun() || rx_.shown_errors(regs_)))
        id = iir_bits::line_status;
    else if (timeout_enabled && rx_.timeout_pending())
        id = iir_bits::rx_timeout;
    else if ((regs_.ier & ier_bits::rdi) && data_ready)
        id = iir_bits::rx_data;
    else if ((regs_.ier & ier_bits::thri) && transmitter_.thre())
        id = iir_bits::thr_empty;
    else if ((regs_.ier & ier_bits::msi) && modem_.deltas())
        id = iir_bits::modem_status;
    return static_cast<std::uint8_t>(fifo_bits | id);
}

UartChip::Stale UartChip::after_iir_read(std::uint8_t value) {
    // Reading IIR while THR empty is the reported source clears that interrupt.
    if (faults_.stuck_iir || (value & iir_bits::source_mask) != iir_bits::thr_empty) return Stale::nothing;
    transmitter_.thre_reported(faults_.thre_not_reasserted);
    return Stale::interrupt;
}

void UartChip::modem_inputs_changed() {
    modem_.sample(regs_.mcr, loopback(), faults_.loopback_broken);
    transmitter_.start();
}

void UartChip::set_modem_input(ModemSignal signal, bool asserted) {
    if (probe_) [[unlikely]]
        probe_->pin_level(probed_pin(signal), asserted);
    // Automatic CTS may hold the characters handed over ahead.
    if (regs_.auto_cts()) transmitter_.replan();
    modem_.set_input(signal, asserted);
    modem_inputs_changed();
    update_outputs();
}

void UartChip::refresh_stale(Stale stale) {
    if (probe_) [[unlikely]]
        return update_outputs_probed();
    drive_outputs(stale);
}

void UartChip::update_outputs_probed() {
    const bool rts = rts_out_, dtr = dtr_out_, intr = intr_out_;
    drive_outputs(Stale::outputs);
    if (rts != rts_out_) probe_->pin_level(UartPin::rts, rts_out_);
    if (dtr != dtr_out_) probe_->pin_level(UartPin::dtr, dtr_out_);
    if (intr != intr_out_) probe_->pin_level(UartPin::intr, intr_out_);
}

inline void UartChip::drive_outputs(Stale stale) {
    iir_ = compute_iir();
    const bool intr = interrupt_from(iir_);
    if (stale == Stale::interrupt) {
        if (intr != intr_out_) {
            intr_out_ = intr;
            if (listener_) listener_->uart_outputs_changed();
        }
        return;
    }
    const bool looping = loopback();
    const bool rts = !looping && (regs_.mcr & mcr_bits::rts) && !(rx_.rts_held() && regs_.auto_rts());
    const bool dtr = !looping && (regs_.mcr & mcr_bits::dtr);
    if (rts != rts_out_) {
        rts_out_ = rts;
        if (line_) line_->line_rts(rts);
    }
    if (dtr != dtr_out_) {
        dtr_out_ = dtr;
        if (line_) line_->line_dtr(dtr);
    }
    const bool out1 = !looping && (regs_.mcr & mcr_bits::out1);
    const bool out2 = !looping && (regs_.mcr & mcr_bits::out2);
    if (intr != intr_out_ || out1 != out1_out_ || out2 != out2_out_) {
        intr_out_ = intr;
        out1_out_ = out1;
        out2_out_ = out2;
        if (listener_) listener_->uart_outputs_changed();
    }
}

void UartChip::attach_line(LineSink* sink) {
    transmitter_.replan();
    line_ = sink;
    if (!line_) return;
    line_->line_rts(rts_out_);
    line_->line_dtr(dtr_out_);
    if (break_on_wire_ && !loopback()) line_->line_frame(make_break(to_picoseconds(events_.now())));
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
