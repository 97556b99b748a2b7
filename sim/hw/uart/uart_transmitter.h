// The transmitter side: the holding register or transmit FIFO, the shift register that puts
// one character at a time on TXD, THR empty and TEMT, and the hold of automatic CTS.
//
// Time comes only from the event queue: the transmitter has an event when a character leaves
// its shift register. While the FIFO drains at a steady rate to a far end that takes stretches
// early, its characters are handed over as they are written instead (transmit-ahead), each
// with the instant it will begin, and the FIFO level, THRE and TEMT follow from time; the one
// event is then the instant the FIFO runs empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/hw/event_queue.h"
#include "sim/hw/line/early_frames.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/uart/accelerator/transmit_ahead.h"
#include "sim/hw/uart/character_timing.h"
#include "sim/hw/uart/control_registers.h"
#include "sim/hw/uart/fixed_ring.h"

namespace sim::hw {

class UartChip;

// What the transmitter asks of the chip around it, and nothing more: the CTS input, TXD, its
// one look at the clock early enough, the interrupt identification again when THRE changes, and
// whether characters may be handed over ahead and to whom. Defined inline beside the
// transmitter, after the chip, so that each call is as cheap as the chip's own.
class TransmittingChip {
public:
    explicit TransmittingChip(UartChip& chip) : chip_(chip) {}

    bool cts() const;
    void emit(const LineFrame& frame);
    // The shift register empties at `t`: the chip looks no later than then.
    void due_no_later_than(TimePoint t);
    void refresh_interrupt();
    // The speed-only paths may engage, nothing watches the pins and a line is attached.
    bool may_hand_over_at_all() const;
    EarlyFrameEnd* early_peer() const;

private:
    UartChip& chip_;
};

class UartTransmitter {
public:
    UartTransmitter(EventQueue& events, TransmittingChip chip, const ControlRegisters& regs,
                    const CharacterTiming& timing)
        : events_(events), chip_(chip), regs_(regs), timing_(timing) {}
    UartTransmitter(const UartTransmitter&) = delete;
    UartTransmitter& operator=(const UartTransmitter&) = delete;

    // As of the last catch_up().
    std::size_t level() const { return fifo_.size(); }
    bool empty() const { return fifo_.empty(); }
    bool busy() const { return tsr_busy_; }
    // THR empty, as the interrupt identification sees it.
    bool thre() const { return thre_; }
    bool handing_over() const { return ahead_.active(); }
    // When the character in the shift register has gone.
    TimePoint tsr_end() const { return tsr_end_; }

    void set_capacity(std::size_t capacity) { fifo_.set_capacity(capacity); }
    // Power-on reset: nothing held, nothing sent, no THR empty.
    void reset();
    // A character written to THR; true when THR empty changed. While the FIFO drains ahead with
    // its next event set and THR empty not raised, a character only joins the FIFO (with room
    // for it), to be handed over at that event.
    // The registers come from the caller, who holds them at hand.
    bool write(const ControlRegisters& regs, std::uint8_t value) {
        if (joins_fifo_ahead(regs)) [[likely]] {
            fifo_.push(value);
            return false;
        }
        return write_and_send(value);
    }
    // IER's THRI rising: THR empty is raised at once when THR is empty, unless only a write may
    // raise it again (a faulty part).
    void transmit_interrupt_enabled() {
        if (fifo_.empty() && !thre_needs_write_) thre_ = true;
    }
    // Reading IIR while THR empty is the reported source clears it; on a faulty part only a
    // write may raise it again.
    void thre_reported(bool needs_write_again) {
        thre_ = false;
        if (needs_write_again) thre_needs_write_ = true;
    }
    // Loads the shift register when it is free, a character waits and nothing holds it.
    void start();
    void became_empty() { thre_ = true; }
    void clear();
    // What has begun by now leaves the FIFO (while handing over ahead).
    void catch_up() {
        if (ahead_.active() && events_.now() >= tsr_end_) catch_up_to_now();
    }
    // Back to one event a character: what was handed over and has not begun is taken back
    // from the far end, to be sent again as the chip's state then has it.
    void replan();
    // The chip goes: what was handed over and has not begun never goes out.
    void withdraw_ahead();

private:
    bool joins_fifo_ahead(const ControlRegisters& regs) const {
        return ahead_.active() && regs.fifo_mode && !thre_ && !thre_needs_write_ && event_.scheduled() &&
               fifo_.size() < regs.fifo_depth;
    }
    bool write_and_send(std::uint8_t value);
    bool held() const;
    void shift_register_empty();
    // Handing over ahead: whether the FIFO's characters may go to the line before they begin,
    // handing over those written since, the event when the last one handed over begins, and
    // the characters that have begun by now.
    bool may_hand_over() const;
    void hand_over();
    // Characters written while the FIFO drains go to the far end together, as one run, no later
    // than when the first of them begins: until then nothing there depends on them.
    void hand_over_later() {
        if (!event_.scheduled() && ahead_.has_waiting(fifo_)) plan_hand_over();
    }
    void plan_hand_over();
    void handed_over_begins();
    void catch_up_to_now();

    EventQueue& events_;
    TransmittingChip chip_;
    const ControlRegisters& regs_;
    const CharacterTiming& timing_;
    FixedRing<std::uint8_t> fifo_;
    bool tsr_busy_ = false;
    TimePoint tsr_end_{};
    // Which of the FIFO's characters are on the line already.
    TransmitAhead ahead_;
    ScheduledEvent event_{events_};
    bool thre_ = false;
    bool thre_needs_write_ = false;  // thre_not_reasserted: IER alone cannot raise it again
};

}  // namespace sim::hw
