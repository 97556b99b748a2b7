// The interrupt identification: which source INTR reports, by the 16550's priorities (line
// status, time-out / received data, THR empty, modem status), computed again whenever a change
// may have moved it, so that reading IIR and driving INTR cost nothing per look.
#pragma once

#include <cstdint>

#include "sim/hw/uart/control_registers.h"
#include "sim/hw/uart/modem_lines.h"
#include "sim/hw/uart/receive_fifo.h"
#include "sim/hw/uart/uart_faults.h"
#include "sim/hw/uart/uart_registers.h"
#include "sim/hw/uart/uart_transmitter.h"

namespace sim::hw {

class InterruptIdentification {
public:
    // IIR as last computed.
    std::uint8_t value() const { return iir_; }
    // The level INTR shows for it.
    bool pending(const UartFaults& faults) const { return interrupt_from(iir_, faults); }

    // Computes IIR from the sources again; returns INTR's level.
    bool refresh(const ControlRegisters& regs, const UartFaults& faults, const ReceiveFifo& rx,
                 const UartTransmitter& transmitter, const ModemLines& modem) {
        iir_ = compute(regs, faults, rx, transmitter, modem);
        return interrupt_from(iir_, faults);
    }

    // Reading IIR while THR empty is the reported source clears that interrupt.
    static bool read_clears_thr_empty(std::uint8_t value, const UartFaults& faults) {
        return !faults.stuck_iir && (value & iir_bits::source_mask) == iir_bits::thr_empty;
    }

private:
    static bool interrupt_from(std::uint8_t iir, const UartFaults& faults) {
        if (faults.interrupt_output_dead) return false;
        if (faults.stuck_iir) return true;
        return (iir & iir_bits::no_interrupt) == 0;
    }

    static std::uint8_t compute(const ControlRegisters& regs, const UartFaults& faults, const ReceiveFifo& rx,
                                const UartTransmitter& transmitter, const ModemLines& modem) {
        if (faults.stuck_iir) return *faults.stuck_iir;
        const std::uint8_t fifo_bits = regs.iir_fifo_bits;
        if (!regs.unit_enabled()) return fifo_bits | iir_bits::no_interrupt;
        const bool timeout_enabled =
            regs.features.unit_enable ? (regs.ier & ier_bits::sleep) : (regs.ier & ier_bits::rdi);
        const bool data_ready = regs.fifo_mode ? rx.level() >= regs.rx_trigger : rx.holds_own();
        // A pending time-out is reported before received data: IIR bit 3 is set along with bit 2
        // whenever the time-out is pending, the trigger level reached or not (16550 datasheet).
        std::uint8_t id = iir_bits::no_interrupt;
        if ((regs.ier & ier_bits::rlsi) && (rx.overrun() || rx.shown_errors(regs)))
            id = iir_bits::line_status;
        else if (timeout_enabled && rx.timeout_pending())
            id = iir_bits::rx_timeout;
        else if ((regs.ier & ier_bits::rdi) && data_ready)
            id = iir_bits::rx_data;
        else if ((regs.ier & ier_bits::thri) && transmitter.thre())
            id = iir_bits::thr_empty;
        else if ((regs.ier & ier_bits::msi) && modem.deltas())
            id = iir_bits::modem_status;
        return static_cast<std::uint8_t>(fifo_bits | id);
    }

    std::uint8_t iir_ = iir_bits::no_interrupt;
};

}  // namespace sim::hw
