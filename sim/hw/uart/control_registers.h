// The registers that configure the chip, as last written, and what they select: the register
// each offset reaches under the bank in force, the FIFO depth and receive trigger level, the
// clock path to the bit rate, automatic flow control and the units switched off. Plain values:
// the chip writes them, then acts on what changed.
#pragma once

#include <array>
#include <cstdint>

#include "sim/hw/line/line_frame.h"
#include "sim/hw/uart/uart_features.h"
#include "sim/hw/uart/uart_registers.h"

namespace sim::hw {

// What an access to an offset reaches under the current banking.
enum class RegisterTarget : std::uint8_t {
    rbr,
    thr,
    dll,
    dlm,
    ier,
    iir,
    iir_zero,
    fcr,
    efr,
    lcr,
    mcr,
    lsr,
    msr,
    scr,
    icr,
    xon1,
    xon2,
    xoff1,
    xoff2,
    trg,
    fc,
    fctr,
    excr1,
    excr2,
    txflv,
    rxflv,
    reserved,
    count,
};

// How the input clock becomes the bit rate: the prescaler the part applies (a fraction: the
// NS fast-clock mode, the 650/850 clock divide, the 16C950's CPR), the sample clocks a bit
// and the divisor as the counter takes it (0x10000 for 0).
struct ClockPath {
    std::uint64_t prescale_numerator = 1;
    std::uint64_t prescale_denominator = 1;
    unsigned samples_per_bit = 16;
    unsigned divisor = 0x10000;
};

struct ControlRegisters {
    explicit ControlRegisters(const UartFeatures& part) : features(part) {}

    UartFeatures features;
    unsigned fifo_override = 0;  // a board FIFO replacing the chip's own (RSA); 0 for the chip's

    std::uint8_t ier = 0, lcr = 0, mcr = 0, scr = 0, dll = 0, dlm = 0, efr = 0;
    std::uint8_t lcr_written = 0;  // NS parts: the last value written to offset 3 (BSR)
    // Which of the part's four receive trigger levels FCR chose (its trigger field, 0 to 3).
    std::uint8_t rx_trigger_choice = 0;
    bool fifo_enabled = false;
    bool fifo_mode = false;                    // FIFOs enabled on a part whose FIFOs work
    bool wide_mode = false;                    // FCR bit 5 under the divisor latch (TI16750, 16C950)
    std::array<std::uint8_t, 4> flow_chars{};  // XON1, XON2, XOFF1, XOFF2
    std::uint8_t ns_excr1 = 0, ns_excr2 = 0;
    std::uint8_t xr_fctr = 0, xr_rx_trigger = 0, xr_tx_trigger = 0;
    std::array<std::uint8_t, icr_index::count> icr{};

    // FIFO depth, receive trigger level and IIR's FIFO bits, from the registers that choose
    // them; kept here since the data path asks on every character (update_fifo_levels).
    unsigned fifo_depth = 1;
    unsigned rx_trigger = 1;
    std::uint8_t iir_fifo_bits = 0;  // IIR bits 7-5: FIFOs on, broken, 64-byte mode

    // Every register at its reset value (the clock selection excepted).
    void to_reset_values();
    // FCR bit 0, and with it whether the FIFOs work.
    void set_fifo_enabled(bool enabled) {
        fifo_enabled = enabled;
        fifo_mode = enabled && features.fifo == FifoKind::working;
    }
    void update_fifo_levels();
    unsigned compute_fifo_depth() const;
    unsigned compute_rx_trigger_level() const;

    bool enhanced() const { return (efr & efr_bits::enhanced) != 0; }
    bool loopback() const { return (mcr & mcr_bits::loop) != 0; }
    bool break_active() const { return (lcr & lcr_bits::sbc) != 0; }
    bool unit_enabled() const { return !features.unit_enable || (ier & ier_bits::uue); }
    bool receiver_disabled() const {
        return !unit_enabled() ||
               (features.indexed_registers && (icr[icr_index::acr] & acr_bits::rx_disable));
    }
    bool transmitter_disabled() const {
        return !unit_enabled() ||
               (features.indexed_registers && (icr[icr_index::acr] & acr_bits::tx_disable));
    }
    bool auto_cts() const;
    bool auto_rts() const;
    LineFormat line_format() const { return LineFormat::from_lcr(lcr); }
    std::uint16_t divisor() const { return static_cast<std::uint16_t>(dlm << 8 | dll); }
    ClockPath clock_path() const;

    // A 16C950 indexed register as a read shows it, without side effects.
    std::uint8_t indexed(std::uint8_t index) const;
    bool icr_read_enabled() const {
        return features.indexed_registers && (icr[icr_index::acr] & acr_bits::icr_read);
    }
    std::uint8_t read_divisor_byte(bool high) const;
    // What an access to an offset reaches under the banking of `lcr_written` and ACR.
    RegisterTarget bank_target(unsigned reg, bool is_write) const;
};

}  // namespace sim::hw
