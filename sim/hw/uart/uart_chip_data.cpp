// The data path: transmit holding register or FIFO into the shift register and onto the wire,
// and the wire through the receiver into the receive FIFO with its errors and time-out.
#include "sim/hw/uart/uart_chip.h"

#include <algorithm>

namespace sim::hw {

// A probe is served on a path of its own, out of line, so that the plain path stays exactly as
// short as it is without one: one test of the probe pointer.

inline void UartChip::drive_tx(const LineFrame& frame) {
    if (loopback()) {
        // In loopback the serial output idles at mark and the shift register feeds the receiver.
        if (!faults_.loopback_broken) receiver_.frame_arrived(frame);
    } else if (line_) {
        line_->line_frame(frame);
    }
}

void UartChip::emit(const LineFrame& frame) {
    if (probe_) [[unlikely]]
        return emit_probed(frame);
    drive_tx(frame);
}

void UartChip::emit_probed(const LineFrame& frame) {
    if (!loopback()) probe_->pin_frame(UartPin::tx, frame);
    drive_tx(frame);
}

void UartChip::receive_frame(const LineFrame& frame) {
    if (probe_) [[unlikely]]
        return receive_frame_probed(frame);
    // The receiver input is disconnected from the pin while in loopback.
    if (loopback()) return;
    if (!accelerating() || !receive_ahead_.receive_whole(frame)) receiver_.frame_arrived(frame);
}

void UartChip::receive_early_frames(const FrameRun& run) {
    if (probe_ != nullptr || loopback() || !accelerating()) [[unlikely]] {
        for (std::size_t i = 0; i < run.size(); ++i) receive_frame(run.frame(i));
        return;
    }
    // The first frame settles whether the receiver stands idle at mark and agrees with the
    // sender; those after it then follow on alike, checked once for the run.
    for (std::size_t i = 0; i < run.size();) {
        const LineFrame frame = run.frame(i++);
        if (!receive_ahead_.receive_whole(frame)) {
            receiver_.frame_arrived(frame);
            continue;
        }
        i += receive_ahead_.receive_whole_run(run, i);
    }
}

void UartChip::receive_frame_probed(const LineFrame& frame) {
    probe_->pin_frame(UartPin::rx, frame);
    if (!loopback()) receiver_.frame_arrived(frame);
}

void UartChip::reception_changed() {
    if (early_peer_ != nullptr) early_peer_->peer_reception_changed();
}

void UartChip::withdraw_frames(Picoseconds from) {
    if (loopback()) return;
    // The far end takes back only what has not begun; what has come due here by now lands
    // first, so that the time-out check below counts from where this chip truly stands.
    catch_up();
    receiver_.withdraw(from);
    receive_ahead_.take_back([from](const Arrival& a) { return a.edge >= from; }, false);
    // The time-out check may have been put off for characters that now never come.
    if (timeout_check_set()) {
        cancel_timeout_check();
        arm_timeout();
    }
}

// ---- receive ----

void UartChip::character_received(const ReceivedCharacter& c) {
    // The arrivals known whole are older than anything the receiver samples.
    if (arrivals().count() != 0) [[unlikely]]
        receive_ahead_.take_arrivals_until(c.at);
    if (probe_) [[unlikely]]
        return character_received_probed(c);
    take_character(c);
}

void UartChip::character_received_probed(const ReceivedCharacter& c) {
    probe_->character_sampled(c);
    take_character(c);
}

inline void UartChip::take_character(const ReceivedCharacter& c) {
    if (regs_.receiver_disabled()) return;
    std::uint8_t errors = 0;
    if (c.parity_error) errors |= lsr_bits::pe;
    if (c.framing_error) errors |= lsr_bits::fe;
    if (c.break_condition) errors |= lsr_bits::bi;  // one 0 character for the whole break
    const std::uint8_t data = c.break_condition ? 0 : c.data;
    last_rx_activity_ = c.at;
    // Of the interrupt identification's inputs, a character in FIFO mode changes only the
    // trigger level reached, an overrun, or the errors shown when it lands at the head.
    Stale stale = Stale::interrupt;
    settle_landed();
    if (fifo_mode()) {
        const std::size_t level = rx_fifo_.size();
        stale = Stale::nothing;
        // A full FIFO keeps its contents; the character in the shift register is lost.
        if (level >= fifo_depth()) {
            if (!overrun_) stale = Stale::interrupt;
            overrun_ = true;
        } else {
            rx_fifo_.push(RxEntry{data, errors});
            if (errors) ++rx_error_entries_;
            if (level + 1 == regs_.rx_trigger || (errors && level == 0)) stale = Stale::interrupt;
        }
    } else {
        if (!rx_fifo_.empty()) {
            overrun_ = true;  // RBR still full: the new character overwrites it
            rx_fifo_.front() = RxEntry{data, 0};
        } else {
            rx_fifo_.push(RxEntry{data, 0});
        }
        held_errors_ |= errors;
    }
    if (rx_fifo_changed()) stale = Stale::outputs;
    arm_timeout();
    refresh(stale);
}

void UartChip::clear_rx() {
    rx_fifo_.clear();
    arrivals().forget_landed();
    rx_error_entries_ = 0;
    timeout_pending_ = false;
    rx_fifo_changed();
}

bool UartChip::rx_fifo_changed() {
    // Automatic RTS: drop RTS when the FIFO reaches its trigger level, raise it again once the
    // FIFO has been emptied (TI16750) or has fallen below the trigger (EFR parts).
    const bool held_before = rts_held_;
    const std::size_t level = rx_fifo_level();
    const unsigned trigger = rx_trigger_level();
    if (level >= trigger && fifo_mode()) {
        rts_held_ = true;
    } else if (rts_held_) {
        const bool ti_style = regs_.features.mcr_auto_flow && (regs_.mcr & mcr_bits::afe);
        if (ti_style ? level == 0 : level < trigger) rts_held_ = false;
    }
    // The hold is followed either way, so that turning automatic RTS on finds it right; only
    // then does it reach the pin.
    return rts_held_ != held_before && regs_.auto_rts();
}

void UartChip::expect_landing(TimePoint first_landing) {
    if (timeout_check_set() || timeout_pending_) return;
    const TimePoint when = rx_fifo_level() == 0
                               ? first_landing + character_timeout()
                               : std::max(last_rx_activity_ + character_timeout(), events_.now());
    timeout_event_.schedule_at(when, EventCall::to<&UartChip::timeout_check>(this));
}

void UartChip::arm_timeout_check() {
    // A steady stream costs one check per four character times, or per run of characters known
    // ahead. With the FIFO empty, a character in flight that lands without an event of its own
    // needs it too.
    TimePoint when;
    if (rx_fifo_level() != 0) {
        when = std::max(last_rx_activity_ + character_timeout(), events_.now());
    } else if (arrivals().count() != 0) {
        when = arrivals().next_due() + character_timeout();
    } else if (receiver_.deferring()) {
        when = receiver_.deferred_due() + character_timeout();
    } else {
        return;
    }
    timeout_event_.schedule_at(when, EventCall::to<&UartChip::timeout_check>(this));
}

void UartChip::timeout_check() {
    // While the FIFO holds characters and more known whole are on their way, the time-out can
    // come no sooner than four character times after the last of them, whether or not those
    // due have landed: the check moves there without landing them.
    timeout_check_running_ = true;
    const TimePoint now = events_.now();
    if (arrivals().count() != 0 && fifo_mode() && !timeout_pending_ &&
        (rx_fifo_level() != 0 || arrivals().due_by(now))) {
        const TimePoint deadline = timeout_deadline();
        if (now < deadline) {
            timeout_check_running_ = false;
            timeout_event_.schedule_at(deadline, EventCall::to<&UartChip::timeout_check>(this));
            return;
        }
    }
    // A character taken now finds this check still set and sets up no other. One that completes
    // at this instant counts as activity, whichever event of the instant runs first.
    catch_up();
    receiver_.take_due_now();
    timeout_check_running_ = false;
    if (!fifo_mode() || timeout_pending_) return;
    if (rx_fifo_level() == 0) {
        arm_timeout();  // for a character still in flight
        return;
    }
    const TimePoint deadline = timeout_deadline();
    if (events_.now() < deadline) {
        timeout_event_.reschedule_at(deadline, EventCall::to<&UartChip::timeout_check>(this));
        return;
    }
    timeout_pending_ = true;
    refresh(Stale::interrupt);
}

TimePoint UartChip::timeout_deadline() const {
    // Characters already known to be on their way put the time-out off, without a check for each:
    // each that lands by the deadline moves it to four character times after itself. The
    // arrivals land before anything the receiver holds.
    TimePoint deadline = last_rx_activity_ + character_timeout();
    for (std::size_t i = 0; i < arrivals().count(); ++i) {
        const TimePoint at = arrivals().at(i).at;
        if (at > deadline) return deadline;
        deadline = at + character_timeout();
    }
    return receiver_.put_off(deadline, character_timeout());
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

void UartChip::landed_in_place(std::size_t level, std::size_t count, TimePoint last) {
    last_rx_activity_ = last;
    const unsigned trigger = regs_.rx_trigger;
    Stale stale = level < trigger && level + count >= trigger ? Stale::interrupt : Stale::nothing;
    if (rx_fifo_changed()) stale = Stale::outputs;
    refresh(stale);
}

void UartChip::land(const Arrival& a) {
    ReceivedCharacter c;
    c.data = a.data;
    c.parity_error = a.errors != 0;
    c.at = a.at;
    if (probe_) [[unlikely]]
        return character_received_probed(c);
    take_character(c);
}

void UartChip::settle_landed_slow() {
    rx_fifo_.push_each(arrivals().landed_count(), [this](std::size_t i) {
        return RxEntry{arrivals().landed_at(i).data, 0};
    });
    arrivals().forget_landed();
}

void UartChip::switch_receiver_source() {
    catch_up();
    const bool dropping = receive_ahead_.drop_waiting() || receiver_.busy();
    receiver_.switch_source();
    // The time-out check may have been put off for characters that now never come.
    if (dropping && timeout_event_.scheduled()) {
        cancel_timeout_check();
        arm_timeout();
    }
}

void UartChip::stop_deferring() {
    catch_up();
    receive_ahead_.give_each_its_event();
    receiver_.stop_deferring();
}

bool UartChip::rx_pin_level() const {
    if (loopback()) return true;
    // A stretch known whole is not in the receiver's history.
    const std::int64_t now = events_.now().time_since_epoch().count() * 1000;
    if (const std::optional<bool> level = arrivals().pin_level(now)) return *level;
    return receiver_.line_level_now();
}

}  // namespace sim::hw
