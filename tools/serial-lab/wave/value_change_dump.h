// A recording as an IEEE 1364 value change dump, the format GTKWave, PulseView and sigrok read:
// one scope per chip, the signals under the names its datasheet gives them, time in the
// machine's nanoseconds.
#pragma once

#include <ostream>

#include "sim/hw/wave/wave_recorder.h"

namespace lab {

void write_value_change_dump(std::ostream& out, const sim::hw::WaveRecorder& recorder,
                             sim::hw::Picoseconds from, sim::hw::Picoseconds to);

}  // namespace lab
