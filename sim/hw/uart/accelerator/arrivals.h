// Characters a receiver knows whole before they land: the far end handed their stretches over
// early, the sender agrees on rate and framing and the wire idles at mark before each, so the
// stretch alone decides the character. They wait here, oldest first, with their instant, value
// and errors, until the chip lands them; landed ones stay just behind the head until they are
// read or something else must join the receive FIFO. What they do as they land (and so whether
// they need an event) is the chip's to decide; this ring only keeps them and where the receiver
// stood before them, so that they can be taken back and sampled after all.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/hw/line/early_frames.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/line/serial_receiver.h"
#include "sim/hw/uart/uart_registers.h"
#include "sim/hw/virtual_time.h"

namespace sim::hw {

class ArrivalRing {
public:
    // Instants in picoseconds fit 64 bits: only stretches in the first 53 days of virtual time
    // are taken whole.
    struct Arrival {
        TimePoint at{};  // when it lands: its stop bit's sample, to the nanosecond after
        // Its stretch (with the shape all arrivals share), to be put back on the wire's history
        // when a newer one reaches into it.
        std::int64_t edge = 0;
        std::int64_t stop_sample = 0;
        std::uint16_t levels = 0;
        std::uint8_t data = 0;
        std::uint8_t errors = 0;  // LSR PE (a character known whole has no other error)
    };
    // What every stretch among the arrivals has alike: its bit time, length (-1: it idles at mark
    // for good) and slot count. Kept once for them all: a stretch of another shape waits until
    // they have landed, and is sampled meanwhile.
    struct Shape {
        std::int64_t bit = 0;
        std::int64_t length = 0;
        std::uint8_t slots = 0;
        static Shape of(const LineFrame& frame) {
            return {static_cast<std::int64_t>(frame.bit),
                    frame.length < far_future ? static_cast<std::int64_t>(frame.length) : -1, frame.slots};
        }
        bool operator==(const Shape&) const = default;
    };
    // More than a transmit FIFO hands over ahead with a FIFO's worth not yet looked at; a power
    // of two.
    static constexpr std::size_t capacity = 64;

    // Waiting to land, and landed but still held here.
    std::size_t count() const { return count_; }
    std::size_t landed_count() const { return landed_; }
    std::size_t room() const { return capacity - count_ - landed_; }
    const Arrival& at(std::size_t i) const { return ring_[(head_ + i) & mask]; }
    const Arrival& landed_at(std::size_t i) const { return ring_[(head_ - landed_ + i) & mask]; }
    // Whether the first lands by `t`; when it lands (end_of_time without one).
    bool due_by(TimePoint t) const { return count_ != 0 && at(0).at <= t; }
    TimePoint next_due() const { return count_ != 0 ? at(0).at : end_of_time; }
    // How many of the first `most` land by `t`.
    std::size_t due_count(TimePoint t, std::size_t most) const {
        const Arrival* const ring = ring_.data();
        std::size_t due = 0;
        while (due < most && ring[(head_ + due) & mask].at <= t) ++due;
        return due;
    }
    std::size_t with_errors() const { return with_errors_; }
    // No two arrivals next to each other land further apart than this (it may overstate: it
    // counts those that have left since the ring was last empty), so that a deadline each puts
    // off by more needs no walk through them.
    Duration widest_gap() const { return widest_gap_; }
    // The first arrivals land at an event each: what they do when they land may have changed.
    std::size_t own_events() const { return own_events_; }
    void give_each_its_event() { own_events_ = count_; }

    // Receiving. A frame may follow the arrivals when it begins past the last one's stop sample,
    // on the same history of the wire as they, in a stretch alike, at the same framing, with room.
    bool reached_into_by(const LineFrame& frame) const {
        return count_ != 0 && frame.start <= at(count_ - 1).stop_sample;
    }
    bool may_follow(const LineFrame& frame, const SerialReceiver::Position& position,
                    LineFormat format) const {
        return count_ + landed_ != capacity && position.mark_serial == base_.mark_serial &&
               Shape::of(frame) == shape_ && format == format_;
    }
    // Where the receiver stands before the first, while there is none yet.
    void start_at(const SerialReceiver::Position& position) { base_ = position; }
    void push(const LineFrame& frame, const ReceivedCharacter& c, std::int64_t stop_sample,
              LineFormat format);
    // After frame `from - 1` of a run was received whole, the frames that follow it on alike;
    // returns how many.
    std::size_t push_run(SerialReceiver& receiver, const FrameRun& run, std::size_t from);

