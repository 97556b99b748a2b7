// An impaired line in the words the impair command takes, with what it has done so far.
#pragma once

#include <string>

#include "sim/hw/line/impairment.h"

namespace lab {

// "ber=1e-05 burst=8 seed=7": the settings that damage, as they would be typed; "no random
// damage" when none does.
// A line that misbehaves and the end that sends on it: a chip, or a host endpoint.
struct ImpairedSender {
    std::string name;
    bool host = false;
    const sim::hw::ImpairedLine* line = nullptr;
};

std::string impairment_settings_text(const sim::hw::ImpairmentSettings& settings);
// "ber=1e-05 seed=1; 655360 bits, 7 flipped in 7 bursts, 0 glitches, 0 drops"
std::string impairment_text(const sim::hw::ImpairedLine& line);

}  // namespace lab
