// One model of the 8250/16450/16550 family and its descendants, configured by a feature set.
// Registers with their banks, FIFOs with trigger levels and the character timeout, timing from
// clock, divisor and framing, interrupt identification with the 16550's priorities and clearing
// rules, loopback, modem lines, break, errors, overrun, sleep and automatic flow control.
//
// The chip is made of the parts its datasheet draws, each a member with one job: the
// configuration registers and what they select (ControlRegisters), the transmitter side
// (UartTransmitter), the receiver side with its FIFO and character time-out (ReceiveFifo) fed by
// the line sampler (SerialReceiver), the modem lines (ModemLines), the register file with its
// banks (RegisterFile), the interrupt identification (InterruptIdentification), the output pins
// (OutputPins) and the serial pins with what TXD drives (SerialPins). The chip itself is their
// face to the bus and the line, and keeps them in step. What exists only for speed is the
// accelerator's (accelerator/): characters known whole before they land (ReceiveAhead) and
// transmit-ahead (TransmitAhead); it asks the chip whether a character may land unseen
// (lands_quietly) and steps aside whenever the model must decide.
//
// Time comes only from the event queue: each part owns its events.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sim/hw/event_queue.h"
#include "sim/hw/line/early_frames.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/line/serial_device.h"
#include "sim/hw/line/serial_receiver.h"
#include "sim/hw/uart/accelerator/accelerated_chip.h"
#include "sim/hw/uart/accelerator/arrivals.h"
#include "sim/hw/uart/accelerator/chip_early_end.h"
#include "sim/hw/uart/accelerator/receive_ahead.h"
#include "sim/hw/uart/character_timing.h"
#include "sim/hw/uart/control_registers.h"
#include "sim/hw/uart/fixed_ring.h"
#include "sim/hw/uart/interrupt_identification.h"
#include "sim/hw/uart/modem_lines.h"
#include "sim/hw/uart/output_pins.h"
#include "sim/hw/uart/receive_fifo.h"
#include "sim/hw/uart/register_file.h"
#include "sim/hw/uart/serial_pins.h"
#include "sim/hw/uart/stale_outputs.h"
#include "sim/hw/uart/uart_faults.h"
#include "sim/hw/uart/uart_features.h"
#include "sim/hw/uart/uart_presets.h"
#include "sim/hw/uart/uart_registers.h"
#include "sim/hw/uart/uart_transmitter.h"
#include "sim/hw/wave/pin_probe.h"

namespace sim::hw {

class UartChip final : public UartRegisters, public SerialDevice, public EarlyFrameDevice {
public:
    UartChip(EventQueue& events, const UartFeatures& features);
    UartChip(EventQueue& events, UartModel model);
    ~UartChip() override;
    UartChip(const UartChip&) = delete;
    UartChip& operator=(const UartChip&) = delete;

    // UartRegisters
    std::uint8_t read(unsigned reg) override;
    void write(unsigned reg, std::uint8_t value) override;
    std::string_view register_name(unsigned reg, bool is_write) const override;
    bool interrupt_output() const override { return pins_.intr(); }
    bool out1() const override { return pins_.out1(); }
    bool out2() const override { return pins_.out2(); }
    void set_output_listener(UartOutputListener* listener) override { pins_.set_listener(listener); }
    // The board's interrupt pin, when INTR reaches it through nothing but `gate` (null: none).
    void set_interrupt_pin(InterruptPin* pin, InterruptGate gate) { pins_.set_interrupt_pin(pin, gate); }
    // The accesses of the row offset `reg` reaches under the bank in force, for a bus that calls
    // them without passing through read and write; called with this chip. Whoever takes them
    // listens for the bank to change (null: no one does).
    RegisterFile::ReadAccess direct_read(unsigned reg) const { return register_file_.read_access(reg); }
    RegisterFile::WriteAccess direct_write(unsigned reg) const { return register_file_.write_access(reg); }
    void set_bank_listener(BankListener* listener) { register_file_.set_bank_listener(listener); }
    BankListener* bank_listener() const { return register_file_.bank_listener(); }

    // SerialDevice
    void receive_frame(const LineFrame& frame) override;
    void set_modem_input(ModemSignal signal, bool asserted) override;
    void attach_line(LineSink* sink) override;
    // Where TXD goes now, so that something can be put in between (a line's impairments).
    LineSink* line() const { return serial_pins_.line(); }
    bool rts_output() const override { return pins_.rts(); }
    bool dtr_output() const override { return pins_.dtr(); }

