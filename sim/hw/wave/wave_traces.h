// A recording as the level changes of each signal, in whole nanoseconds over a window: what a
// value change dump lists and a timing diagram draws. Frames become their bit edges here.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/wave/wave_recorder.h"

namespace sim::hw {

// 'x': not watched then (before the chip was added, while paused, after it was removed).
enum class WaveValue : char { low = '0', high = '1', unknown = 'x' };

struct WaveChange {
    std::int64_t ns = 0;
    WaveValue value = WaveValue::unknown;
};

struct WaveTrace {
    std::size_t source = 0;  // index into the recorder's sources
    WaveSignal signal = WaveSignal::tx;
    // The value at the window's start first, then each change after it, in time order, with no
    // two in a row alike.
    std::vector<WaveChange> changes;
};

inline std::int64_t nearest_ns(Picoseconds ps) {
    return static_cast<std::int64_t>(ps >= 0 ? divide(ps + 500, 1000) : -divide(-ps + 500, 1000));
}

// Every signal of every source (in source order, then signal order), over [from, to]. A source
// whose board drives no interrupt line has no IRQ trace.
std::vector<WaveTrace> wave_traces(const WaveRecorder& recorder, Picoseconds from, Picoseconds to);

}  // namespace sim::hw