    // Landing. The first leaves the row; kept_landed() keeps the one just taken as landed.
    Arrival take_front() {
        const Arrival a = at(0);
        head_ = (head_ + 1) & mask;
        --count_;
        base_.resume = a.stop_sample;
        base_.mark_from = a.stop_sample;
        if (own_events_ != 0) --own_events_;
        if (a.errors) --with_errors_;
        return a;
    }
    void keep_landed() { ++landed_; }
    // The first `n`, without errors, land where they are.
    void land_in_place(std::size_t n) {
        const std::int64_t stop = at(n - 1).stop_sample;
        base_.resume = stop;
        base_.mark_from = stop;
        head_ = (head_ + n) & mask;
        count_ -= n;
        landed_ += n;
        own_events_ = own_events_ > n ? own_events_ - n : 0;
    }
    // The oldest landed character leaves (it carries no errors).
    std::uint8_t pop_landed() {
        const std::uint8_t data = landed_at(0).data;
        --landed_;
        return data;
    }
    void forget_landed() { landed_ = 0; }

    // Arrivals from the last back to the first that `from_here` selects are taken back; `receiver`
    // stands where it stood before them. With `put_back`, their stretches go back on its wire's
    // history to be sampled. True when it took any back.
    template <typename FromHere>
    bool take_back(SerialReceiver& receiver, FromHere from_here, bool put_back);
    // The parts of taking back: the first of the tail whose every arrival `from_here` selects
    // (count() if the last is not); where the receiver stood before arrival `i`; its stretch;
    // dropping from `first`.
    template <typename FromHere>
    std::size_t tail_from(FromHere from_here) const {
        std::size_t first = count_;
        while (first != 0 && from_here(at(first - 1))) --first;
        return first;
    }
    SerialReceiver::Position position_before(std::size_t i) const;
    LineFrame stretch(std::size_t i) const;
    void drop_from(std::size_t first);
    // The receiver's input is switched: what has not landed is lost.
    void drop_waiting() {
        count_ = 0;
        own_events_ = 0;
        with_errors_ = 0;
    }
    const Shape& shape() const { return shape_; }
    LineFormat format() const { return format_; }

    // The RX pin's level at `now` (picoseconds) as the newest stretch begun by then has it;
    // nothing when none has begun.
    std::optional<bool> pin_level(std::int64_t now) const;

private:
    static constexpr std::size_t mask = capacity - 1;

    std::array<Arrival, capacity> ring_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t landed_ = 0;  // before the head
    std::size_t own_events_ = 0;
    std::size_t with_errors_ = 0;
    Duration widest_gap_{};
    // Where the receiver stood before the first arrival.
    SerialReceiver::Position base_{};
    Shape shape_{};
    LineFormat format_{};  // the receiver's framing when the arrivals were read
};

template <typename FromHere>
bool ArrivalRing::take_back(SerialReceiver& receiver, FromHere from_here, bool put_back) {
    const std::size_t first = tail_from(from_here);
    if (first == count_) return false;
    const SerialReceiver::Position before = position_before(first);
    if (put_back) {
        for (std::size_t i = first; i < count_; ++i) receiver.put_back(stretch(i));
    }
    const Arrival overridden = at(first);
    drop_from(first);
    if (put_back) {
        // The first of them is sampled as the receiver would sample a character it knew from
        // its stretch once a newer one reaches into it: at its instant, as it began.
        receiver.resample_taken(before, overridden.edge, overridden.stop_sample, overridden.at, format_,
                                static_cast<Picoseconds>(shape_.bit));
    } else {
        receiver.rewind(before);
    }
    return true;
}

inline void ArrivalRing::push(const LineFrame& frame, const ReceivedCharacter& c, std::int64_t stop_sample,
                              LineFormat format) {
    if (count_ == 0) {
        shape_ = Shape::of(frame);
        format_ = format;
        widest_gap_ = Duration{};
    } else {
        widest_gap_ = std::max(widest_gap_, c.at - at(count_ - 1).at);
    }
    Arrival& a = ring_[(head_ + count_) & mask];
    a.at = c.at;
    a.edge = static_cast<std::int64_t>(frame.start);
    a.stop_sample = stop_sample;
    a.levels = frame.levels;
    a.data = c.data;
    a.errors = c.parity_error ? lsr_bits::pe : 0;
    if (a.errors) ++with_errors_;
    ++count_;
}

}  // namespace sim::hw
