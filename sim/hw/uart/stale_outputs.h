#pragma once

#include <cstdint>

namespace sim::hw {

// What a change may have made stale among a chip's outputs: nothing, the interrupt
// identification and INTR (the hot paths of data and status), or every output pin.
enum class StaleOutputs : std::uint8_t { nothing, interrupt, outputs };

}  // namespace sim::hw
