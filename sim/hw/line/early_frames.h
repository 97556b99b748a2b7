// Stretches handed over before they begin, between two ends that both take part.
//
// A sender whose transmit FIFO drains at a steady rate knows when each of its characters will
// begin as soon as it is written: it may hand them to the far end at once, each with its instant,
// when the far end takes them early. It takes back those that have not begun when what it sends
// changes, and the far end tells it when how it receives changes. None of this is on the wire:
// it only saves events. So a cable carries frames and modem lines, and joins two ends this way
// only when both take part and nothing stands between them (a plain cable); an end without a
// peer gets every stretch as it begins.
#pragma once

#include "sim/hw/line/line_frame.h"

namespace sim::hw {

class EarlyFrameEnd {
public:
    // The far end across a plain cable, or null: no peer, or something stands between the two.
    // The end takes back from its old peer whatever it handed over that has not begun.
    virtual void set_early_peer(EarlyFrameEnd* peer) = 0;

    // As the receiving end: whether it takes stretches of this framing and bit time before they
    // begin (an end takes only what it would know whole: where the two ends disagree, what the
    // wire carries must be sampled as it comes), a row of them handed over in one call, and
    // those taken back (every one that starts at or after `from`).
    virtual bool takes_early_frames(LineFormat format, Picoseconds bit) const = 0;
    virtual void receive_early_frames(const FrameRun& run) = 0;
    virtual void withdraw_frames(Picoseconds from) = 0;

    // As the sending end: the far end receives differently now, so what was handed over early
    // is handed over again as it begins.
    virtual void peer_reception_changed() = 0;

protected:
    ~EarlyFrameEnd() = default;
};

// A device that takes part through a part of its own (a UART chip, through its accelerator), so
// that the device itself stays a plain serial device.
class EarlyFrameDevice {
public:
    virtual EarlyFrameEnd& early_end() = 0;

protected:
    ~EarlyFrameDevice() = default;
};

// The early-frame end of `device`: itself, a part of its own, or null when it takes no part.
template <typename Device>
EarlyFrameEnd* early_end_of(Device& device) {
    if (auto* end = dynamic_cast<EarlyFrameEnd*>(&device)) return end;
    if (auto* taking_part = dynamic_cast<EarlyFrameDevice*>(&device)) return &taking_part->early_end();
    return nullptr;
}

// Joins two ends of a plain cable when both take part; `join_early_ends(a, b, false)` parts them.
template <typename A, typename B>
void join_early_ends(A& a, B& b, bool joined) {
    EarlyFrameEnd* end_a = early_end_of(a);
    EarlyFrameEnd* end_b = early_end_of(b);
    if (end_a == nullptr || end_b == nullptr) return;
    end_a->set_early_peer(joined ? end_b : nullptr);
    end_b->set_early_peer(joined ? end_a : nullptr);
}

}  // namespace sim::hw
