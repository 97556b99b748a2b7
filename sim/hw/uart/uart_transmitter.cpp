#include "sim/hw/uart/uart_transmitter.h"

#include <algorithm>

#include "sim/hw/uart/uart_chip.h"

namespace sim::hw {

inline bool TransmittingChip::cts() const { return chip_.modem_.cts(); }
inline void TransmittingChip::emit(const LineFrame& frame) { chip_.emit(frame); }
inline void TransmittingChip::due_no_later_than(TimePoint t) { chip_.due_no_later_than(t); }
inline void TransmittingChip::refresh_interrupt() { chip_.refresh(StaleOutputs::interrupt); }
inline bool TransmittingChip::may_hand_over_at_all() const {
    return chip_.accelerating() && chip_.serial_pins_.probe() == nullptr &&
           chip_.serial_pins_.line() != nullptr;
}
inline EarlyFrameEnd* TransmittingChip::early_peer() const { return chip_.early_peer(); }

void UartTransmitter::reset() {
    event_.cancel();
    tsr_busy_ = false;
    fifo_.clear();
    thre_ = false;
    thre_needs_write_ = false;
}

bool UartTransmitter::write_and_send(std::uint8_t value) {
    const bool thre_before = thre_;
    thre_ = false;
    thre_needs_write_ = false;
    if (regs_.fifo_mode) {
        // A write to a full transmit FIFO is lost.
        if (fifo_.size() < regs_.fifo_depth) fifo_.push(value);
    } else if (fifo_.empty()) {
        fifo_.push(value);
    } else {
        fifo_.back() = value;  // THR still full: the new byte replaces the old
    }
    // Its callers have caught the transmitter up: while it hands over, the character only
    // joins those waiting for the next run.
    if (ahead_.active())
        hand_over_later();
    else
        start();
    return thre_ != thre_before;
}

bool UartTransmitter::held() const {
    if (regs_.transmitter_disabled()) return true;
    return regs_.auto_cts() && !chip_.cts();
}

void UartTransmitter::start() {
    catch_up();
    if (ahead_.active()) return hand_over_later();
    if (tsr_busy_ || fifo_.empty() || held()) return;
    const std::uint8_t byte = fifo_.pop();
    tsr_busy_ = true;
    const TimePoint now = events_.now();
    const LineFrame frame = make_frame(byte, regs_.line_format(), timing_.bit, to_picoseconds(now));
    // With break set the output is held at space; the shift register still runs.
    if (!regs_.break_active()) chip_.emit(frame);
    // The frame starts on a whole nanosecond, so it ends a character time (its frame time
    // rounded up to the nanosecond) later.
    tsr_end_ = later_by(now, timing_.character);
    if (may_hand_over()) {
        ahead_.start();
        chip_.due_no_later_than(tsr_end_);
        hand_over();
    } else {
        event_.schedule_at(tsr_end_, EventCall::to<&UartTransmitter::shift_register_empty>(this));
    }
    if (fifo_.empty()) became_empty();
}

bool UartTransmitter::may_hand_over() const {
    // Only plain characters on a line whose far end takes them early; anything that changes
    // what goes out next (break, loopback, flow control, a probe) goes back to one event a
    // character first (replan).
    return chip_.may_hand_over_at_all() && regs_.fifo_mode && !regs_.loopback() && !regs_.break_active() &&
           chip_.early_peer()->takes_early_frames(timing_.format, timing_.bit) && !held();
}

void UartTransmitter::hand_over() {
    ahead_.hand_over(fifo_, {timing_.frame_template, timing_.format, timing_.character}, tsr_end_,
                     *chip_.early_peer());
    // One event, when the last character handed over begins: then the FIFO has run empty
    // (THRE) or holds characters written since, to be handed over in turn.
    if (ahead_.ahead() != 0 && !event_.scheduled()) {
        event_.schedule_at(ahead_.last_begins(tsr_end_, timing_.character),
                           EventCall::to<&UartTransmitter::handed_over_begins>(this));
    }
}

void UartTransmitter::plan_hand_over() {
    event_.schedule_at(ahead_.next_begins(tsr_end_, timing_.character),
                       EventCall::to<&UartTransmitter::handed_over_begins>(this));
}

void UartTransmitter::handed_over_begins() {
    catch_up();
    if (!fifo_.empty()) return hand_over();
    const bool thre_before = thre_;
    became_empty();
    if (thre_ != thre_before) chip_.refresh_interrupt();
}

void UartTransmitter::catch_up_to_now() {
    const TimePoint now = events_.now();
    const Duration character_time = timing_.character;
    while (now >= tsr_end_) {
        if (ahead_.ahead() == 0) {
            // Nothing handed over follows: the shift register has run empty (TEMT).
            if (fifo_.empty()) {
                tsr_busy_ = false;
                ahead_.finished();
                return;
            }
            // Characters written since the last hand-over begin now: the far end gets them
            // before the first of them leaves the FIFO.
            hand_over();
            if (ahead_.ahead() == 0) return;
        }
        // The characters handed over that have begun by now, one character time after another,
        // have left the FIFO.
        const std::size_t begun = ahead_.begun_by(now, tsr_end_, character_time);
        fifo_.drop(begun);
        tsr_end_ = later_by(tsr_end_, static_cast<std::int64_t>(begun) * character_time);
    }
}

void UartTransmitter::replan() {
    catch_up();
    if (!ahead_.active()) return;
    ahead_.stop(tsr_end_, chip_.early_peer());
    event_.reschedule_at(std::max(tsr_end_, events_.now()),
                         EventCall::to<&UartTransmitter::shift_register_empty>(this));
}

void UartTransmitter::withdraw_ahead() {
    catch_up();
    if (ahead_.active()) ahead_.stop(tsr_end_, chip_.early_peer());
}

void UartTransmitter::shift_register_empty() {
    tsr_busy_ = false;
    // Of the outputs' inputs, loading the next character can change only THR empty.
    const bool thre_before = thre_;
    start();
    if (thre_ != thre_before) chip_.refresh_interrupt();
}

void UartTransmitter::clear() {
    if (fifo_.empty()) return;
    fifo_.clear();
    became_empty();
}

}  // namespace sim::hw
