// How the lab names what a recording holds: signal labels, the note on what the limit dropped.
#pragma once

#include <string>

#include "sim/hw/wave/wave_recorder.h"

namespace lab {

// "TX", ..., "INTR", and the interrupt line by its number ("IRQ4").
std::string signal_label(const sim::hw::WaveRecorder::Source& source, sim::hw::WaveSignal signal);

// "the store was full at 1.204ms (limit 1000 records): 3020 later changes dropped (TX 1500,
// RX 1500, INTR 20)"; empty when nothing was dropped.
std::string dropped_note(const sim::hw::WaveRecorder& recorder);

// "1.204ms" for a time in picoseconds, to the nanosecond.
std::string format_wave_time(sim::hw::Picoseconds at);

}  // namespace lab
