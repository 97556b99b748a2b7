#include "sim/hw/line/serial_receiver.h"

#include <algorithm>

namespace sim::hw {

namespace {

// Bit times up to this keep the stop sample's offset within 64 bits (about 1.1 s a bit).
constexpr Picoseconds longest_read_off_bit = static_cast<Picoseconds>(1) << 40;
constexpr std::uint64_t no_serial = ~std::uint64_t{0};

}  // namespace

SerialReceiver::SerialReceiver(EventQueue& events, CharacterSink sink, DeferralPolicy deferral)
    : events_(events), sink_(sink), deferral_(deferral) {
    set_format(format_, bit_);
}

SerialReceiver::~SerialReceiver() = default;

void SerialReceiver::set_format(LineFormat format, Picoseconds bit) {
    const bool changed = !(format == format_) || std::max<Picoseconds>(bit, 1) != bit_;
    format_ = format;
    bit_ = std::max<Picoseconds>(bit, 1);
    sampled_slots_ = format_.sampled_slots();
    stop_offset_ = bit_ < longest_read_off_bit ? (2 * static_cast<std::int64_t>(sampled_slots_ - 1) + 1) *
                                                     static_cast<std::int64_t>(bit_) / 2
                                               : 0;
    if (known_count_ != 0) {
        if (changed) retime_known();
    } else if (pending_.scheduled()) {
        retime_character();
    }
}

void SerialReceiver::retime_known() {
    // A character read off its stretch is no further on than one being sampled: until the
    // middle of its start bit it follows the new rate and format as retime_character has it.
    const Picoseconds now = to_picoseconds(events_.now());
    std::size_t first = 0;
    while (first < known_count_ && now >= known_at(first).edge + known_at(first).bit / 2) ++first;
    if (first == known_count_) return;
    if (pending_.scheduled() && first <= deferred_count_) pending_.cancel();
    Known& k = known_at(first);
    Picoseconds edge = k.edge;
    if (edge < now)
        edge = now - static_cast<Picoseconds>(static_cast<__int128>(now - edge) * bit_ /
                                              static_cast<Picoseconds>(k.bit));
    k.edge = edge;
    k.bit = static_cast<std::int64_t>(bit_);
    k.format = format_;
    k.stop_sample = edge + (2 * static_cast<Picoseconds>(format_.sampled_slots() - 1) + 1) * bit_ / 2;
    k.c.at = time_not_before(events_.now(), k.stop_sample);
    k.sample = true;
    if (k.deferred) {
        k.deferred = false;
        deferred_count_ = first;
    }
    known_count_ = first + 1;
    mark_serial_ = no_serial;
    decide();
}

void SerialReceiver::retime_character() {
    // Until the middle of its start bit the receiver has only counted sample clocks: it counts
    // the rest at the new rate and takes the character in the new format, as if its start edge
    // had come as many (new) sample clocks ago. Past that the character keeps what it began with.
    const Picoseconds now = to_picoseconds(events_.now());
    if (now >= edge_ + char_bit_ / 2) return;
    if (edge_ < now)
        edge_ = now - static_cast<Picoseconds>(static_cast<__int128>(now - edge_) * bit_ / char_bit_);
    pending_.cancel();
    plan_character();
}

bool SerialReceiver::finishing_older_framing() const {
    if (known_count_ == 0) return pending_.scheduled() && (char_bit_ != bit_ || !(char_format_ == format_));
    for (std::size_t i = 0; i < known_count_; ++i) {
        const Known& k = known_[(known_head_ + i) & (known_capacity - 1)];
        if (k.sample && (k.bit != static_cast<std::int64_t>(bit_) || !(k.format == format_))) return true;
    }
    return false;
}

bool SerialReceiver::line_level_now() const { return line_.level_at(to_picoseconds(events_.now())); }

void SerialReceiver::frame_arrived(const LineFrame& frame) {
    catch_up();
    // Whether the wire was at mark just before this stretch, as the last character left it.
    const bool after_mark = line_.added() == mark_serial_ && frame.start > mark_from_;
    line_.add(frame);
    const std::uint64_t serial = line_.added();
    if (known_count_ != 0) {
        if (frame.start <= back().stop_sample) return overridden(frame.start);
        // The next character in a row handed over ahead; anything else is searched for once the
        // characters known have been taken.
        if (after_mark && frame.start >= back().stop_sample) read_off(frame, serial);
        return;
    }
    if (pending_.scheduled()) return;
    // An idle receiver has already searched the wire from resume_ on and found no start bit, and
    // the new stretch changes the wire only from its own start: if that start is a falling edge
    // it is the first one, without a search through the history.
    if (frame.start >= resume_ && (after_mark || line_.newest_starts_with_falling_edge())) {
        start_character(frame.start, &frame, serial);
        return;
    }
    hunt(resume_);
}

void SerialReceiver::withdraw(Picoseconds from) {
    catch_up();
    line_.withdraw(from);
    bool lost_event = false;
    while (known_count_ != 0 && back().edge >= from) {
        // The character with the event is the first one not taken late.
        if (known_count_ - 1 == deferred_count_) lost_event = true;
        if (back().deferred) --deferred_count_;
        --known_count_;
    }
    if (known_count_ == 0 && pending_.scheduled() && edge_ >= from) lost_event = true;
    if (lost_event && pending_.scheduled()) {
        pending_.cancel();
    }
    if (mark_serial_ != no_serial && mark_serial_ > line_.added()) {
        mark_serial_ = no_serial;
        if (known_count_ != 0 && back().ends_clean && !back().c.framing_error) {
            mark_from_ = back().stop_sample;
            mark_serial_ = back().serial;
        }
    }
    decide();
}

void SerialReceiver::switch_source() {
    catch_up();
    if (pending_.scheduled()) {
        pending_.cancel();
    }
    known_count_ = 0;
    deferred_count_ = 0;
    const Picoseconds now = to_picoseconds(events_.now());
    line_.clear();
    line_.add(make_mark(now));
    resume_ = now;
    mark_from_ = now;
    mark_serial_ = line_.added();
}

void SerialReceiver::stop_deferring() {
    catch_up();
    if (deferred_count_ == 0) return;
    for (std::size_t i = 0; i < deferred_count_; ++i) known_at(i).deferred = false;
    deferred_count_ = 0;
    pending_.reschedule_at(head().c.at, EventCall::to<&SerialReceiver::complete>(this));
}

void SerialReceiver::hunt(Picoseconds after) {
    if (busy()) return;
    const auto edge = line_.next_falling_edge(after);
    if (!edge) return;
    start_character(*edge, nullptr, 0);
}

void SerialReceiver::start_character(Picoseconds edge, const LineFrame* arriving, std::uint64_t serial) {
    if (arriving != nullptr && read_off(*arriving, serial)) return;
    edge_ = edge;
    plan_character();
}

void SerialReceiver::plan_character() {
    char_format_ = format_;
    char_bit_ = bit_;
    const Picoseconds stop_sample =
        edge_ + (2 * static_cast<Picoseconds>(char_format_.sampled_slots() - 1) + 1) * char_bit_ / 2;
    pending_.schedule_at(time_not_before(events_.now(), stop_sample),
                         EventCall::to<&SerialReceiver::complete>(this));
}

bool SerialReceiver::read_off(const LineFrame& frame, std::uint64_t serial) {
    // The stretch decides every sampled slot when it runs at the receiver's rate, starts with
    // space, spells out every sampled slot and lasts past the stop sample; a newer stretch that
    // starts before the stop sample undoes this when it arrives.
    if (stop_offset_ == 0 || frame.bit != bit_ || frame.slots < sampled_slots_ || (frame.levels & 1u) != 0 ||
        frame.length <= stop_offset_ || known_count_ == known_capacity)
        return false;
    Known& k = known_at(known_count_);
    ++known_count_;
    k.c = decode(frame.levels, format_);
    k.edge = frame.start;
    k.stop_sample = frame.start + stop_offset_;
    k.c.at = time_not_before(events_.now(), k.stop_sample);
    k.serial = serial;
    k.bit = static_cast<std::int64_t>(bit_);
    k.format = format_;
    // Past its stop bit the stretch holds mark to its end: no start bit follows in it.
    k.ends_clean = frame.slots == sampled_slots_ && frame.tail_level;
    k.deferred = false;
    k.sample = false;
    if (k.ends_clean && !k.c.framing_error) {
        mark_from_ = k.stop_sample;
        mark_serial_ = serial;
    } else {
        mark_serial_ = no_serial;
    }
    if (!pending_.scheduled()) decide();
    return true;
}

bool SerialReceiver::take_whole(const LineFrame& frame, ReceivedCharacter& c, std::int64_t& stop_sample) {
    constexpr Picoseconds latest_start = static_cast<Picoseconds>(1) << 62;
    if (busy() || line_.added() != mark_serial_ || frame.bit != bit_ || frame.slots != sampled_slots_ ||
        (frame.levels & 1u) != 0 || !frame.tail_level || stop_offset_ == 0)
        return false;
    if (frame.start <= mark_from_ || frame.start < resume_ || frame.start >= latest_start ||
        frame.length <= stop_offset_)
        return false;
    c = decode(frame.levels, format_);
    if (c.framing_error) return false;
    stop_sample = static_cast<std::int64_t>(frame.start) + stop_offset_;
    const TimePoint sampled{Duration{(stop_sample + 999) / 1000}};
    c.at = std::max(sampled, events_.now());
    resume_ = stop_sample;
    mark_from_ = stop_sample;
    return true;
}

void SerialReceiver::rewind(const Position& to) {
    resume_ = to.resume;
    mark_from_ = to.mark_from;
    mark_serial_ = to.mark_serial <= line_.added() ? to.mark_serial : no_serial;
    hunt(resume_);
}

void SerialReceiver::resample_taken(const Position& to, Picoseconds edge, Picoseconds stop_sample,
                                    TimePoint at, LineFormat format, Picoseconds bit) {
    pending_.cancel();
    known_count_ = 0;
    deferred_count_ = 0;
    resume_ = to.resume;
    mark_from_ = to.mark_from;
    mark_serial_ = no_serial;
    Known& k = known_at(0);
    k = Known{};
    k.c.at = at;
    k.edge = edge;
    k.stop_sample = stop_sample;
    k.bit = static_cast<std::int64_t>(bit);
    k.format = format;
    k.sample = true;
    known_count_ = 1;
    decide();
}

void SerialReceiver::decide() {
    while (!pending_.scheduled() && deferred_count_ < known_count_) {
        Known& k = known_at(deferred_count_);
        if (!k.sample && k.ends_clean && deferral_.may_defer != nullptr &&
            deferral_.may_defer(deferral_.owner, k.c, static_cast<unsigned>(deferred_count_))) {
            k.deferred = true;
            ++deferred_count_;
        } else {
            pending_.schedule_at(k.c.at, EventCall::to<&SerialReceiver::complete>(this));
        }
    }
}

void SerialReceiver::overridden(Picoseconds from) {
    std::size_t first = 0;
    while (known_at(first).stop_sample < from) ++first;
    if (pending_.scheduled() && first <= deferred_count_) {
        pending_.cancel();
    }
    known_count_ = first + 1;
    Known& k = back();
    k.sample = true;
    if (k.deferred) {
        k.deferred = false;
        deferred_count_ = first;
    }
    mark_serial_ = no_serial;
    decide();
}

void SerialReceiver::complete() {
    if (known_count_ != 0) {
        // The character this event is for, after those before it that were to be taken late.
        take_due();
        if (known_count_ != 0 && !pending_.scheduled() && deferred_count_ == 0 &&
            head().c.at <= events_.now())
            take_head();
        decide();
        return;
    }
    const SampledCharacter c = line_.sample(edge_, char_format_, char_bit_);
    if (!c.valid_start) {
        // A pulse shorter than half a bit: no character, look again just past it.
        resume_ = edge_ + char_bit_ / 2;
        hunt(resume_);
        return;
    }
    // After a break the receiver waits for mark before it looks for the next start bit; the
    // falling-edge search does exactly that, since it needs mark before space.
    resume_ = c.stop_sample;
    sink_(ReceivedCharacter{c.data, c.parity_error, c.framing_error, c.break_condition, events_.now()});
    hunt(resume_);
}

void SerialReceiver::take_due() {
    while (known_count_ != 0 && head().deferred && events_.now() >= head().c.at) take_head();
}

void SerialReceiver::take_head() {
    // Out of the row before it is handed on, so that the owner may look again meanwhile.
    Known& k = known_[known_head_];
    known_head_ = (known_head_ + 1) & (known_capacity - 1);
    --known_count_;
    if (k.deferred) --deferred_count_;
    if (k.sample) [[unlikely]] {
        const SampledCharacter c = line_.sample(k.edge, k.format, k.bit);
        if (!c.valid_start) {
            resume_ = k.edge + k.bit / 2;
        } else {
            resume_ = c.stop_sample;
            sink_(
                ReceivedCharacter{c.data, c.parity_error, c.framing_error, c.break_condition, events_.now()});
        }
        hunt(resume_);
        return;
    }
    resume_ = k.stop_sample;
    const ReceivedCharacter c = k.c;
    const std::uint64_t serial = k.serial;
    const bool ends_clean = k.ends_clean;
    sink_(c);
    if (known_count_ == 0) continue_after(serial, ends_clean && !c.framing_error, ends_clean);
}

void SerialReceiver::continue_after(std::uint64_t serial, bool mark_after, bool ends_clean) {
    if (busy()) return;
    // Only a stretch newer than the character's, or the rest of its own, can hold a start bit.
    if (ends_clean && line_.added() == serial) return;
    if (mark_after) {
        // The stretches after it, one character each, while they follow on at mark.
        for (std::uint64_t next = serial + 1; next <= line_.added(); ++next) {
            const LineFrame* frame = line_.by_serial(next);
            if (frame == nullptr || mark_serial_ != next - 1 || frame->start <= mark_from_ ||
                frame->start < resume_ || !read_off(*frame, next))
                break;
        }
        if (busy()) return;
    }
    hunt(resume_);
}

}  // namespace sim::hw
