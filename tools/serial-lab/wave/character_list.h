// The characters of a recording as text: each frame sent on TX and each character a receiver
// sampled on RX, at its start bit's instant, with the errors the receiver found.
#pragma once

#include <string>

#include "sim/hw/wave/wave_recorder.h"

namespace lab {

// One line a character, in time order, for characters whose start bit lies in [from, to);
// "nothing" said plainly when there are none.
std::string character_list(const sim::hw::WaveRecorder& recorder, sim::hw::Picoseconds from,
                           sim::hw::Picoseconds to);

}  // namespace lab
