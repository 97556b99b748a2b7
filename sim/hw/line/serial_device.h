// The serial connector of a device: what it receives on RXD and its modem inputs, and where it
// sends TXD, RTS and DTR. Cables join two connectors.
#pragma once

#include <cstdint>

#include "sim/hw/line/line_frame.h"

namespace sim::hw {

enum class ModemSignal : std::uint8_t { cts, dsr, ri, dcd };

// Where a device's outputs go: the far end of its cable.
class LineSink {
public:
    virtual void line_frame(const LineFrame& frame) = 0;  // a stretch of TXD began
    // Stretches handed over early in a row (see below), in one call.
    virtual void line_frames(const FrameRun& run) {
        for (std::size_t i = 0; i < run.size(); ++i) line_frame(run.frame(i));
    }
    virtual void line_rts(bool asserted) = 0;
    virtual void line_dtr(bool asserted) = 0;

    // A sender may hand over stretches that begin later, when the far end takes them early: a
    // transmit FIFO draining at a steady rate. It takes back those that start at or after `from`
    // (none has begun) when what it sends changes.
    virtual bool takes_early_frames() const { return false; }
    virtual void line_withdraw(Picoseconds /*from*/) {}
    // The far end (the device this sink belongs to) tells its own sender that how it receives
    // changed: stretches handed over early must be handed over again as they begin.
    virtual void line_reception_changed() {}

protected:
    ~LineSink() = default;
};

class SerialDevice {
public:
    virtual ~SerialDevice() = default;
    virtual void receive_frame(const LineFrame& frame) = 0;  // on RXD
    // A row of stretches handed over early, in one call: a device that knows characters whole
    // checks once that they agree with how it receives.
    virtual void receive_frames(const FrameRun& run) {
        for (std::size_t i = 0; i < run.size(); ++i) receive_frame(run.frame(i));
    }
    virtual void set_modem_input(ModemSignal signal, bool asserted) = 0;
    // Null detaches; the device then drives nothing.
    virtual void attach_line(LineSink* sink) = 0;
    virtual bool rts_output() const = 0;
    virtual bool dtr_output() const = 0;

    // Stretches handed over before they begin (see LineSink).
    virtual bool takes_early_frames() const { return false; }
    virtual void withdraw_frames(Picoseconds /*from*/) {}
    // The device at the other end of the cable receives differently now.
    virtual void peer_reception_changed() {}
};

}  // namespace sim::hw
