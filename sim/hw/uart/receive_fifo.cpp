#include "sim/hw/uart/receive_fifo.h"

#include <algorithm>

#include "sim/hw/uart/uart_chip.h"

namespace sim::hw {

inline void ReceivingChip::catch_up() { chip_.catch_up(); }
inline void ReceivingChip::refresh_interrupt() { chip_.refresh(StaleOutputs::interrupt); }
inline void ReceivingChip::plan_arrivals_after_reads() {
    chip_.receive_ahead_.plan_arrival_event_after_reads();
}

void ReceiveFifo::set_capacity(std::size_t capacity) {
    held_.set_capacity(capacity);
    arrivals_.forget_landed();
    error_entries_ = 0;
    timeout_pending_ = false;
}

bool ReceiveFifo::clear() {
    held_.clear();
    arrivals_.forget_landed();
    error_entries_ = 0;
    timeout_pending_ = false;
    return level_changed();
}

bool ReceiveFifo::level_changed() {
    // Automatic RTS: drop RTS when the FIFO reaches its trigger level, raise it again once the
    // FIFO has been emptied (TI16750) or has fallen below the trigger (EFR parts).
    const bool held_before = rts_held_;
    const std::size_t level = this->level();
    const unsigned trigger = regs_.rx_trigger;
    if (level >= trigger && regs_.fifo_mode) {
        rts_held_ = true;
    } else if (rts_held_) {
        const bool ti_style = regs_.features.mcr_auto_flow && (regs_.mcr & mcr_bits::afe);
        if (ti_style ? level == 0 : level < trigger) rts_held_ = false;
    }
    // The hold is followed either way, so that turning automatic RTS on finds it right; only
    // then does it reach the pin.
    return rts_held_ != held_before && regs_.auto_rts();
}

ReceiveFifo::Stale ReceiveFifo::after_rbr_read_changing(std::size_t level, std::uint8_t errors) {
    if (errors) --error_entries_;
    // The interrupt identification changes when the FIFO falls below its trigger level, a
    // time-out ends, or other errors come to the head; without FIFO the data is gone.
    Stale stale = Stale::nothing;
    if (!regs_.fifo_mode || level == regs_.rx_trigger || timeout_pending_ || errors ||
        (!held_.empty() && held_.front().errors)) {
        stale = Stale::interrupt;
    }
    timeout_pending_ = false;
    // Automatic RTS can change its hold only while held or at the trigger level.
    if ((rts_held_ || this->level() >= regs_.rx_trigger) && level_changed()) stale = Stale::outputs;
    arm_timeout();
    // Below the trigger level again, the arrivals on their way reach it later on: how much later
    // depends on how many more the handler reads now, so the event is planned once it is done,
    // before time moves on.
    if (level == regs_.rx_trigger && arrivals_.count() != 0) chip_.plan_arrivals_after_reads();
    return stale;
}

void ReceiveFifo::settle_landed_slow() {
    held_.push_each(arrivals_.landed_count(), [this](std::size_t i) {
        return Entry{arrivals_.landed_at(i).data, 0};
    });
    arrivals_.forget_landed();
}

void ReceiveFifo::expect_landing(TimePoint first_landing) {
    if (timeout_counting()) return;
    const Duration timeout = timing_.timeout();
    const TimePoint when =
        level() == 0 ? first_landing + timeout : std::max(last_activity_ + timeout, events_.now());
    timeout_event_.schedule_at(when, EventCall::to<&ReceiveFifo::timeout_check>(this));
}

void ReceiveFifo::arm_timeout_check() {
    // A steady stream costs one check per four character times, or per run of characters known
    // ahead. With the FIFO empty, a character in flight that lands without an event of its own
    // needs it too.
    const Duration timeout = timing_.timeout();
    TimePoint when;
    if (level() != 0) {
        when = std::max(last_activity_ + timeout, events_.now());
    } else if (arrivals_.count() != 0) {
        when = arrivals_.next_due() + timeout;
    } else if (receiver_.deferring()) {
        when = receiver_.deferred_due() + timeout;
    } else {
        return;
    }
    timeout_event_.schedule_at(when, EventCall::to<&ReceiveFifo::timeout_check>(this));
}

void ReceiveFifo::timeout_check() {
    // While the FIFO holds characters and more known whole are on their way, the time-out can
    // come no sooner than four character times after the last of them, whether or not those
    // due have landed: the check moves there without landing them.
    timeout_check_running_ = true;
    const TimePoint now = events_.now();
    if (arrivals_.count() != 0 && regs_.fifo_mode && !timeout_pending_ &&
        (level() != 0 || arrivals_.due_by(now))) {
        const TimePoint deadline = timeout_deadline();
        if (now < deadline) {
            timeout_check_running_ = false;
            timeout_event_.schedule_at(deadline, EventCall::to<&ReceiveFifo::timeout_check>(this));
            return;
        }
    }
    // A character taken now finds this check still set and sets up no other. One that completes
    // at this instant counts as activity, whichever event of the instant runs first.
    chip_.catch_up();
    receiver_.take_due_now();
    timeout_check_running_ = false;
    if (!regs_.fifo_mode || timeout_pending_) return;
    if (level() == 0) {
        arm_timeout();  // for a character still in flight
        return;
    }
    const TimePoint deadline = timeout_deadline();
    if (events_.now() < deadline) {
        timeout_event_.reschedule_at(deadline, EventCall::to<&ReceiveFifo::timeout_check>(this));
        return;
    }
    timeout_pending_ = true;
    chip_.refresh_interrupt();
}

TimePoint ReceiveFifo::timeout_deadline() const {
    // Characters already known to be on their way put the time-out off, without a check for each:
    // each that lands by the deadline moves it to four character times after itself. The
    // arrivals land before anything the receiver holds.
    const Duration timeout = timing_.timeout();
    TimePoint deadline = last_activity_ + timeout;
    const std::size_t count = arrivals_.count();
    if (count != 0 && arrivals_.widest_gap() <= timeout) {
        // Each lands within the time-out of the one before: the first decides for them all.
        if (arrivals_.at(0).at > deadline) return deadline;
        return receiver_.put_off(arrivals_.at(count - 1).at + timeout, timeout);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const TimePoint at = arrivals_.at(i).at;
        if (at > deadline) return deadline;
        deadline = at + timeout;
    }
    return receiver_.put_off(deadline, timeout);
}

}  // namespace sim::hw
