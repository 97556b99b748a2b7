#include "sim/hw/line/serial_receiver.h"

#include <algorithm>

namespace sim::hw {

namespace {

// Bit times up to this keep the agreeing path's products within 64 bits (about 1.1 s a bit).
constexpr Picoseconds longest_agreeing_bit = static_cast<Picoseconds>(1) << 40;

}  // namespace

SerialReceiver::SerialReceiver(EventQueue& events, CharacterSink sink, DeferralPolicy deferral)
    : events_(events), sink_(sink), deferral_(deferral) {
    set_format(format_, bit_);
}

SerialReceiver::~SerialReceiver() {
    if (pending_ != EventId::none) events_.cancel(pending_);
}

void SerialReceiver::set_format(LineFormat format, Picoseconds bit) {
    format_ = format;
    bit_ = std::max<Picoseconds>(bit, 1);
    sampled_slots_ = format_.sampled_slots();
    stop_offset_ = bit_ < longest_agreeing_bit ? (2 * static_cast<std::int64_t>(sampled_slots_ - 1) + 1) *
                                                     static_cast<std::int64_t>(bit_) / 2
                                               : 0;
}

bool SerialReceiver::busy() const { return pending_ != EventId::none || deferred_; }

bool SerialReceiver::line_level_now() const { return line_.level_at(to_picoseconds(events_.now())); }

void SerialReceiver::frame_arrived(const LineFrame& frame) {
    catch_up();
    // Whether the wire was at mark just before this stretch, as the last character left it.
    const bool after_mark = line_.added() == idle_added_ && frame.start > idle_from_;
    line_.add(frame);
    if (known_valid_ && frame.start <= known_stop_sample_) {
        // A newer stretch reaches into the character in flight: it is sampled bit by bit after all.
        known_valid_ = false;
        if (deferred_) {
            deferred_ = false;
            pending_ = events_.schedule_at(known_.at, EventCall::to<&SerialReceiver::complete>(this));
        }
    }
    if (busy()) return;
    if (after_mark && frame.start >= resume_ && start_agreeing(frame)) return;
    // An idle receiver has already searched the wire from resume_ on and found no start bit, and
    // the new stretch changes the wire only from its own start: if that start is a falling edge
    // it is the first one, without a search through the history.
    if (frame.start >= resume_ && line_.newest_starts_with_falling_edge()) {
        start_character(frame.start, &frame);
        return;
    }
    hunt(resume_);
}

void SerialReceiver::switch_source() {
    catch_up();
    if (pending_ != EventId::none) {
        events_.cancel(pending_);
        pending_ = EventId::none;
    }
    deferred_ = false;
    known_valid_ = false;
    const Picoseconds now = to_picoseconds(events_.now());
    line_.clear();
    line_.add(make_mark(now));
    resume_ = now;
    idle_from_ = now;
    idle_added_ = line_.added();
}

void SerialReceiver::stop_deferring() {
    catch_up();
    if (!deferred_) return;
    deferred_ = false;
    pending_ = events_.schedule_at(known_.at, EventCall::to<&SerialReceiver::complete>(this));
}

void SerialReceiver::hunt(Picoseconds after) {
    if (busy()) return;
    const auto edge = line_.next_falling_edge(after);
    if (!edge) return;
    start_character(*edge, nullptr);
}

void SerialReceiver::start_character(Picoseconds edge, const LineFrame* arriving) {
    edge_ = edge;
    char_format_ = format_;
    char_bit_ = bit_;
    const Picoseconds stop_sample =
        edge_ + (2 * static_cast<Picoseconds>(char_format_.sampled_slots() - 1) + 1) * char_bit_ / 2;
    const TimePoint when = time_not_before(events_.now(), stop_sample);
    known_valid_ = arriving != nullptr && read_off(*arriving, stop_sample);
    if (known_valid_) {
        known_.at = when;
        if (known_ends_clean_ && deferral_.may_defer != nullptr &&
            deferral_.may_defer(deferral_.owner, known_)) {
            deferred_ = true;
            return;
        }
    }
    pending_ = events_.schedule_at(when, EventCall::to<&SerialReceiver::complete>(this));
}

bool SerialReceiver::read_off(const LineFrame& frame, Picoseconds stop_sample) {
    // The stretch decides every sampled slot when it starts at the edge, runs at the receiver's
    // rate, spells out every sampled slot and lasts past the stop sample; a newer stretch that
    // starts before the stop sample undoes this when it arrives.
    const unsigned slots = char_format_.sampled_slots();
    if (frame.start != edge_ || frame.bit != char_bit_ || frame.slots < slots ||
        frame.length <= stop_sample - edge_)
        return false;
    if ((frame.levels & 1u) != 0) return false;  // no start bit at its middle
    const ReceivedCharacter c = decode(frame.levels);
    known_ = c;
    known_stop_sample_ = stop_sample;
    known_added_ = line_.added();
    // Past its stop bit the stretch holds mark to its end: no start bit follows in it.
    known_ends_clean_ = frame.slots == slots && frame.tail_level;
    return true;
}

ReceivedCharacter SerialReceiver::decode(unsigned levels) const {
    ReceivedCharacter c;
    const unsigned data_bits = char_format_.data_bits;
    c.data = static_cast<std::uint8_t>((levels >> 1) & ((1u << data_bits) - 1u));
    bool any_mark = c.data != 0;
    unsigned slot = 1 + data_bits;
    if (char_format_.parity != Parity::none) {
        const bool level = (levels >> slot++) & 1u;
        any_mark |= level;
        c.parity_error = level != (parity_bit(c.data, data_bits, char_format_.parity) != 0);
    }
    const bool stop = (levels >> slot) & 1u;
    c.framing_error = !stop;
    c.break_condition = !stop && !any_mark;
    return c;
}

bool SerialReceiver::start_agreeing(const LineFrame& frame) {
    // A character of exactly the receiver's slots at its rate, starting with space after mark,
    // lasting past its stop sample and then holding mark: every sampled slot is its own.
    if (stop_offset_ == 0 || frame.bit != bit_ || frame.slots != sampled_slots_ || !frame.tail_level ||
        (frame.levels & 1u) != 0 || frame.length <= stop_offset_)
        return false;
    edge_ = frame.start;
    char_format_ = format_;
    char_bit_ = bit_;
    known_ = decode(frame.levels);
    known_stop_sample_ = frame.start + stop_offset_;
    known_.at = time_not_before(events_.now(), known_stop_sample_);
    known_added_ = line_.added();
    known_ends_clean_ = true;
    known_valid_ = true;
    if (deferral_.may_defer != nullptr && deferral_.may_defer(deferral_.owner, known_)) {
        deferred_ = true;
        return true;
    }
    pending_ = events_.schedule_at(known_.at, EventCall::to<&SerialReceiver::complete>(this));
    return true;
}

void SerialReceiver::complete() {
    pending_ = EventId::none;
    if (known_valid_) return take_known();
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

void SerialReceiver::take_known() {
    known_valid_ = false;
    resume_ = known_stop_sample_;
    const ReceivedCharacter c = known_;
    const bool search = !known_ends_clean_ || line_.added() != known_added_;
    if (!search && !c.framing_error) {
        // The stop bit and all after it are mark, and nothing newer has come.
        idle_from_ = known_stop_sample_;
        idle_added_ = known_added_;
    }
    sink_(c);
    // Only a stretch newer than the character's, or the rest of its own, can hold a start bit.
    if (search) hunt(resume_);
}

void SerialReceiver::take_deferred() {
    deferred_ = false;
    take_known();
}

}  // namespace sim::hw
