/*
 * Damages one direction of a serial line on its way to the far end. The bit error model inverts
 * bit slots, the jitter stream moves stretches later, glitches lay pulses to space over the wire,
 * and drops hold mark and take the modem lines away. All the randomness comes from three streams
 * derived from one seed, so a change to one kind of damage leaves the draws of the others where
 * they were. Every stretch goes through put(), which keeps the pending ones in start order; each
 * new stretch cuts off those starting at or after it, and due stretches reach the far end at once
 * or from a scheduled event. A settings change restarts every stream from the seed and redraws the
 * part of the character in flight that has not begun.
 */
#include "sim/hw/line/impairment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace sim::hw {

namespace {

// Advances `x` by a fixed step and returns a mixed value, so repeated calls expand one seed into
// several independent words.
std::uint64_t splitmix64(std::uint64_t& x) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Each kind of damage draws from its own stream of the seed, so that adding glitches to a line
// leaves its bit errors where they were.
enum class Stream : std::uint64_t { bit_errors = 1, glitches = 2, jitter = 3 };
// Gives each kind of damage a distinct seed from the single user seed.
std::uint64_t stream_seed(std::uint64_t seed, Stream stream) {
    return seed ^ (static_cast<std::uint64_t>(stream) * 0xd1b54a32d192ed03ULL);
}

// Duration counts nanoseconds; the count is widened to 128 bits before the multiply so it cannot
// overflow.
Picoseconds picoseconds_of(Duration d) { return static_cast<Picoseconds>(d.count()) * 1000; }

}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
    // `seed` is a copy that splitmix64 advances, so the four state words differ from one another.
    for (auto& word : state_) word = splitmix64(seed);
}

std::uint64_t SeededRandom::next() {
    // The result is taken from state_[1] before the state words are mixed; the order of the XORs
    // that follow is part of the sequence.
    const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = std::rotl(state_[3], 45);
    return result;
}

// The top 53 bits plus one, scaled by 2^-53, give a value in (0, 1]: a raw 0 gives 2^-53 and the
// largest gives exactly 1.0.
double SeededRandom::unit() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }

std::uint64_t SeededRandom::geometric(double p) {
    constexpr std::uint64_t never = UINT64_MAX;
    if (p <= 0) return never;
    if (p >= 1) return 0;
    // Inverse transform of a uniform draw. For example, p = 0.5 and unit() = 0.3 give ln 0.3 / ln
    // 0.5 = 1.74, so the result is 1 failure.
    const double failures = std::floor(std::log(unit()) / std::log1p(-p));
    // Counts too large for 64 bits map to never, and so does a NaN p, since every comparison with
    // NaN is false.
    if (!(failures < 1.8e19)) return never;
    return static_cast<std::uint64_t>(failures);
}

BitErrorModel::BitErrorModel(double rate, double mean_burst, std::uint64_t seed)
    : bursty_(mean_burst > 1), random_(seed) {
    if (bursty_) {
        // The share of bad bits is mean_bad / (mean_bad + mean_good), with mean_bad = mean_burst.
        bad_to_good_ = 1 / mean_burst;
        // Solves rate = m / (m + G) for the good-run mean G = 1/good_to_bad. With rate 0.01 and m
        // = 4 this gives 0.002525, so G is about 396 bits and 4/400 of all bits are bad.
        good_to_bad_ = rate >= 1 ? 1 : std::min(1.0, rate / (mean_burst * (1 - rate)));
    } else {
        good_to_bad_ = rate;
    }
    begin_good_run();
}

void BitErrorModel::begin_good_run() {
    // Independent errors: the good bits between two bad ones of a Bernoulli stream. Bursts: a
    // good run lasts at least one bit, so that two bursts never merge into one.
    good_left_ = random_.geometric(good_to_bad_);
    // The extra bit is skipped for never, which would otherwise wrap to zero.
    if (bursty_ && good_left_ != UINT64_MAX) ++good_left_;
}

void BitErrorModel::begin_bad_run() { bad_left_ = bursty_ ? 1 + random_.geometric(bad_to_good_) : 1; }

