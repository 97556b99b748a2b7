#include "sim/hw/uart/accelerator/arrivals.h"

#include <algorithm>

namespace sim::hw {

std::size_t ArrivalRing::push_run(SerialReceiver& receiver, const FrameRun& run, std::size_t from) {
    // Filled in through locals: the ring's own fields would be read again after every byte
    // stored.
    Arrival* const ring = ring_.data();
    std::size_t next = head_ + count_;
    std::size_t with_errors = 0;
    const std::size_t taken = receiver.take_whole_run(
        run, from, room(),
        [&](const ReceivedCharacter& c, std::int64_t edge, std::int64_t stop_sample, std::uint16_t levels) {
            Arrival& a = ring[next++ & mask];
            a.at = c.at;
            a.edge = edge;
            a.stop_sample = stop_sample;
            a.levels = levels;
            a.data = c.data;
            a.errors = c.parity_error ? lsr_bits::pe : 0;
            with_errors += c.parity_error;
        });
    if (taken != 0) {
        // Each lands one frame step after the one before, rounded up to the nanosecond (or all
        // at once, when their stop samples are past); the first of them after the last before.
        const std::size_t before = count_;
        count_ += taken;
        if (before == 0) widest_gap_ = Duration{};
        Duration widest = Duration{(static_cast<std::int64_t>(run.step) + 999) / 1000};
        if (before != 0) widest = std::max(widest, at(before).at - at(before - 1).at);
        widest_gap_ = std::max(widest_gap_, widest);
    }
    with_errors_ += with_errors;
    return taken;
}

SerialReceiver::Position ArrivalRing::position_before(std::size_t i) const {
    if (i == 0) return base_;
    const Picoseconds stop = at(i - 1).stop_sample;
    return SerialReceiver::Position{stop, stop, base_.mark_serial};
}

LineFrame ArrivalRing::stretch(std::size_t i) const {
    const Arrival& a = at(i);
    LineFrame frame;
    frame.start = a.edge;
    frame.bit = shape_.bit;
    frame.length = shape_.length >= 0 ? shape_.length : far_future;
    frame.levels = a.levels;
    frame.slots = shape_.slots;
    frame.tail_level = true;
    return frame;
}

void ArrivalRing::drop_from(std::size_t first) {
    for (std::size_t i = first; i < count_; ++i) {
        if (at(i).errors) --with_errors_;
    }
    count_ = first;
    own_events_ = std::min(own_events_, count_);
}

std::optional<bool> ArrivalRing::pin_level(std::int64_t now) const {
    // A stretch known whole is not in the receiver's history; the newest one begun decides.
    for (std::size_t i = count_; i-- != 0;) {
        const Arrival& a = at(i);
        if (a.edge > now) continue;
        const std::int64_t offset = now - a.edge;
        if (shape_.length >= 0 && offset >= shape_.length) return true;
        const std::int64_t slot = offset / shape_.bit;
        return slot >= shape_.slots || ((a.levels >> slot) & 1u) != 0;
    }
    return std::nullopt;
}

}  // namespace sim::hw
