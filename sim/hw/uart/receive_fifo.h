// The receiver side: the receive buffer or FIFO with each character's errors, the line status
// it shows (DR, OE, PE, FE, BI and the FIFO error bit), the trigger level with automatic RTS's
// hold, and the character time-out: no character in or out for four character times while the
// FIFO holds data (16550 datasheet). The line itself is sampled by the chip's SerialReceiver;
// what this side takes is a character already whole.
//
// Characters the accelerator landed unseen (ReceiveAhead) are part of the FIFO: they stay in
// the arrival ring, just behind its head, after the characters held here, until they are read
// or something else must join the FIFO. They carry no errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/hw/event_queue.h"
#include "sim/hw/line/serial_receiver.h"
#include "sim/hw/uart/accelerator/arrivals.h"
#include "sim/hw/uart/character_timing.h"
#include "sim/hw/uart/control_registers.h"
#include "sim/hw/uart/fixed_ring.h"
#include "sim/hw/uart/stale_outputs.h"

namespace sim::hw {

class UartChip;

// What the receive FIFO asks of the chip around it, and nothing more: to take what has come due
// before a time-out is judged, to show a time-out that begins, and to have the accelerator plan
// its arrivals again once reads take the FIFO below its trigger level. Defined inline beside the
// FIFO, after the chip, so that each call is as cheap as the chip's own.
class ReceivingChip {
public:
    explicit ReceivingChip(UartChip& chip) : chip_(chip) {}

    void catch_up();
    // The interrupt identification, recomputed (INTR with it).
    void refresh_interrupt();
    void plan_arrivals_after_reads();

private:
    UartChip& chip_;
};

class ReceiveFifo {
public:
    struct Entry {
        std::uint8_t data = 0;
        std::uint8_t errors = 0;  // LSR PE, FE, BI of this character
    };
    using Stale = StaleOutputs;

    ReceiveFifo(EventQueue& events, ReceivingChip chip, const ControlRegisters& regs,
                const CharacterTiming& timing, SerialReceiver& receiver)
        : events_(events), chip_(chip), regs_(regs), timing_(timing), receiver_(receiver) {}
    ReceiveFifo(const ReceiveFifo&) = delete;
    ReceiveFifo& operator=(const ReceiveFifo&) = delete;

    void set_capacity(std::size_t capacity);
    // Empties the FIFO; true when automatic RTS changed its hold.
    bool clear();
    // Power-on reset of the latches (the FIFO is cleared apart).
    void reset_latches() {
        last_read_ = 0;
        held_errors_ = 0;
        overrun_ = false;
        rts_held_ = false;
    }

    // The accelerator's arrivals, kept here: those landed are the FIFO's own.
    ArrivalRing& arrivals() { return arrivals_; }
    const ArrivalRing& arrivals() const { return arrivals_; }

    // The data path's accesses take the registers from the caller, who holds them at hand.
    std::size_t level() const { return held_.size() + arrivals_.landed_count(); }
    bool holds_own() const { return !held_.empty(); }
    bool overrun() const { return overrun_; }
    bool timeout_pending() const { return timeout_pending_; }
    bool rts_held() const { return rts_held_; }
    // The errors LSR shows for the character at the head (without FIFO, those latched).
    std::uint8_t shown_errors(const ControlRegisters& regs) const {
        if (regs.fifo_mode) return held_.empty() ? 0 : held_.front().errors;
        return held_errors_;
    }
    // LSR's receiver bits; a part whose DR is stuck shows DR whatever the FIFO holds.
    std::uint8_t line_status(const ControlRegisters& regs, bool dr_stuck) const {
        std::uint8_t lsr = 0;
        if (level() != 0 || dr_stuck) lsr |= lsr_bits::dr;
        if (overrun_) lsr |= lsr_bits::oe;
        if (!regs.fifo_mode) {
            lsr |= held_errors_;
        } else if (error_entries_ > 0) {
            // Only a FIFO that holds characters with errors shows any at its head.
            lsr |= held_.front().errors | lsr_bits::fifo_error;
        }
        return lsr;
    }
    // RBR: the oldest character held, or the last one read.
    std::uint8_t rbr() const {
        if (level() == 0) return last_read_;
        return !held_.empty() ? held_.front().data : arrivals_.landed_at(0).data;
    }

    // A character whole off the line (its errors in LSR's bits), at `at`.
    inline Stale take(const ControlRegisters& regs, std::uint8_t data, std::uint8_t errors, TimePoint at);
    // Reading RBR takes the oldest character: inline up to where it changes nothing else (the
    // common case of a FIFO below its trigger level), the rest out of line.
    inline Stale after_rbr_read(const ControlRegisters& regs, const EventQueue& events);
    inline Stale after_lsr_read(const ControlRegisters& regs, std::uint8_t value);
    // `count` characters landed in place by the accelerator on a FIFO at `level`, the last at
    // `last`; one landed so.
    inline Stale landed_in_place(std::size_t level, std::size_t count, TimePoint last);
    void landed_in_place_one(TimePoint at) { last_activity_ = at; }
    // The landed arrivals join the characters held here, so that a character may follow them.
    void settle_landed() {
        if (arrivals_.landed_count() != 0) [[unlikely]]
            settle_landed_slow();
    }
    // True when automatic RTS changed its hold (after the FIFO's level or its settings changed).
    bool level_changed();