    // EarlyFrameDevice: the chip takes part through its accelerator.
    EarlyFrameEnd& early_end() override { return early_end_; }

    // The speed-only paths on or off; the chip's behaviour does not change.
    void set_acceleration(Acceleration acceleration) { early_end_.set_acceleration(acceleration); }
    Acceleration acceleration() const { return early_end_.acceleration(); }

    // Board-level controls.
    void set_input_clock(std::uint32_t hz);
    std::uint32_t input_clock() const { return clock_hz_; }
    // A board FIFO that replaces the chip's own (the RSA board's 2048 bytes); 0 for the chip's.
    void set_fifo_depth_override(unsigned depth);
    void clear_fifos();
    void set_faults(const UartFaults& faults);
    const UartFaults& faults() const { return faults_; }
    // Power-on reset (the MR pin).
    void reset();
    // A logic analyzer on the pins; null takes it off. The chip tells the probe when it goes.
    void set_pin_probe(PinProbe* probe);
    PinProbe* pin_probe() const { return serial_pins_.probe(); }

    // Observation, for tests, benches and the lab. What has come due by now is taken first (the
    // characters that have landed, the transmitter's progress), so these are not const; nothing
    // anyone could have seen changes.
    const UartFeatures& features() const { return regs_.features; }
    std::uint8_t peek(unsigned reg);
    std::uint8_t lcr() const { return regs_.lcr; }
    std::uint8_t mcr() const { return regs_.mcr; }
    std::uint8_t ier() const { return regs_.ier; }
    std::uint8_t efr() const { return regs_.efr; }
    // A 16C950 indexed register, without side effects.
    std::uint8_t icr(std::uint8_t index) const { return regs_.indexed(index); }
    std::uint16_t divisor() const { return regs_.divisor(); }
    LineFormat line_format() const { return regs_.line_format(); }
    Picoseconds bit_time() const { return timing_.bit; }
    using ClockPath = sim::hw::ClockPath;
    ClockPath clock_path() const { return regs_.clock_path(); }
    Duration character_time() const { return timing_.character; }
    // The receive FIFO's character time-out (CharacterTiming::timeout_characters).
    Duration character_timeout() const { return timing_.timeout(); }
    bool fifo_enabled() const { return regs_.fifo_enabled; }
    unsigned fifo_depth() const { return regs_.fifo_depth; }
    unsigned rx_trigger_level() const { return regs_.rx_trigger; }
    std::size_t rx_level() {
        catch_up();
        return rx_fifo_level();
    }
    std::size_t tx_level() {
        transmitter_.catch_up();
        return transmitter_.level();
    }
    bool transmitter_busy() {
        transmitter_.catch_up();
        return transmitter_.busy();
    }
    bool break_active() const { return regs_.break_active(); }
    bool loopback() const { return regs_.loopback(); }
    bool asleep();
    bool unit_enabled() const { return regs_.unit_enabled(); }
    // What the far end drives on a modem input pin (loopback aside).
    bool modem_input(ModemSignal signal) const { return modem_.input(signal); }
    // The levels on the serial data pins now (true: mark), as far as the chip knows them: TX is
    // at space only during a break, RX as the receiver last saw the wire.
    bool tx_pin_level() const { return loopback() || !break_active(); }
    bool rx_pin_level() const;

private:
    friend class TransmittingChip;
    friend class ReceivingChip;
    friend class RegisterFile;
    friend class AcceleratedChip;

    // Whether the speed-only paths may engage at all (ChipEarlyEnd::engaged), and the far end
    // the transmitter hands over to.
    bool accelerating() const { return early_end_.engaged(); }
    EarlyFrameEnd* early_peer() const { return early_end_.peer(); }

    using Stale = StaleOutputs;

    bool fifo_mode() const { return regs_.fifo_mode; }
    void emit(const LineFrame& frame) {
        serial_pins_.transmit(frame, loopback(), faults_.loopback_broken, receiver_);
    }
    // The plain path, inline in its own source file; and the same path with a probe attached,
    // out of line: report, then do what the plain path does.
    [[gnu::cold, gnu::noinline]] void update_outputs_probed();

