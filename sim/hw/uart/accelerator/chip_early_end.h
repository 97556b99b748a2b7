// The chip as an early-frame end (early_frames.h), and the switch for everything that exists only
// for speed. It takes stretches early only where it would know them whole (the sender agrees on
// rate and framing, nothing watches or loops the pins back), hands them to ReceiveAhead, and tells
// the far end when how it receives changes. As the sending end, the transmitter hands over to its
// peer (UartTransmitter, TransmitAhead).
#pragma once

#include "sim/hw/line/early_frames.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/line/serial_receiver.h"
#include "sim/hw/uart/accelerator/accelerated_chip.h"
#include "sim/hw/uart/accelerator/receive_ahead.h"
#include "sim/hw/uart/character_timing.h"
#include "sim/hw/uart/uart_faults.h"

namespace sim::hw {

class ChipEarlyEnd final : public EarlyFrameEnd {
public:
    ChipEarlyEnd(AcceleratedChip chip, ReceiveAhead& receive_ahead, SerialReceiver& receiver,
                 const CharacterTiming& timing)
        : chip_(chip), receive_ahead_(receive_ahead), receiver_(receiver), timing_(timing) {}
    ChipEarlyEnd(const ChipEarlyEnd&) = delete;
    ChipEarlyEnd& operator=(const ChipEarlyEnd&) = delete;

    // The speed-only paths on or off; the chip's behaviour does not change.
    void set_acceleration(Acceleration acceleration);
    Acceleration acceleration() const { return acceleration_; }
    // The one place that decides whether the speed-only paths may engage at all: characters
    // taken whole or landed when someone looks, and transmit-ahead. They need acceleration on
    // and a far end across a plain cable that takes part: anything that stands between the two
    // ends (a line that damages or delays what it carries) leaves the chip without a peer, and
    // the model alone decides.
    bool engaged() const { return acceleration_ == Acceleration::on && peer_ != nullptr; }
    EarlyFrameEnd* peer() const { return peer_; }
    // This chip receives differently now: its far end's sender hands over again.
    void reception_changed() {
        if (peer_ != nullptr) peer_->peer_reception_changed();
    }

    // EarlyFrameEnd
    void set_early_peer(EarlyFrameEnd* peer) override;
    // Not while a character begun at an older rate is still sampled: stretches handed over ahead
    // would crowd out the history it is sampled from.
    bool takes_early_frames(LineFormat format, Picoseconds bit) const override;
    void receive_early_frames(const FrameRun& run) override;
    void withdraw_frames(Picoseconds from) override;
    void peer_reception_changed() override;

private:
    AcceleratedChip chip_;
    ReceiveAhead& receive_ahead_;
    SerialReceiver& receiver_;
    const CharacterTiming& timing_;
    EarlyFrameEnd* peer_ = nullptr;
    Acceleration acceleration_ = default_acceleration();
};

}  // namespace sim::hw