// Walks bit by bit: good bits are consumed from good_left_, and each bad run that begins is
// counted once as a burst.
std::uint32_t BitErrorModel::flips_slowly(unsigned count, ImpairmentCounters& counters) {
    std::uint32_t flips = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (bad_left_ == 0) {
            if (good_left_ > 0) {
                --good_left_;
                continue;
            }
            begin_bad_run();
            ++counters.bursts;
        }
        flips |= 1u << i;
        ++counters.bits_flipped;
        if (--bad_left_ == 0) begin_good_run();
    }
    return flips;
}

// The three generators are built with placeholder seeds only because they have no default
// constructor; restart_from_seed replaces them at once.
ImpairedLine::ImpairedLine(EventQueue& events, LineSink& far, const ImpairmentSettings& settings)
    : events_(events),
      far_(far),
      settings_(settings),
      errors_(0, 0, 0),
      glitch_random_(0),
      jitter_random_(0) {
    restart_from_seed();
}

ImpairedLine::~ImpairedLine() {
    // Cancels pending events so that none calls back into a destroyed line.
    for (EventId id : {delivery_event_, glitch_event_, drop_event_}) {
        if (id != EventId::none) events_.cancel(id);
    }
}

void ImpairedLine::set_settings(const ImpairmentSettings& settings) {
    // Taken before the settings are overwritten, because the redraw must recount the bursts that
    // the old model drew.
    const bool drawn_in_bursts = settings_.mean_burst > 1;
    settings_ = settings;
    restart_from_seed();
    redraw_rest_of_character(drawn_in_bursts);
}

void ImpairedLine::restart_from_seed() {
    errors_ = BitErrorModel(settings_.bit_error_rate, settings_.mean_burst,
                            stream_seed(settings_.seed, Stream::bit_errors));
    glitch_random_ = SeededRandom(stream_seed(settings_.seed, Stream::glitches));
    jitter_random_ = SeededRandom(stream_seed(settings_.seed, Stream::jitter));
    // The pending glitch was timed with the old stream and rate, so it is cancelled and planned
    // again.
    if (glitch_event_ != EventId::none) events_.cancel(glitch_event_);
    glitch_event_ = EventId::none;
    plan_random_glitch();
}

void ImpairedLine::redraw_rest_of_character(bool drawn_in_bursts) {
    if (!any_sent_ || last_sent_.original.slots == 0) return;
    const LineFrame& original = last_sent_.original;
    const Picoseconds now = to_picoseconds(events_.now());
    // The first slot that has not begun on the sender's side.
    const Picoseconds into = now - original.start;
    // Slot index plus one, so a slot already under way keeps its damage. Example: 2.5 bits in
    // gives divide = 2, so first = 3 and slots 3 onwards are redrawn.
    const unsigned first = into < 0 ? 0u : static_cast<unsigned>(divide(into, original.bit)) + 1u;
    if (first >= original.slots) return;
    const unsigned rest = original.slots - first;
    const std::uint32_t rest_mask = ((1u << rest) - 1u) << first;
    // What was drawn for those slots is taken back: its flips, and the bursts that began there.
    // Independent errors are bursts of one bit; bursts of the two-state model never touch, so
    // one began at each flipped slot after one that was not.
    const std::uint32_t withdrawn = last_sent_.flips & rest_mask;
    // Example: flips 0b1101000 with first = 3 gives 0x68 & ~0xD0 = 0x28, which is two bursts,
    // beginning at slots 3 and 5.
    const std::uint32_t begun = drawn_in_bursts ? withdrawn & ~(last_sent_.flips << 1u) : withdrawn;
    counters_.bits_flipped -= static_cast<unsigned>(std::popcount(withdrawn));
    counters_.bursts -=
        std::min<std::uint64_t>(counters_.bursts, static_cast<unsigned>(std::popcount(begun)));
    last_sent_.flips = (last_sent_.flips & ~rest_mask) | (errors_.next_flips(rest, counters_) << first);
    LineFrame resent = original;
    // The resent stretch begins at slot `first` with the same shift and ends where the original
    // did; put() then replaces whatever was pending from that slot on.
    resent.levels = static_cast<std::uint16_t>((original.levels ^ last_sent_.flips) >> first);
    resent.start = original.start + static_cast<Picoseconds>(first) * original.bit + last_sent_.shift;
    resent.slots = static_cast<std::uint8_t>(rest);
    resent.length = original.end() + last_sent_.shift - resent.start;
    put(resent);
}