    // Receive path. A character that changes no output when it lands is taken when the chip
    // is next looked at (catch_up), without an event of its own; anything that could change
    // that makes the receiver give it its event after all (stop_deferring).
    void character_received(const ReceivedCharacter& c);
    void catch_up() {
        if (arrivals().due_by(events_.now())) [[unlikely]]
            receive_ahead_.take_arrivals_until(events_.now());
        receiver_.catch_up();
    }
    void stop_deferring();
    inline void take_character(const ReceivedCharacter& c);
    // Everything that has come due by now: arrivals, characters the receiver takes late and the
    // transmitter's progress. A register access makes one comparison while nothing is due:
    // `next_due_` is never later than the first of them (each change that could make one come
    // sooner lowers it), and the slow path sets it to that instant again.
    void bring_up_to_date() {
        if (events_.now() >= next_due_) [[unlikely]]
            bring_up_to_date_slow();
    }
    [[gnu::noinline]] void bring_up_to_date_slow();
    void due_no_later_than(TimePoint t) {
        if (t < next_due_) next_due_ = t;
    }

    // Characters known whole before they land (see the top of this file), all of them older than
    // anything the receiver still holds. The ring is the receive FIFO's member, so the chip's
    // looks at it cost no more than a look at the FIFO; what it means is the accelerator's.
    const ArrivalRing& arrivals() const { return rx_.arrivals(); }
    std::size_t rx_fifo_level() const { return rx_.level(); }
    // The one rule for a character landing unseen (without an event, when the chip is next looked
    // at): in FIFO mode, without errors, with the FIFO at `level` and still below the trigger
    // level after it, and no automatic RTS hold, it changes no output as it lands (neither INTR
    // nor RTS), as long as nothing watches the pins and the receiver takes characters at all.
    // Whoever lands it unseen must have the time-out check set, as landing would set it.
    bool lands_unwatched() const {
        return serial_pins_.probe() == nullptr && fifo_mode() && !regs_.receiver_disabled();
    }
    bool lands_quietly(std::size_t level, std::uint8_t errors) const {
        return errors == 0 && level + 1 < regs_.rx_trigger && !rx_.rts_held() && lands_unwatched();
    }
    // Landing, as the accelerator asks: `count` arrivals landed in place after `level`
    // characters, the last at `last`; one landed as the receiver lands a character.
    void landed_in_place(std::size_t level, std::size_t count, TimePoint last) {
        refresh(rx_.landed_in_place(level, count, last));
    }
    void land(const ArrivalRing::Arrival& a);
    // The receiver's input is switched (loopback, reset): what has not landed is lost.
    void switch_receiver_source();
    void resize_fifos();
    // This chip receives differently now: its far end's sender hands over again.
    void reception_changed() { early_end_.reception_changed(); }
    // Modem lines, timing, outputs.
    void modem_inputs_changed();
    void update_timing();
    // The outputs are kept up to date after every access and event: each change brings what
    // it made stale up to date, so the interrupt identification is computed once per change,
    // not per look. refresh(Stale::interrupt) recomputes IIR and INTR alone, on a path of its
    // own: the data path's changes keep no frame for the pins they cannot move.
    void refresh(Stale stale) {
        if (stale == Stale::interrupt)
            refresh_interrupt();
        else if (stale == Stale::outputs)
            refresh_outputs();
    }
    [[gnu::noinline]] void refresh_interrupt();
    [[gnu::noinline]] void refresh_outputs();
    void update_outputs() { refresh_outputs(); }
    inline void drive_outputs();
    bool pending_interrupt() const { return iir_.pending(faults_); }
    void registers_to_reset_values();

    EventQueue& events_;
    ControlRegisters regs_;
    CharacterTiming timing_;
    UartFaults faults_{};
    std::uint32_t clock_hz_;

    // The row each offset reaches under the bank in force, and the access through it.
    RegisterFile register_file_;

    // Receiver. Taking a character that is due changes nothing anyone has seen, so observers
    // take it too.
    SerialReceiver receiver_;
    ReceiveFifo rx_{events_, ReceivingChip{*this}, regs_, timing_, receiver_};
    ReceiveAhead receive_ahead_{events_, AcceleratedChip{*this}, rx_, receiver_, regs_};
    // No arrival, late character or transmitter step comes due before this (see
    // bring_up_to_date).
    TimePoint next_due_{};

    // Transmitter. What has begun by now is taken when anyone looks (catch_up).
    UartTransmitter transmitter_{events_, TransmittingChip{*this}, regs_, timing_};

    ModemLines modem_;

    // Outputs.
    InterruptIdentification iir_;
    OutputPins pins_;
    SerialPins serial_pins_;
    ChipEarlyEnd early_end_{AcceleratedChip{*this}, receive_ahead_, receiver_, timing_};
};

}  // namespace sim::hw
