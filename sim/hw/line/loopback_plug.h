// A loopback plug, the serial engineer's test adapter: a connector whose TXD is wired to its own
// RXD, RTS to CTS, and DTR to DSR and DCD, with RI left open. Unlike the UART's internal
// loopback mode the whole line path runs (the pins, the receiver, the modem inputs), so a
// program can test a port through the driver and the serial core on its own. Remove the plug
// before the device.
#pragma once

#include "sim/hw/line/serial_device.h"

namespace sim::hw {

class LoopbackPlug final : private LineSink {
public:
    explicit LoopbackPlug(SerialDevice& device);
    ~LoopbackPlug();
    LoopbackPlug(const LoopbackPlug&) = delete;
    LoopbackPlug& operator=(const LoopbackPlug&) = delete;

private:
    void line_frame(const LineFrame& frame) override { device_.receive_frame(frame); }
    void line_rts(bool asserted) override { device_.set_modem_input(ModemSignal::cts, asserted); }
    void line_dtr(bool asserted) override {
        device_.set_modem_input(ModemSignal::dsr, asserted);
        device_.set_modem_input(ModemSignal::dcd, asserted);
    }

    SerialDevice& device_;
};

}  // namespace sim::hw
