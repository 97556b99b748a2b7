/*
 * Stops handing over ahead, withdrawing from the peer the frames not yet begun.
 */
#include "sim/hw/uart/accelerator/transmit_ahead.h"

namespace sim::hw {

void TransmitAhead::stop(TimePoint tsr_end, EarlyFrameEnd* peer) {
    if (ahead_ != 0 && peer != nullptr) peer->withdraw_frames(to_picoseconds(tsr_end));
    ahead_ = 0;
    active_ = false;
}

}  // namespace sim::hw
