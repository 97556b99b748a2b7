// A UART receiver's front end: finds start bits on the wire, samples each character at its own
// rate and framing, and hands the character on at the middle of its stop bit. One event per
// character at most; nothing per bit.
//
// A character whose stretch alone decides every sampled slot (the sender agrees on rate and
// framing) is known from its start bit: its value is read off the stretch at once. Its owner may
// then take it late, when it next looks, instead of at an event of its own: the owner says so
// when taking it could not change anything it drives.
#pragma once

#include <cstdint>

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
struct DeferralPolicy {
    bool (*may_defer)(void* owner, const ReceivedCharacter& c) = nullptr;
    void* owner = nullptr;

    template <auto Method, typename T>
    static DeferralPolicy to(T* owner) {
        return DeferralPolicy{
            [](void* o, const ReceivedCharacter& c) { return (static_cast<T*>(o)->*Method)(c); }, owner};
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
    // The input was switched to another source (loopback on or off): the wire is taken as
    // idle from now, and a character being assembled is lost.
    void switch_source();

    // A character is being assembled.
    bool busy() const;
    bool line_level_now() const;

    // A character taken late is handed on once its instant has come: the owner calls this
    // before it looks at what the character changes.
    void catch_up() {
        if (deferred_ && events_.now() >= known_.at) [[unlikely]]
            take_deferred();
    }
    // A character in flight that is to be taken late, and when it is due.
    bool deferring() const { return deferred_; }
    TimePoint deferred_due() const { return known_.at; }
    // The owner's outputs may now change when the character in flight arrives: it gets its
    // event after all.
    void stop_deferring();

private:
    void hunt(Picoseconds after);
    // A start bit begins at `edge`: sample the character at the current format and rate.
    // `arriving` is the stretch that just began there, if any.
    void start_character(Picoseconds edge, const LineFrame* arriving);
    // Reads the character off `frame` when that stretch alone decides it.
    bool read_off(const LineFrame& frame, Picoseconds stop_sample);
    // The path of a stretch from a sender that agrees on rate and framing, arriving on a wire
    // known to be at mark: the character is read off at once, without a search or a sample.
    // False when the stretch is not such a character; nothing has changed then.
    bool start_agreeing(const LineFrame& frame);
    // Value and errors from the levels of the sampled slots, in the character's own format.
    ReceivedCharacter decode(unsigned levels) const;
    void complete();
    void take_known();
    void take_deferred();

    EventQueue& events_;
    CharacterSink sink_;
    DeferralPolicy deferral_;
    FrameSampler line_;
    LineFormat format_{};
    Picoseconds bit_ = 8'680'556;
    // Of the current format and rate: the slots sampled, and the stop bit's sample from the
    // start edge (0 when the bit time is too long for the agreeing path's 64-bit arithmetic).
    unsigned sampled_slots_ = format_8n1.sampled_slots();
    std::int64_t stop_offset_ = 0;
    LineFormat char_format_{};
    Picoseconds char_bit_ = 0;
    Picoseconds edge_ = 0;
    Picoseconds resume_ = -far_future;
    EventId pending_ = EventId::none;
    // The character in flight read off its stretch: its value, its stop sample, and the
    // stretches on the wire then (a newer one means a search for the next start bit).
    bool known_valid_ = false;
    bool deferred_ = false;
    bool known_ends_clean_ = false;  // nothing but mark follows the stop sample in its stretch
    ReceivedCharacter known_{};
    Picoseconds known_stop_sample_ = 0;
    std::uint64_t known_added_ = 0;
    // The wire holds mark from `idle_from_` on as long as no stretch newer than the
    // `idle_added_`th has come: then a stretch starting later begins with a falling edge.
    Picoseconds idle_from_ = far_future;
    std::uint64_t idle_added_ = ~std::uint64_t{0};
};

}  // namespace sim::hw