Picoseconds ImpairedLine::next_shift(const LineFrame& frame) {
    // A nonzero earlier shift still goes through the ordering rule below, so a stretch does not
    // jump ahead of the last one delivered late.
    if (settings_.delay == Duration::zero() && settings_.jitter == Duration::zero() && last_shift_ == 0)
        return 0;
    Picoseconds shift = picoseconds_of(settings_.delay);
    if (settings_.jitter > Duration::zero()) {
        shift += static_cast<Picoseconds>(static_cast<double>(settings_.jitter.count()) * 1000.0 *
                                          jitter_random_.unit());
    }
    if (!any_sent_) return shift;
    // A serial line keeps order: a character is never earlier on the wire than the end of the
    // one before it, and one that overrides the one before (a break ending, say) keeps its place.
    const Picoseconds gap = frame.start - last_sent_.original.end();
    if (gap < 0) return last_sent_.shift;
    // Example: the previous stretch ended at 100 with shift 50, and this one starts at 110 (gap
    // 10) with a draw of 20; max(20, 40) puts it at 150, the shifted end of the previous one.
    return std::max(shift, last_sent_.shift - gap);
}

void ImpairedLine::line_frame(const LineFrame& frame) {
    // Recorded even while dropped, so drop_over can restore a break the sender still holds.
    sender_in_break_ = frame.slots == 0 && !frame.tail_level && frame.length == open_ended;
    if (dropped_) return;
    Sent sent{frame, 0, 0};
    if (frame.slots > 0) {
        counters_.bits += frame.slots;
        sent.flips = errors_.next_flips(frame.slots, counters_);
    }
    sent.shift = next_shift(frame);
    last_shift_ = sent.shift;
    last_sent_ = sent;
    any_sent_ = true;
    LineFrame damaged = frame;
    damaged.levels = static_cast<std::uint16_t>(frame.levels ^ sent.flips);
    damaged.start += sent.shift;
    put(damaged);
}

void ImpairedLine::line_rts(bool asserted) {
    // Kept while dropped so drop_over can restore the level the sender last drove.
    rts_ = asserted;
    if (!dropped_) far_.line_rts(asserted);
}

void ImpairedLine::line_dtr(bool asserted) {
    dtr_ = asserted;
    if (!dropped_) far_.line_dtr(asserted);
}

void ImpairedLine::put(const LineFrame& stretch) {
    while (!waiting_.empty() && waiting_.back().start >= stretch.start) waiting_.pop_back();
    if (waiting_.empty() && stretch.start <= to_picoseconds(events_.now())) {
        if (delivery_event_ != EventId::none) events_.cancel(delivery_event_);
        delivery_event_ = EventId::none;
        deliver(stretch);
        return;
    }
    waiting_.push_back(stretch);
    // A size of one means it is the new front; otherwise the planned event already serves an
    // earlier front.
    if (waiting_.size() == 1) plan_delivery();
}

void ImpairedLine::deliver(const LineFrame& stretch) {
    delivered_ = stretch;
    any_delivered_ = true;
    far_.line_frame(stretch);
}

void ImpairedLine::plan_delivery() {
    if (delivery_event_ != EventId::none) events_.cancel(delivery_event_);
    delivery_event_ = EventId::none;
    if (waiting_.empty()) return;
    // Rounded up to a whole nanosecond and never before now.
    delivery_event_ = events_.schedule_at(time_not_before(events_.now(), waiting_.front().start),
                                          EventCall::to<&ImpairedLine::deliver_due>(this));
}

void ImpairedLine::deliver_due() {
    delivery_event_ = EventId::none;
    const Picoseconds now = to_picoseconds(events_.now());
    // Delivers every due stretch in start order, then plans for the next front.
    while (!waiting_.empty() && waiting_.front().start <= now) {
        const LineFrame stretch = waiting_.front();
        waiting_.pop_front();
        deliver(stretch);
    }
    plan_delivery();
}

void ImpairedLine::glitch(Duration width) {
    if (dropped_ || width <= Duration::zero()) return;
    pulse(to_picoseconds(events_.now()), picoseconds_of(width));
}

