// Handing over ahead: while the transmit FIFO drains at a steady rate to a far end that takes
// stretches early, its characters go to the line as they are written, each with the instant it
// will begin, and the FIFO level, THRE and TEMT follow from time. This keeps how many of the
// FIFO's first characters are on the line already and builds the runs that carry them; the
// chip keeps its FIFO, shift register and events, and decides when to hand over at all.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/hw/line/early_frames.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/uart/fixed_ring.h"
#include "sim/hw/virtual_time.h"

namespace sim::hw {

class TransmitAhead {
public:
    // Characters handed over ahead at most: what the far end keeps of a line's recent history.
    static constexpr std::size_t most_ahead = 16;

    // How the transmitter frames a character now: the frame less its data and start, the
    // framing that fills it in, and the character time (a whole number of nanoseconds).
    struct Framing {
        const LineFrame& frame_template;
        LineFormat format;
        Duration character_time;
    };

    bool active() const { return active_; }
    void start() { active_ = true; }
    // The first `ahead()` characters of the FIFO are on the line already, to begin one character
    // time after another from `tsr_end` (when the character in the shift register has gone).
    std::size_t ahead() const { return ahead_; }
    // Characters written since the last hand-over wait in the FIFO.
    bool has_waiting(const FixedRing<std::uint8_t>& fifo) const { return fifo.size() > ahead_; }
    // When the last character handed over begins, and when the next one would.
    TimePoint last_begins(TimePoint tsr_end, Duration character_time) const {
        return tsr_end + static_cast<std::int64_t>(ahead_ - 1) * character_time;
    }
    TimePoint next_begins(TimePoint tsr_end, Duration character_time) const {
        return tsr_end + static_cast<std::int64_t>(ahead_) * character_time;
    }

    // Hands the FIFO's characters not yet handed over to `peer`, as one run, so that at most
    // `most_ahead` are ahead.
    void hand_over(const FixedRing<std::uint8_t>& fifo, const Framing& framing, TimePoint tsr_end,
                   EarlyFrameEnd& peer);
    // Of the characters handed over, those that have begun by `now` (at least one, `now` being
    // past `tsr_end`): they are no longer ahead; returns how many.
    std::size_t begun_by(TimePoint now, TimePoint tsr_end, Duration character_time) {
        const auto begun =
            std::min<std::int64_t>(static_cast<std::int64_t>(ahead_), (now - tsr_end) / character_time + 1);
        ahead_ -= static_cast<std::size_t>(begun);
        return static_cast<std::size_t>(begun);
    }
    // Back to one event a character: what has not begun is taken back from `peer` (if any).
    void stop(TimePoint tsr_end, EarlyFrameEnd* peer);
    // The shift register ran empty with nothing ahead.
    void finished() { active_ = false; }

private:
    bool active_ = false;
    std::size_t ahead_ = 0;
};

// Inline: the chip hands over about once a character written.
inline void TransmitAhead::hand_over(const FixedRing<std::uint8_t>& fifo, const Framing& framing,
                                     TimePoint tsr_end, EarlyFrameEnd& peer) {
    const std::size_t limit = std::min(fifo.size(), most_ahead);
    if (ahead_ >= limit) return;
    // One run: each frame is the template with its data bits and parity filled in; a character
    // time is a whole number of nanoseconds, so the starts step in picoseconds exactly.
    const LineFormat& format = framing.format;
    std::array<std::uint16_t, most_ahead> levels;
    const std::size_t count = limit - ahead_;
    const unsigned data_mask = (1u << format.data_bits) - 1u;
    const unsigned parity_slot = 1u + format.data_bits;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t data = fifo[ahead_ + i];
        unsigned level = framing.frame_template.levels | (static_cast<unsigned>(data) & data_mask) << 1;
        if (format.parity != Parity::none)
            level |= parity_bit(data, format.data_bits, format.parity) << parity_slot;
        levels[i] = static_cast<std::uint16_t>(level);
    }
    FrameRun run;
    run.first = framing.frame_template;
    run.first.start = to_picoseconds(tsr_end + static_cast<std::int64_t>(ahead_) * framing.character_time);
    run.step = static_cast<Picoseconds>(framing.character_time.count()) * 1000;
    run.levels = std::span<const std::uint16_t>(levels.data(), count);
    ahead_ = limit;
    peer.receive_early_frames(run);
}

}  // namespace sim::hw
