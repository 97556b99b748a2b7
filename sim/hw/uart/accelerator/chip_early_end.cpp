#include "sim/hw/uart/accelerator/chip_early_end.h"

#include "sim/hw/uart/accelerator/accelerated_chip_calls.h"

namespace sim::hw {

void ChipEarlyEnd::set_acceleration(Acceleration acceleration) {
    chip_.stop_deferring();
    chip_.replan_transmitter();
    acceleration_ = acceleration;
    reception_changed();
}

void ChipEarlyEnd::set_early_peer(EarlyFrameEnd* peer) {
    // What was handed over to the old peer and has not begun goes back to one event a character.
    chip_.stop_deferring();
    chip_.replan_transmitter();
    peer_ = peer;
}

bool ChipEarlyEnd::takes_early_frames(LineFormat format, Picoseconds bit) const {
    return engaged() && !chip_.watched() && !chip_.loopback() && format == timing_.format &&
           bit == timing_.bit && !receiver_.finishing_older_framing();
}

void ChipEarlyEnd::receive_early_frames(const FrameRun& run) {
    if (chip_.watched() || chip_.loopback() || !engaged()) [[unlikely]] {
        for (std::size_t i = 0; i < run.size(); ++i) chip_.receive_frame(run.frame(i));
        return;
    }
    receive_ahead_.receive_run(run);
}

void ChipEarlyEnd::withdraw_frames(Picoseconds from) {
    if (chip_.loopback()) return;
    // The far end takes back only what has not begun; what has come due here by now lands
    // first, so that the time-out check counts from where this chip truly stands.
    chip_.catch_up();
    receive_ahead_.withdraw(from);
}

void ChipEarlyEnd::peer_reception_changed() { chip_.replan_transmitter(); }

}  // namespace sim::hw
