#include "sim/hw/line/frame_sampler.h"

#include <bit>

namespace sim::hw {

namespace {

bool frame_level(const LineFrame& f, Picoseconds t) {
    const Picoseconds offset = t - f.start;
    if (offset >= f.length) return true;
    const Picoseconds slot = divide(offset, f.bit);
    if (slot < f.slots) return (f.levels >> slot) & 1u;
    return f.tail_level;
}

// When slot `slot` of a character starting at `edge` is sampled: the middle of its bit time.
Picoseconds sample_time(Picoseconds edge, unsigned slot, Picoseconds bit) {
    return edge + (2 * static_cast<Picoseconds>(slot) + 1) * bit / 2;
}

}  // namespace

void FrameSampler::clear() { count_ = 0; }

void FrameSampler::withdraw(Picoseconds from) {
    while (count_ > 0 && at(0).start >= from) {
        newest_ = (newest_ + capacity - 1) % capacity;
        --count_;
        --added_;
    }
}

bool FrameSampler::level_at(Picoseconds t) const {
    for (std::size_t age = 0; age < count_; ++age) {
        const LineFrame& f = at(age);
        if (f.start <= t) return frame_level(f, t);
    }
    return true;
}

bool FrameSampler::newest_starts_with_falling_edge() const {
    if (count_ == 0) return false;
    const LineFrame& newest = at(0);
    // Its own level at its start: slot 0, or the tail when it has no slots.
    const bool starts_at_space =
        newest.length > 0 && (newest.slots > 0 ? (newest.levels & 1u) == 0 : !newest.tail_level);
    if (!starts_at_space) return false;
    // Just before it, the wire is the older stretches' (newer ones override older ones).
    const Picoseconds before = newest.start - 1;
    for (std::size_t age = 1; age < count_; ++age) {
        const LineFrame& f = at(age);
        if (f.start <= before) return frame_level(f, before);
    }
    return true;
}

std::optional<Picoseconds> FrameSampler::next_falling_edge(Picoseconds after) const {
    auto is_edge = [this](Picoseconds c) { return level_at(c) == false && level_at(c - 1) == true; };
    // A stretch overrides every older one from its start on, so from `after` on the wire is made
    // of the newest stretch that starts before `after` and the ones that start later: the search
    // begins there rather than at the oldest stretch kept.
    if (count_ == 0) return std::nullopt;
    // The usual case: the receiver looks on from inside the newest stretch (just past a stop
    // bit sampled). From `after` on the wire is that stretch alone and then idle mark, so the
    // edges are its own mark-to-space slot boundaries, with no search through the history.
    if (const LineFrame& newest = at(0); newest.start < after) {
        if (newest.end() <= after) return std::nullopt;
        const Picoseconds first_slot = divide(after - newest.start + newest.bit - 1, newest.bit);
        if (first_slot > newest.slots) return std::nullopt;
        const unsigned slot_mask = (1u << newest.slots) - 1u;
        const unsigned levels = (newest.levels & slot_mask) | (newest.tail_level ? 1u << newest.slots : 0u);
        const unsigned falls =
            (levels << 1) & ~levels & (slot_mask << 1) & ~((1u << static_cast<unsigned>(first_slot)) - 1u);
        if (falls == 0) return std::nullopt;
        const Picoseconds c = newest.start + static_cast<Picoseconds>(std::countr_zero(falls)) * newest.bit;
        if (c < newest.end()) return c;
        return std::nullopt;
    }
    std::size_t first = 0;
    while (first + 1 < count_ && at(first).start >= after) ++first;
    for (std::size_t age = first + 1; age-- > 0;) {
        const LineFrame& f = at(age);
        if (f.end() <= after && f.start < after) continue;
        if (f.start >= after && is_edge(f.start)) return f.start;
        // Slot boundaries where mark turns to space, as bits: bit s for slot s - 1 mark and slot
        // s space (slot `slots` being the tail), for s from 1 to `slots`.
        const unsigned slot_mask = (1u << f.slots) - 1u;
        const unsigned levels = (f.levels & slot_mask) | (f.tail_level ? 1u << f.slots : 0u);
        unsigned falls = (levels << 1) & ~levels & (slot_mask << 1);
        if (after > f.start) {
            // Only boundaries at or after `after`.
            const Picoseconds first_slot = divide(after - f.start + f.bit - 1, f.bit);
            falls = first_slot > f.slots ? 0u : falls & ~((1u << first_slot) - 1u);
        }
        for (; falls != 0; falls &= falls - 1) {
            const auto slot = static_cast<unsigned>(std::countr_zero(falls));
            const Picoseconds c = f.start + static_cast<Picoseconds>(slot) * f.bit;
            if (c < f.end() && is_edge(c)) return c;
        }
    }
    return std::nullopt;
}

const LineFrame* FrameSampler::sole_frame_for(Picoseconds edge, LineFormat format, Picoseconds bit) const {
    const unsigned slots = format.sampled_slots();
    const Picoseconds last_sample = sample_time(edge, slots - 1, bit);
    for (std::size_t age = 0; age < count_; ++age) {
        const LineFrame& f = at(age);
        if (f.start > last_sample) continue;  // starts after the character: no say in it
        if (f.start != edge || f.bit != bit || f.slots < slots || f.length <= last_sample - edge)
            return nullptr;
        return &f;
    }
    return nullptr;
}

SampledCharacter FrameSampler::sample(Picoseconds edge, LineFormat format, Picoseconds bit) const {
    SampledCharacter result;
    const LineFrame* sole = sole_frame_for(edge, format, bit);
    // With one stretch deciding every slot, the middle of slot i lies in the stretch's slot i:
    // its levels are read straight off instead of searched for through the history.
    auto sample_slot = [&](unsigned slot) {
        if (sole != nullptr) return ((sole->levels >> slot) & 1u) != 0;
        return level_at(sample_time(edge, slot, bit));
    };
    bool any_mark = false;
    if (sample_slot(0)) {
        result.valid_start = false;
        return result;
    }
    result.valid_start = true;
    unsigned slot = 1;
    if (sole != nullptr) {
        const unsigned mask = (1u << format.data_bits) - 1u;
        result.data = static_cast<std::uint8_t>((sole->levels >> 1) & mask);
        any_mark = result.data != 0;
        slot += format.data_bits;
    } else {
        for (unsigned i = 0; i < format.data_bits; ++i, ++slot) {
            const bool level = sample_slot(slot);
            any_mark |= level;
            result.data = static_cast<std::uint8_t>(result.data | (static_cast<unsigned>(level) << i));
        }
    }
    if (format.parity != Parity::none) {
        const bool level = sample_slot(slot++);
        any_mark |= level;
        const bool expected = parity_bit(result.data, format.data_bits, format.parity) != 0;
        result.parity_error = level != expected;
    }
    const bool stop = sample_slot(slot);
    result.stop_sample = sample_time(edge, slot, bit);
    result.framing_error = !stop;
    result.break_condition = !stop && !any_mark;
    return result;
}

}  // namespace sim::hw
