// A UART receiver's front end: finds start bits on the wire, samples each character at its own
// rate and framing, and hands the character on at the middle of its stop bit. One event per
// character at most; nothing per bit.
//
// A character whose stretch alone decides every sampled slot (the sender agrees on rate and
// framing) is known from its start bit: its value is read off the stretch at once. Its owner may
// then take it late, when it next looks, instead of at an event of its own: the owner says so
// when taking it could not change anything it drives.
//
// A sender may hand over stretches before they begin (a transmit FIFO draining at a steady
// rate): the characters they spell are known in a row, each with its own instant, and one that
// changes an output gets its event. The sender takes back any that have not begun when what it
// sends changes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "sim/hw/event_queue.h"
#include "sim/hw/line/frame_sampler.h"
#include "sim/hw/line/line_frame.h"

namespace sim::hw {

struct ReceivedCharacter {
    std::uint8_t data = 0;
    bool parity_error = false;
    bool framing_error = false;
    bool break_condition = false;
    TimePoint at{};  // when the stop bit was sampled, to the nanosecond after
};

// Where a receiver hands its characters: a plain function and the object it works on, called
// on every character without std::function's indirections.
struct CharacterSink {
    void (*take)(void* owner, const ReceivedCharacter& c) = nullptr;
    void* owner = nullptr;

    template <auto Method, typename T>
    static CharacterSink to(T* owner) {
        return CharacterSink{[](void* o, const ReceivedCharacter& c) { (static_cast<T*>(o)->*Method)(c); },
                             owner};
    }
    void operator()(const ReceivedCharacter& c) const { take(owner, c); }
};

// Asked, for a character known from its start, whether it may be taken late: true when taking
// it at `at` changes none of the owner's outputs, so that taking it at the next look is the same.
// `ahead` characters before it are still to be taken, all of them late.
struct DeferralPolicy {
    bool (*may_defer)(void* owner, const ReceivedCharacter& c, unsigned ahead) = nullptr;
    void* owner = nullptr;

    template <auto Method, typename T>
    static DeferralPolicy to(T* owner) {
        return DeferralPolicy{[](void* o, const ReceivedCharacter& c, unsigned ahead) {
                                  return (static_cast<T*>(o)->*Method)(c, ahead);
                              },
                              owner};
    }
};

class SerialReceiver {
public:
    SerialReceiver(EventQueue& events, CharacterSink sink, DeferralPolicy deferral = {});
    ~SerialReceiver();
    SerialReceiver(const SerialReceiver&) = delete;
    SerialReceiver& operator=(const SerialReceiver&) = delete;

    // Takes effect from the next start bit, as on a real UART.
    void set_format(LineFormat format, Picoseconds bit);
    LineFormat format() const { return format_; }
    Picoseconds bit_time() const { return bit_; }

    void frame_arrived(const LineFrame& frame);
    // The sender takes back every stretch that starts at or after `from` (none has begun).
    void withdraw(Picoseconds from);
    // The input was switched to another source (loopback on or off): the wire is taken as
    // idle from now, and a character being assembled is lost.
    void switch_source();

    // Where the receiver stands on the wire: where it looks for the next start bit, and since
    // when the wire has held mark (as of which stretch).
    struct Position {
        Picoseconds resume = 0;
        Picoseconds mark_from = 0;
        std::uint64_t mark_serial = 0;
    };
    Position position() const { return Position{resume_, mark_from_, mark_serial_}; }
    // The character a stretch spells, for the owner to take whole: when the receiver is idle, the
    // wire at mark before the stretch, and the stretch at the receiver's rate and framing with a
    // good stop bit and mark after it, nothing but that stretch decides the character. The
    // receiver then stands past it as if it had sampled it, without keeping the stretch: what
    // follows its stop sample is mark until a newer stretch. False (nothing changed) otherwise.
    // Instants and the stop sample's offset are in 64 bits (the first 53 days of virtual time).
    bool take_whole(const LineFrame& frame, ReceivedCharacter& c, std::int64_t& stop_sample);
    // After the character of frame `from - 1` of a run was taken whole, the frames from `from`
    // on follow it at the same rate and framing with mark between them: each is taken whole as
    // take_whole takes it, `most` at most, until one has a bad stop bit. For each,
    // `take(c, edge, stop_sample, levels)`; returns how many were taken.
    template <typename Take>
    std::size_t take_whole_run(const FrameRun& run, std::size_t from, std::size_t most, Take take);
    // Stretches of characters taken whole that a newer stretch reaches into, oldest first: they
    // are kept again, to be sampled.
    void put_back(const LineFrame& frame) { line_.add(frame); }
    // Characters taken whole were taken back or overridden from the one that found the receiver
    // at `to`: it stands there again and looks for start bits from there.
    void rewind(const Position& to);
    // A newer stretch reaches into a character taken whole, the oldest the receiver's owner
    // still had to land: the receiver stands at `to` again, drops what it knew after it, and
    // samples that character's stretch (put back first) at its own instant with the rate and
    // framing it began with, as it does a character known from its stretch that is overridden.
    void resample_taken(const Position& to, Picoseconds edge, Picoseconds stop_sample, TimePoint at,
                        LineFormat format, Picoseconds bit);

