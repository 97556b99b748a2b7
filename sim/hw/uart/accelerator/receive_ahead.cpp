#include "sim/hw/uart/accelerator/receive_ahead.h"

#include <algorithm>

#include "sim/hw/uart/accelerator/accelerated_chip_calls.h"

namespace sim::hw {

bool ReceiveAhead::take_whole(const LineFrame& frame) {
    // Landed arrivals take room in the ring until they are read: past half of it, they join
    // the chip's own FIFO instead.
    if (arrivals_.landed_count() > ArrivalRing::capacity / 2) [[unlikely]]
        fifo_.settle_landed();
    if (arrivals_.count() != 0) {
        if (arrivals_.reached_into_by(frame)) {
            // A newer stretch reaches into characters known whole: they are sampled after all.
            take_back([&frame](const Arrival& a) { return a.stop_sample >= frame.start; }, true);
            return false;
        }
        if (!arrivals_.may_follow(frame, receiver_.position(), receiver_.format())) return false;
    }
    receiver_.catch_up();
    // Where the receiver stands before the first arrival; each later one stands past the one
    // before it.
    if (arrivals_.count() == 0) arrivals_.start_at(receiver_.position());
    ReceivedCharacter c;
    std::int64_t stop_sample = 0;
    if (!receiver_.take_whole(frame, c, stop_sample)) return false;
    arrivals_.push(frame, c, stop_sample, receiver_.format());
    return true;
}

void ReceiveAhead::arrivals_taken() {
    chip_.due_no_later_than(arrivals_.next_due());
    if (!arrival_event_.scheduled()) plan_arrival_event();
    fifo_.arm_timeout();
}

void ReceiveAhead::receive_run(const FrameRun& run) {
    // The first frame settles whether the receiver stands idle at mark and agrees with the
    // sender; those after it then follow on alike, checked once for the run. What was taken is
    // planned for before the receiver samples anything, and once for the row.
    bool taken = false;
    for (std::size_t i = 0; i < run.size();) {
        const LineFrame frame = run.frame(i++);
        if (!take_whole(frame)) {
            if (taken) arrivals_taken();
            taken = false;
            receiver_.frame_arrived(frame);
            continue;
        }
        taken = true;
        // The run's frames share the shape of the one before it, received whole.
        i += arrivals_.push_run(receiver_, run, i);
    }
    if (taken) arrivals_taken();
}

bool ReceiveAhead::may_defer(const ReceivedCharacter& c, unsigned ahead) {
    // Below the trigger level and without errors, a character in FIFO mode changes no output
    // when it lands: neither INTR (no trigger, no line status) nor RTS (no automatic hold).
    // Only the time-out must count from it, so a check is set up for it now. `ahead` characters
    // land before it, each of them without an event either.
    if (!chip_.accelerating() || c.parity_error || c.framing_error || c.break_condition) return false;
    if (!chip_.lands_quietly(fifo_.level() + arrivals_.count() + ahead, 0)) return false;
    chip_.due_no_later_than(c.at);
    const TimePoint first_landing = arrivals_.count() != 0 ? arrivals_.next_due()
                                    : ahead != 0           ? receiver_.deferred_due()
                                                           : c.at;
    fifo_.expect_landing(first_landing);
    return true;
}

std::size_t ReceiveAhead::first_arrival_with_event() const {
    if (arrivals_.own_events() != 0 || !chip_.lands_unwatched()) return 0;
    // The FIFO's level as each lands: the one that reaches the trigger level, or else the one
    // that finds the FIFO full. Automatic RTS changes its hold only there (and on reads).
    const std::size_t level = fifo_.level();
    std::size_t first = level < regs_.rx_trigger    ? regs_.rx_trigger - level - 1
                        : level >= regs_.fifo_depth ? 0
                                                    : regs_.fifo_depth - level;
    if (arrivals_.with_errors() != 0) {
        for (std::size_t i = 0; i < first && i < arrivals_.count(); ++i) {
            if (arrivals_.at(i).errors) return i;
        }
    }
    return first;
}

void ReceiveAhead::plan_arrival_event() {
    arrival_event_.cancel();
    if (const std::size_t first = first_arrival_with_event(); first < arrivals_.count())
        arrival_event_.schedule_at(arrivals_.at(first).at, EventCall::to<&ReceiveAhead::arrivals_due>(this));
}

std::optional<bool> ReceiveAhead::rx_pin_level() const {
    return arrivals_.pin_level(events_.now().time_since_epoch().count() * 1000);
}

void ReceiveAhead::plan_arrival_event_after_reads() {
    if (!reads_over_event_.scheduled())
        reads_over_event_.schedule_before_time_moves(EventCall::to<&ReceiveAhead::reads_over>(this));
}

void ReceiveAhead::arrivals_due() {
    take_arrivals_until(events_.now());
    // An interrupt raised is usually served at once by a handler whose reads change what comes
    // next (the trigger level reached again, or an overrun): the next event is planned once they
    // are over, before time moves on.
    if (chip_.interrupt_output() && arrivals_.count() != 0)
        plan_arrival_event_after_reads();
    else
        plan_arrival_event();
}

void ReceiveAhead::reads_over() {
    // The reads took whatever was due.
    if (arrivals_.due_by(events_.now())) take_arrivals_until(events_.now());
    plan_arrival_event();
}

void ReceiveAhead::take_arrivals_until(TimePoint t) {
    // The common case lands as a run, without a copy: arrivals without errors that find room in
    // the FIFO, with the time-out check set, change no output but the trigger level reached (and
    // with it automatic RTS's hold), once for them all. They stay where they are in the ring.
    if (arrivals_.with_errors() == 0 && chip_.lands_unwatched() && fifo_.timeout_counting()) {
        const std::size_t level = fifo_.level();
        const std::size_t room = level < regs_.fifo_depth ? regs_.fifo_depth - level : 0;
        const std::size_t landing = arrivals_.due_count(t, std::min(room, arrivals_.count()));
        if (landing != 0) {
            const TimePoint last = arrivals_.at(landing - 1).at;
            arrivals_.land_in_place(landing);
            chip_.landed_in_place(level, landing, last);
        }
    }
    while (arrivals_.due_by(t)) {
        // Below the trigger level with the time-out check set, a character without errors only
        // joins the FIFO, and no output changes: it lands where it is. Anything else joins
        // the chip's own FIFO behind those landed before it.
        const bool quiet =
            chip_.lands_quietly(fifo_.level(), arrivals_.at(0).errors) && fifo_.timeout_counting();
        if (!quiet) fifo_.settle_landed();
        // Out of the row before it lands, so that the chip may look again meanwhile.
        const Arrival a = arrivals_.take_front();
        if (quiet) {
            arrivals_.keep_landed();
            fifo_.landed_in_place_one(a.at);
            continue;
        }
        chip_.land(a);
    }
}

void ReceiveAhead::give_each_its_event() {
    if (arrivals_.count() == 0) return;
    arrivals_.give_each_its_event();
    plan_arrival_event();
}

bool ReceiveAhead::take_back_unstarted() {
    if (arrivals_.count() == 0) return false;
    // Those due have landed at the old rate; the others go back on the wire's history, the first
    // of them to be sampled as the receiver samples a character it knew whole.
    chip_.catch_up();
    const std::int64_t now = to_picoseconds(events_.now());
    const std::int64_t half_bit = arrivals_.shape().bit / 2;
    const std::size_t before = arrivals_.count();
    take_back([now, half_bit](const Arrival& a) { return now < a.edge + half_bit; }, true);
    return arrivals_.count() != before;
}

bool ReceiveAhead::drop_waiting() {
    const bool dropping = arrivals_.count() != 0;
    arrivals_.drop_waiting();
    arrival_event_.cancel();
    return dropping;
}

void ReceiveAhead::withdraw(Picoseconds from) {
    receiver_.withdraw(from);
    take_back([from](const Arrival& a) { return a.edge >= from; }, false);
    // The time-out check may have been put off for characters that now never come.
    if (fifo_.timeout_check_set()) fifo_.rearm_timeout();
}

}  // namespace sim::hw
