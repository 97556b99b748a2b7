// The pins the chip shares with the line: TXD and what it drives (the line, or in loopback the
// chip's own receiver), the break held on it, and the logic analyzer that watches TXD, RXD and
// the modem inputs. A probe is served out of line, so that the plain paths make one test of it.
#pragma once

#include "sim/hw/event_queue.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/line/serial_device.h"
#include "sim/hw/line/serial_receiver.h"
#include "sim/hw/uart/output_pins.h"
#include "sim/hw/wave/pin_probe.h"

namespace sim::hw {

class SerialPins {
public:
    LineSink* line() const { return line_; }
    PinProbe* probe() const { return probe_; }
    void set_probe(PinProbe* probe) { probe_ = probe; }

    // A line put on TXD learns the levels the chip drives now.
    void attach(LineSink* sink, const OutputPins& outputs, bool looping, TimePoint now) {
        line_ = sink;
        if (!line_) return;
        line_->line_rts(outputs.rts());
        line_->line_dtr(outputs.dtr());
        if (break_on_wire_ && !looping) line_->line_frame(make_break(to_picoseconds(now)));
    }

    // A stretch on TXD. In loopback the serial output idles at mark and the shift register feeds
    // the receiver (nothing, when the loopback is broken).
    void transmit(const LineFrame& frame, bool looping, bool loopback_broken, SerialReceiver& receiver) {
        if (probe_ && !looping) [[unlikely]]
            probe_->pin_frame(UartPin::tx, frame);
        if (looping) {
            if (!loopback_broken) receiver.frame_arrived(frame);
        } else if (line_) {
            line_->line_frame(frame);
        }
    }
    // LCR's break bit changed: TXD goes to space, or back to mark.
    void set_break(bool on, TimePoint now, bool looping, bool loopback_broken, SerialReceiver& receiver) {
        const Picoseconds at = to_picoseconds(now);
        transmit(on ? make_break(at) : make_mark(at), looping, loopback_broken, receiver);
        break_on_wire_ = on;
    }

    // A stretch on RXD with a probe watching; the receiver input is disconnected from the pin
    // while in loopback.
    [[gnu::cold, gnu::noinline]] void received_probed(const LineFrame& frame, bool looping,
                                                      SerialReceiver& receiver) {
        probe_->pin_frame(UartPin::rx, frame);
        if (!looping) receiver.frame_arrived(frame);
    }
    // A character the receiver sampled, at its instant, before the chip takes it.
    void character_sampled(const ReceivedCharacter& c) {
        if (probe_) [[unlikely]]
            report_character(c);
    }
    void modem_input_changed(ModemSignal signal, bool asserted) {
        if (probe_) [[unlikely]]
            probe_->pin_level(pin_of(signal), asserted);
    }

private:
    [[gnu::cold, gnu::noinline]] void report_character(const ReceivedCharacter& c) {
        probe_->character_sampled(c);
    }
    static constexpr UartPin pin_of(ModemSignal signal) {
        switch (signal) {
        case ModemSignal::cts:
            return UartPin::cts;
        case ModemSignal::dsr:
            return UartPin::dsr;
        case ModemSignal::ri:
            return UartPin::ri;
        case ModemSignal::dcd:
            return UartPin::dcd;
        }
        return UartPin::cts;
    }

    LineSink* line_ = nullptr;
    PinProbe* probe_ = nullptr;
    bool break_on_wire_ = false;
};

}  // namespace sim::hw