    // A character is being assembled or is known and still to be taken.
    bool busy() const { return pending_.scheduled() || known_count_ != 0; }
    // A character begun before the last change of rate or framing is still being sampled as it
    // began: it needs the wire's history back to its start edge, however many stretches at the
    // new rate come meanwhile.
    bool finishing_older_framing() const;
    bool line_level_now() const;

    // A character taken late is handed on once its instant has come: the owner calls this
    // before it looks at what the character changes.
    void catch_up() {
        if (known_count_ != 0 && head().deferred && events_.now() >= head().c.at) [[unlikely]]
            take_due();
    }
    // A character whose stop bit is sampled at this very instant is taken now, whether or not
    // its event has run yet: for an owner that decides on what arrived up to now, whatever order
    // the events of this instant run in.
    void take_due_now() {
        if (pending_.scheduled() && pending_.when() <= events_.now()) {
            pending_.cancel();
            complete();
        }
    }
    // The next character to be taken is to be taken late, and when it is due.
    bool deferring() const { return known_count_ != 0 && head().deferred; }
    TimePoint deferred_due() const { return head().c.at; }
    // A deadline that each character known and still to be taken puts off, in order, while it is
    // due by then: to `gap` after itself. (A receive time-out: a gap of `gap` between two
    // characters lets it come.)
    TimePoint put_off(TimePoint deadline, Duration gap) const {
        for (std::size_t i = 0; i < known_count_; ++i) {
            const TimePoint at = known_[(known_head_ + i) & (known_capacity - 1)].c.at;
            if (at > deadline) break;
            deadline = at + gap;
        }
        return deadline;
    }
    // The owner's outputs may now change when the characters known arrive: the next one gets its
    // event after all, and the others are asked again in turn.
    void stop_deferring();

private:
    // A character read off its stretch, in the order they arrive.
    struct Known {
        ReceivedCharacter c;
        Picoseconds edge = 0;
        Picoseconds stop_sample = 0;
        std::uint64_t serial = 0;  // the stretch it was read off
        std::int64_t bit = 0;      // the receiver's rate and format at its start
        LineFormat format{};
        bool ends_clean = false;  // nothing but mark follows its stop sample in its stretch
        bool deferred = false;    // to be taken at the next look after its instant
        bool sample = false;      // a newer stretch reaches into it: sampled bit by bit
    };
    // More than a transmit FIFO hands over ahead; a power of two.
    static constexpr std::size_t known_capacity = 32;
    Known& known_at(std::size_t i) { return known_[(known_head_ + i) & (known_capacity - 1)]; }
    const Known& head() const { return known_[known_head_]; }
    Known& back() { return known_at(known_count_ - 1); }

