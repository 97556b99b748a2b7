// A line that misbehaves on purpose: bit errors at a rate or in bursts, short pulses to space,
// the sender disconnected for a while, and a delay with jitter. The damage is done to the
// stretches of the wire (flipped bit slots, a pulse laid over what was sent, mark while dropped,
// later instants), so the receiving UART's own sampling decides what each damaged character
// becomes. Everything random is drawn from the seed in the order the line is used, so the same
// seed gives the same damage at the same virtual instants however fast the host runs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "sim/hw/event_queue.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/line/serial_device.h"

namespace sim::hw {

// xoshiro256** seeded through splitmix64: the same sequence on every host and standard library
// (the library's distributions are not, so damage drawn through them would differ by build).
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed);
    std::uint64_t next();
    // Uniform in (0, 1]: never 0, so that its logarithm is finite.
    double unit();
    // Failures before the first success of trials that succeed with probability `p`
    // (geometric); UINT64_MAX for p = 0.
    std::uint64_t geometric(double p);

private:
    std::array<std::uint64_t, 4> state_{};
};

inline constexpr Duration longest_glitch = std::chrono::seconds(1);

struct ImpairmentSettings {
    double bit_error_rate = 0;  // 0 to 1, of the bit slots sent
    double mean_burst = 0;      // bits; 0 or 1: each bit in error on its own
    double glitches_per_second = 0;
    Duration glitch_width{};  // up to longest_glitch
    Duration delay{};
    Duration jitter{};  // up to this much more delay, drawn per character
    std::uint64_t seed = 1;

    bool damages() const {
        return bit_error_rate > 0 || (glitches_per_second > 0 && glitch_width > Duration::zero()) ||
               delay > Duration::zero() || jitter > Duration::zero();
    }
    friend bool operator==(const ImpairmentSettings&, const ImpairmentSettings&) = default;
};

struct ImpairmentCounters {
    std::uint64_t bits = 0;  // bit slots that went through
    std::uint64_t bits_flipped = 0;
    std::uint64_t bursts = 0;  // runs of flipped bits the error model began
    std::uint64_t glitches = 0;
    std::uint64_t drops = 0;

    friend bool operator==(const ImpairmentCounters&, const ImpairmentCounters&) = default;
};

// Which bit slots come out inverted: runs of good bits and runs of bad ones, each of a seeded
// geometric length. Independent errors are bad runs of one bit; the burst model is the two-state
// good/bad (Gilbert-Elliott) channel with every bit of a bad run inverted, so that a bad run
// lasts `mean_burst` bits on average and the share of bad bits is the error rate.
class BitErrorModel {
public:
    BitErrorModel(double rate, double mean_burst, std::uint64_t seed);
    // The next `count` bits (at most 16): bit i set when the i-th is inverted. Counts them.
    std::uint32_t next_flips(unsigned count, ImpairmentCounters& counters) {
        if (bad_left_ == 0 && good_left_ >= count) {
            good_left_ -= count;
            return 0;
        }
        return flips_slowly(count, counters);
    }

private:
    std::uint32_t flips_slowly(unsigned count, ImpairmentCounters& counters);
    void begin_good_run();
    void begin_bad_run();

    bool bursty_ = false;
    double good_to_bad_ = 0;  // per good bit
    double bad_to_good_ = 1;  // per bad bit
    SeededRandom random_;
    std::uint64_t good_left_ = 0;
    std::uint64_t bad_left_ = 0;
};

// A decorator on one direction of a cable: the sender's stretches go through it to the far end,
// damaged as its settings say. It takes no stretches early, so a sender hands each over as it
// begins. Destroy it only once the sender no longer sends to it.
class ImpairedLine final : public LineSink {
public:
    ImpairedLine(EventQueue& events, LineSink& far, const ImpairmentSettings& settings);
    ~ImpairedLine();
    ImpairedLine(const ImpairedLine&) = delete;
    ImpairedLine& operator=(const ImpairedLine&) = delete;

    LineSink& far() const { return far_; }
    // The random damage starts afresh from the seed; a character being sent keeps what it has
    // had so far and takes the new settings from its next bit.
    void set_settings(const ImpairmentSettings& settings);
    const ImpairmentSettings& settings() const { return settings_; }
    const ImpairmentCounters& counters() const { return counters_; }

    // One pulse to space from now, laid over whatever the wire carries.
    void glitch(Duration width);
    // The sender disconnected for `length` from now: its data line idles at mark and the modem
    // lines it drives read inactive at the far end. A drop during a drop lasts to the later end.
    void drop(Duration length);
    bool dropped() const { return dropped_; }

    void line_frame(const LineFrame& frame) override;
    void line_rts(bool asserted) override;
    void line_dtr(bool asserted) override;

private:
    // A stretch as the sender sent it, once through the error model, and where the delay put it.
    struct Sent {
        LineFrame original;
        Picoseconds shift = 0;
        std::uint32_t flips = 0;
    };

    void restart_from_seed();
    // Onto the wire in start order: it overrides every stretch put before it from its start on.
    void put(const LineFrame& stretch);
    void deliver(const LineFrame& stretch);
    void deliver_due();
    void plan_delivery();
    // A pulse to space over [at, at + width), the wire as it was before from then on.
    void pulse(Picoseconds at, Picoseconds width);
    void plan_random_glitch();
    void random_glitch();
    void drop_over();
    Picoseconds next_shift(const LineFrame& frame);
    // The sender's character in flight takes flips from the current error model from its
    // first bit that has not begun; `drawn_in_bursts`: whether the model before it was bursty.
    void redraw_rest_of_character(bool drawn_in_bursts);

    EventQueue& events_;
    LineSink& far_;
    ImpairmentSettings settings_;
    ImpairmentCounters counters_;
    BitErrorModel errors_;
    SeededRandom glitch_random_;
    SeededRandom jitter_random_;
    // Stretches put on the wire that begin later, earliest first, and the last one delivered.
    std::deque<LineFrame> waiting_;
    LineFrame delivered_{};
    bool any_delivered_ = false;
    Sent last_sent_{};
    bool any_sent_ = false;
    Picoseconds last_shift_ = 0;
    EventId delivery_event_ = EventId::none;
    EventId glitch_event_ = EventId::none;
    EventId drop_event_ = EventId::none;
    TimePoint drop_end_{};
    bool dropped_ = false;
    bool rts_ = false;
    bool dtr_ = false;
    bool sender_in_break_ = false;
};

}  // namespace sim::hw