    // The character time-out needs only one pending check (it re-arms itself for the latest
    // activity), and none without FIFO or with a time-out already pending.
    void arm_timeout() { arm_timeout(regs_); }
    void arm_timeout(const ControlRegisters& regs) {
        if (regs.fifo_mode && !timeout_pending_ && !timeout_check_set()) arm_timeout_check();
    }
    bool timeout_check_set() const { return timeout_event_.scheduled() || timeout_check_running_; }
    // The time-out counts: its check is set or the time-out pending, as landing a character
    // would leave it.
    bool timeout_counting() const { return timeout_check_set() || timeout_pending_; }
    void cancel_timeout_check() {
        timeout_event_.cancel();
        timeout_check_running_ = false;
    }
    // The check may have been put off for characters that now never come, or counted in
    // character times no longer in force: it is planned again.
    void rearm_timeout() {
        cancel_timeout_check();
        arm_timeout();
    }
    bool timeout_event_set() const { return timeout_event_.scheduled(); }
    // A character will land unseen, the first of those on their way doing so at
    // `first_landing`: the check is set up as landing would set it.
    void expect_landing(TimePoint first_landing);

private:
    [[gnu::noinline, gnu::cold]] Stale after_rbr_read_changing(std::size_t level, std::uint8_t errors);
    [[gnu::noinline]] void settle_landed_slow();
    Entry pop() {
        if (!held_.empty()) return held_.pop();
        return Entry{arrivals_.pop_landed(), 0};
    }
    void arm_timeout_check();
    void timeout_check();
    // The earliest the time-out can come, counting the characters known to be on their way.
    TimePoint timeout_deadline() const;

    EventQueue& events_;
    ReceivingChip chip_;
    const ControlRegisters& regs_;
    const CharacterTiming& timing_;
    SerialReceiver& receiver_;
    FixedRing<Entry> held_;
    ArrivalRing arrivals_;
    std::uint8_t last_read_ = 0;
    std::uint8_t held_errors_ = 0;  // without FIFO: PE/FE/BI latched until LSR is read
    unsigned error_entries_ = 0;    // FIFO entries still carrying error bits (LSR bit 7)
    bool overrun_ = false;
    bool timeout_pending_ = false;
    bool rts_held_ = false;  // automatic RTS: the receive FIFO asked the far end to wait
    TimePoint last_activity_{};
    ScheduledEvent timeout_event_{events_};
    // The time-out check is running: a character it lands finds the check set, as if it waited.
    bool timeout_check_running_ = false;
};

inline ReceiveFifo::Stale ReceiveFifo::take(const ControlRegisters& regs, std::uint8_t data,
                                            std::uint8_t errors, TimePoint at) {
    last_activity_ = at;
    // Of the interrupt identification's inputs, a character in FIFO mode changes only the
    // trigger level reached, an overrun, or the errors shown when it lands at the head.
    Stale stale = Stale::interrupt;
    settle_landed();
    if (regs.fifo_mode) {
        const std::size_t level = held_.size();
        stale = Stale::nothing;
        // A full FIFO keeps its contents; the character in the shift register is lost.
        if (level >= regs.fifo_depth) {
            if (!overrun_) stale = Stale::interrupt;
            overrun_ = true;
        } else {
            held_.push(Entry{data, errors});
            if (errors) ++error_entries_;
            if (level + 1 == regs.rx_trigger || (errors && level == 0)) stale = Stale::interrupt;
        }
    } else {
        if (!held_.empty()) {
            overrun_ = true;  // RBR still full: the new character overwrites it
            held_.front() = Entry{data, 0};
        } else {
            held_.push(Entry{data, 0});
        }
        held_errors_ |= errors;
    }
    if (level_changed()) stale = Stale::outputs;
    arm_timeout(regs);
    return stale;
}

inline ReceiveFifo::Stale ReceiveFifo::after_rbr_read(const ControlRegisters& regs,
                                                      const EventQueue& events) {
    const std::size_t level = this->level();
    if (level == 0) return Stale::nothing;
    const Entry entry = pop();
    last_read_ = entry.data;
    last_activity_ = events.now();
    // Below the trigger level (so in FIFO mode: without FIFOs the level is 1), without errors,
    // automatic RTS hold or pending time-out, and with the time-out check set, taking the
    // oldest character changes nothing else.
    if (level - 1 < std::size_t{regs.rx_trigger} - 1 && error_entries_ == 0 && !timeout_pending_ &&
        !rts_held_ && timeout_check_set()) [[likely]]
        return Stale::nothing;
    return after_rbr_read_changing(level, entry.errors);
}

inline ReceiveFifo::Stale ReceiveFifo::after_lsr_read(const ControlRegisters& regs, std::uint8_t value) {
    // The value read shows OE and the head character's errors: without them there is nothing
    // to clear.
    if ((value & (lsr_bits::oe | lsr_bits::errors)) == 0) return Stale::nothing;
    overrun_ = false;
    if (regs.fifo_mode) {
        if (!held_.empty() && held_.front().errors) {
            held_.front().errors = 0;
            --error_entries_;
        }
    } else {
        held_errors_ = 0;
    }
    return Stale::interrupt;
}

inline ReceiveFifo::Stale ReceiveFifo::landed_in_place(std::size_t level, std::size_t count, TimePoint last) {
    last_activity_ = last;
    const unsigned trigger = regs_.rx_trigger;
    Stale stale = level < trigger && level + count >= trigger ? Stale::interrupt : Stale::nothing;
    if (level_changed()) stale = Stale::outputs;
    return stale;
}

}  // namespace sim::hw
