// The recent history of one wire as a receiver sees it, and the arithmetic that samples it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/hw/line/line_frame.h"

namespace sim::hw {

struct SampledCharacter {
    bool valid_start = false;  // false: the start bit had gone by mid-bit (a glitch)
    std::uint8_t data = 0;
    bool parity_error = false;
    bool framing_error = false;
    bool break_condition = false;  // every sampled slot, stop bit included, was space
    Picoseconds stop_sample = 0;   // when the stop bit was sampled
};

class FrameSampler {
public:
    // Stretches come in the order they start on the wire.
    void add(const LineFrame& frame) {
        newest_ = (newest_ + 1) % capacity;
        frames_[newest_] = frame;
        if (count_ < capacity) ++count_;
        ++added_;
    }
    void clear();
    // Takes back the newest stretches that start at or after `from`.
    void withdraw(Picoseconds from);
    // The stretch numbered `serial` (see added()), while it is kept.
    const LineFrame* by_serial(std::uint64_t serial) const {
        if (serial == 0 || serial > added_ || added_ - serial >= count_) return nullptr;
        return &at(static_cast<std::size_t>(added_ - serial));
    }

    // Level of the wire at `t` (true: mark).
    bool level_at(Picoseconds t) const;
    // Whether the newest stretch begins with a mark-to-space transition at its start: what an
    // idle receiver asks of each stretch as it arrives.
    bool newest_starts_with_falling_edge() const;
    // The first mark-to-space transition at or after `after`.
    std::optional<Picoseconds> next_falling_edge(Picoseconds after) const;
    // A character whose start bit begins at `edge`, sampled in the middle of each bit time of
    // the receiver's own format and rate.
    SampledCharacter sample(Picoseconds edge, LineFormat format, Picoseconds bit) const;

    // Stretches added so far, less those taken back (a serial number for the newest one).
    std::uint64_t added() const { return added_; }

private:
    // Enough stretches for a receiver running a few times slower than its sender, with what a
    // transmit FIFO hands over ahead.
    static constexpr std::size_t capacity = 32;
    const LineFrame& at(std::size_t age) const {
        return frames_[(newest_ + capacity - age) % capacity];
    }  // 0: newest
    // The stretch that decides every slot sampled from `edge` at `bit`, if one stretch alone
    // does: it starts at `edge`, runs at `bit`, spells out every sampled slot, and nothing newer
    // starts before the last sample. The common case of two ends that agree on rate.
    const LineFrame* sole_frame_for(Picoseconds edge, LineFormat format, Picoseconds bit) const;

    std::array<LineFrame, capacity> frames_{};
    std::size_t newest_ = 0;
    std::size_t count_ = 0;
    std::uint64_t added_ = 0;
};

}  // namespace sim::hw
