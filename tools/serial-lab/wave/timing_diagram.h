// A recording drawn as a timing diagram in SVG: one row per signal, the data lines with the bit
// cells of each character and the character under its frame (as the sender framed it on TX, as
// the chip's receiver sampled it on RX, errors marked), and a time axis in µs or ms.
#pragma once

#include <string>

#include "sim/hw/wave/wave_recorder.h"

namespace lab {

// The window [from, to] must lie inside the recording and not be empty.
std::string timing_diagram(const sim::hw::WaveRecorder& recorder, sim::hw::Picoseconds from,
                           sim::hw::Picoseconds to);

}  // namespace lab
