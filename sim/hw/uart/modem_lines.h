// The modem status side: what the far end drives on CTS, DSR, RI and DCD, the MSR lines as the
// chip last sampled them (through the loopback wiring when MCR asks for it) and their change
// bits, which hold until MSR is read.
#pragma once

#include <cstdint>
#include <utility>

#include "sim/hw/line/serial_device.h"
#include "sim/hw/uart/uart_registers.h"

namespace sim::hw {

class ModemLines {
public:
    bool input(ModemSignal signal) const { return (inputs_ & line_bit(signal)) != 0; }
    void set_input(ModemSignal signal, bool asserted) {
        inputs_ =
            static_cast<std::uint8_t>(asserted ? inputs_ | line_bit(signal) : inputs_ & ~line_bit(signal));
    }
    // Samples the lines again, from the far end or, in loopback, from MCR's own outputs (none
    // when the loopback is broken), and sets the change bits of those that moved.
    void sample(std::uint8_t mcr, bool loopback, bool loopback_broken);

    std::uint8_t lines() const { return lines_; }
    std::uint8_t deltas() const { return deltas_; }
    std::uint8_t msr() const { return static_cast<std::uint8_t>(lines_ | deltas_); }
    bool cts() const { return (lines_ & msr_bits::cts) != 0; }
    // Reading MSR clears the change bits; true when there were any.
    bool clear_deltas() { return std::exchange(deltas_, std::uint8_t{0}) != 0; }

private:
    // The far end's levels are kept in the bits MSR shows them in.
    static constexpr std::uint8_t line_bit(ModemSignal signal) {
        switch (signal) {
        case ModemSignal::cts:
            return msr_bits::cts;
        case ModemSignal::dsr:
            return msr_bits::dsr;
        case ModemSignal::ri:
            return msr_bits::ri;
        case ModemSignal::dcd:
            return msr_bits::dcd;
        }
        return 0;
    }

    std::uint8_t inputs_ = 0;
    std::uint8_t lines_ = 0;
    std::uint8_t deltas_ = 0;
};

}  // namespace sim::hw