    void hunt(Picoseconds after);
    // A start bit begins at `edge`: the character is read off the stretch that just began there
    // (`arriving`, stretch number `serial`) when that stretch alone decides it, else sampled.
    void start_character(Picoseconds edge, const LineFrame* arriving, std::uint64_t serial);
    // The character begun at edge_, sampled bit by bit at the current rate and format: its
    // event at the stop sample.
    void plan_character();
    // After a change of rate or format, for the character being sampled.
    void retime_character();
    // The same for the characters known: the first whose start bit has not reached its middle
    // is sampled at the new rate and format, and those after it are searched for again.
    void retime_known();
    // Adds the character that stretch `serial` spells from its start, when it alone decides
    // every sampled slot. False (nothing changed) when it does not.
    bool read_off(const LineFrame& frame, std::uint64_t serial);
    // Value and errors from the levels of the sampled slots.
    static ReceivedCharacter decode(unsigned levels, LineFormat format);
    // Asks the owner about each known character in turn until one must have its event.
    void decide();
    void complete();
    void take_due();
    void take_head();
    // The known characters from `from` on are lost to a newer stretch that reaches into
    // the first of them: that one is sampled, the rest found again afterwards.
    void overridden(Picoseconds from);
    // After the last known character, read off stretch `serial`: the stretches that came after
    // it, in turn. `mark_after`: the wire holds mark from its stop sample to the end of its
    // stretch; `ends_clean`: no start bit follows in its stretch.
    void continue_after(std::uint64_t serial, bool mark_after, bool ends_clean);

    EventQueue& events_;
    CharacterSink sink_;
    DeferralPolicy deferral_;
    FrameSampler line_;
    LineFormat format_{};
    Picoseconds bit_ = 8'680'556;
    // Of the current format and rate: the slots sampled, and the stop bit's sample from the
    // start edge (0 when the bit time is too long for 64-bit arithmetic).
    unsigned sampled_slots_ = format_8n1.sampled_slots();
    std::int64_t stop_offset_ = 0;
    // A character being sampled bit by bit (no known characters then).
    LineFormat char_format_{};
    Picoseconds char_bit_ = 0;
    Picoseconds edge_ = 0;
    Picoseconds resume_ = -far_future;
    ScheduledEvent pending_{events_};
    std::array<Known, known_capacity> known_{};
    std::size_t known_head_ = 0;
    std::size_t known_count_ = 0;
    std::size_t deferred_count_ = 0;  // the first known characters, to be taken late
    // The wire holds mark from `mark_from_` on as long as no stretch newer than the
    // `mark_serial_`th has come: a stretch that starts later begins with a falling edge. At
    // power-on the wire idles at mark and no stretch has come.
    Picoseconds mark_from_ = -far_future;
    std::uint64_t mark_serial_ = 0;
};

inline ReceivedCharacter SerialReceiver::decode(unsigned levels, LineFormat format) {
    ReceivedCharacter c;
    const unsigned data_bits = format.data_bits;
    c.data = static_cast<std::uint8_t>((levels >> 1) & ((1u << data_bits) - 1u));
    bool any_mark = c.data != 0;
    unsigned slot = 1 + data_bits;
    if (format.parity != Parity::none) {
        const bool level = (levels >> slot++) & 1u;
        any_mark |= level;
        c.parity_error = level != (parity_bit(c.data, data_bits, format.parity) != 0);
    }
    const bool stop = (levels >> slot) & 1u;
    c.framing_error = !stop;
    c.break_condition = !stop && !any_mark;
    return c;
}

template <typename Take>
std::size_t SerialReceiver::take_whole_run(const FrameRun& run, std::size_t from, std::size_t most,
                                           Take take) {
    // Checked once for the run: each start lies past the stop sample before it (the wire holds
    // mark between), and every instant fits 64 bits as take_whole needs.
    constexpr Picoseconds latest_start = static_cast<Picoseconds>(1) << 62;
    const std::size_t end = std::min(run.size(), from + most);
    if (from == 0 || from >= end || run.step <= stop_offset_ ||
        run.first.start + static_cast<Picoseconds>(end - 1) * run.step >= latest_start)
        return 0;
    const auto step = static_cast<std::int64_t>(run.step);
    auto edge = static_cast<std::int64_t>(run.first.start) + static_cast<std::int64_t>(from) * step;
    const std::int64_t now_ns = events_.now().time_since_epoch().count();
    std::size_t i = from;
    for (; i < end; ++i, edge += step) {
        const std::uint16_t levels = run.levels[i];
        ReceivedCharacter c = decode(levels, format_);
        if (c.framing_error || (levels & 1u) != 0) break;
        const std::int64_t stop_sample = edge + stop_offset_;
        c.at = TimePoint{Duration{std::max((stop_sample + 999) / 1000, now_ns)}};
        take(c, edge, stop_sample, levels);
    }
    if (i != from) {
        resume_ = edge - step + stop_offset_;
        mark_from_ = resume_;
    }
    return i - from;
}

}  // namespace sim::hw