void ImpairedLine::pulse(Picoseconds at, Picoseconds width) {
    ++counters_.glitches;
    const Picoseconds end = at + width;
    // The stretch that decides the wire where the pulse ends, as things stood, and those that
    // begin after it: the wire goes on as they have it.
    const LineFrame* deciding = any_delivered_ && delivered_.start <= end ? &delivered_ : nullptr;
    std::vector<LineFrame> after;
    for (const LineFrame& waiting : waiting_) {
        if (waiting.start <= end)
            deciding = &waiting;
        else
            after.push_back(waiting);
    }
    LineFrame spike;
    spike.start = at;
    spike.bit = width;
    spike.slots = 1;
    spike.levels = 0;
    spike.length = width;
    spike.tail_level = true;
    LineFrame rest{};
    bool has_rest = false;
    if (deciding != nullptr && end < deciding->end()) {
        const LineFrame& d = *deciding;
        const Picoseconds slots_end = d.start + static_cast<Picoseconds>(d.slots) * d.bit;
        if (d.slots > 0 && end < slots_end) {
            // The pulse ends inside a bit slot: the line holds that slot's level to its end, and
            // the slots after it follow as they were.
            const auto slot = static_cast<unsigned>(divide(end - d.start, d.bit));
            const Picoseconds boundary = d.start + static_cast<Picoseconds>(slot + 1) * d.bit;
            spike.tail_level = ((d.levels >> slot) & 1u) != 0;
            spike.length = boundary - at;
            if (boundary < d.end()) {
                rest = d;
                rest.start = boundary;
                rest.slots = static_cast<std::uint8_t>(d.slots - slot - 1);
                rest.levels = static_cast<std::uint16_t>(d.levels >> (slot + 1));
                rest.length = d.end() - boundary;
                has_rest = true;
            }
        } else {
            spike.tail_level = d.tail_level;
            spike.length = d.end() - at;
        }
    }
    put(spike);
    if (has_rest) put(rest);
    // put(spike) cut every waiting stretch starting at or after the pulse, so the later ones are
    // put back.
    for (const LineFrame& stretch : after) put(stretch);
}

void ImpairedLine::plan_random_glitch() {
    if (settings_.glitches_per_second <= 0 || settings_.glitch_width <= Duration::zero()) return;
    // Poisson arrivals: the wait to the next one is exponential.
    const double seconds = -std::log(glitch_random_.unit()) / settings_.glitches_per_second;
    const double nanoseconds = std::min(seconds * 1e9, 1e18);
    const Duration wait{std::max<Duration::rep>(1, static_cast<Duration::rep>(nanoseconds))};
    glitch_event_ =
        events_.schedule_at(later_by(events_.now(), wait), EventCall::to<&ImpairedLine::random_glitch>(this));
}

void ImpairedLine::random_glitch() {
    glitch_event_ = EventId::none;
    glitch(settings_.glitch_width);
    // Each glitch plans the next, keeping the chain going until the settings stop it.
    plan_random_glitch();
}

void ImpairedLine::drop(Duration length) {
    // Counted on every call, including a nested drop that ends no later and is ignored.
    ++counters_.drops;
    const TimePoint end = later_by(events_.now(), length);
    if (!dropped_) {
        dropped_ = true;
        // Mark from now cuts off whatever the sender had on the wire; stretches it sends while
        // dropped are discarded in line_frame.
        put(make_mark(to_picoseconds(events_.now())));
        far_.line_rts(false);
        far_.line_dtr(false);
    } else if (end <= drop_end_) {
        return;
    }
    if (drop_event_ != EventId::none) events_.cancel(drop_event_);
    drop_end_ = end;
    drop_event_ = events_.schedule_at(end, EventCall::to<&ImpairedLine::drop_over>(this));
}

void ImpairedLine::drop_over() {
    drop_event_ = EventId::none;
    dropped_ = false;
    far_.line_rts(rts_);
    far_.line_dtr(dtr_);
    // A sender still in an open-ended break would be back at space, so the break restarts from
    // now.
    if (sender_in_break_) put(make_break(to_picoseconds(events_.now())));
}

}  // namespace sim::hw
