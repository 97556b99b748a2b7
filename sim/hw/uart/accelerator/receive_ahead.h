// The receiving end of the accelerator: characters whose stretch alone decides them (the far end
// handed them over early, agreeing on rate and framing, the wire idle at mark before each) are
// known whole when they are handed over. They wait among the arrivals, with their instant,
// value and errors, and land in the receive FIFO when the chip is next looked at. Only an
// arrival that changes an output as it lands (the trigger level, an overrun, an error,
// automatic RTS, no FIFO) has an event, and this class owns it; whether a character may land
// unseen is the chip's to say (UartChip::lands_quietly), landing it is the chip's too, asked
// through the few calls AcceleratedChip grants.
#pragma once

#include <cstddef>
#include <optional>

#include "sim/hw/event_queue.h"
#include "sim/hw/line/early_frames.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/line/serial_receiver.h"
#include "sim/hw/uart/accelerator/accelerated_chip.h"
#include "sim/hw/uart/accelerator/arrivals.h"
#include "sim/hw/uart/control_registers.h"
#include "sim/hw/uart/receive_fifo.h"

namespace sim::hw {

class ReceiveAhead {
public:
    using Arrival = ArrivalRing::Arrival;

    ReceiveAhead(EventQueue& events, AcceleratedChip chip, ReceiveFifo& fifo, SerialReceiver& receiver,
                 const ControlRegisters& regs)
        : events_(events),
          chip_(chip),
          fifo_(fifo),
          receiver_(receiver),
          regs_(regs),
          arrivals_(fifo.arrivals()) {}
    ReceiveAhead(const ReceiveAhead&) = delete;
    ReceiveAhead& operator=(const ReceiveAhead&) = delete;

    // Receives `frame` whole when it can; false when the receiver must sample it.
    bool receive_whole(const LineFrame& frame) {
        if (!take_whole(frame)) return false;
        arrivals_taken();
        return true;
    }
    // A run of frames handed over early: each received whole when it can, else sampled.
    void receive_run(const FrameRun& run);
    // Lands the arrivals due by `t`, in order.
    void take_arrivals_until(TimePoint t);
    // The level a stretch known whole puts on RXD now (true: mark), which the receiver's history
    // does not hold; nothing when none has begun.
    std::optional<bool> rx_pin_level() const;
    // Whether a character the receiver samples may land later, without an event of its own,
    // `ahead` others landing before it (the receiver's DeferralPolicy).
    bool may_defer(const ReceivedCharacter& c, unsigned ahead);
    // What they do as they land may have changed: the arrivals waiting land at an event each.
    void give_each_its_event();
    // The one event for arrivals: when the first that changes an output lands; the same, once
    // the accesses of this instant are over.
    void plan_arrival_event();
    void plan_arrival_event_after_reads();
    // Takes arrivals back (ArrivalRing::take_back), and plans the arrival event again.
    template <typename FromHere>
    void take_back(FromHere from_here, bool put_back);
    // Before the rate or framing changes: arrivals whose start bit has not reached its middle
    // are received at the new ones, as the receiver does with a character it samples. True when
    // it took any back.
    bool take_back_unstarted();
    // The receiver's input is switched: what has not landed is lost. True when any was waiting.
    bool drop_waiting();
    // The far end takes back every stretch that starts at or after `from` (none has begun).
    void withdraw(Picoseconds from);

private:
    // Takes `frame` whole among the arrivals when it can; arrivals_taken() then plans for what
    // was taken, once for a row of them.
    bool take_whole(const LineFrame& frame);
    void arrivals_taken();
    // The first arrival that changes an output as it lands, if nothing is read meanwhile (a
    // read that takes the FIFO below its trigger level plans again); past the last if none.
    std::size_t first_arrival_with_event() const;
    void arrivals_due();
    void reads_over();

    EventQueue& events_;
    AcceleratedChip chip_;      // the model: whether a character lands quietly, and landing it
    ReceiveFifo& fifo_;         // the chip's, where characters land
    SerialReceiver& receiver_;  // the chip's, sampling what is not known whole
    const ControlRegisters& regs_;
    // Kept by the receive FIFO, which counts the landed ones as its own.
    ArrivalRing& arrivals_;
    ScheduledEvent arrival_event_{events_};
    ScheduledEvent reads_over_event_{events_};  // plan_arrival_event_after_reads
};

template <typename FromHere>
void ReceiveAhead::take_back(FromHere from_here, bool put_back) {
    if (arrivals_.take_back(receiver_, from_here, put_back)) plan_arrival_event();
}

}  // namespace sim::hw
