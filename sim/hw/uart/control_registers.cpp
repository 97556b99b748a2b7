// What the configuration registers select: FIFO depth and trigger level, the clock path, the
// register bank.
#include "sim/hw/uart/control_registers.h"

#include <algorithm>

namespace sim::hw {

namespace {

// Power-on divisor: datasheets leave the latch undefined; 12 (9600 bit/s from 1.8432 MHz) is
// what a PC's firmware leaves behind, and keeps an unprogrammed chip from crawling.
constexpr std::uint8_t reset_divisor_low = 12;
// CPR 32; clock_path divides the clock by CPR / 8, so by 4.
constexpr std::uint8_t cpr_reset = 0x20;  // 16C950 prescaler 4.0

// Fixed receive trigger tables picked by FCTR's trigger-table field, indexed by FCR's choice.
constexpr TriggerTable xr_table_b{8, 16, 24, 28};
constexpr TriggerTable xr_table_c{8, 16, 56, 60};

}  // namespace

// Leaves fifo_depth, rx_trigger and IIR's FIFO bits as they were until update_fifo_levels runs.
void ControlRegisters::to_reset_values() {
    ier = 0;
    lcr = 0;
    lcr_written = 0;
    mcr = 0;
    scr = 0;
    dll = reset_divisor_low;
    dlm = 0;
    efr = 0;
    rx_trigger_choice = 0;
    set_fifo_enabled(false);
    wide_mode = false;
    flow_chars = {};
    ns_excr1 = 0;
    ns_excr2 = 0;
    xr_fctr = 0;
    xr_rx_trigger = 0;
    xr_tx_trigger = 0;
    // Saved before the indexed registers are zeroed, and put back after.
    const std::uint8_t cks = icr[icr_index::cks];
    icr = {};
    icr[icr_index::cpr] = cpr_reset;
    icr[icr_index::cks] = cks;  // the channel reset spares the clock selection
}

// FIFOs off give one holding register; otherwise a board FIFO, then the wide depth, then the
// enhanced depth where the part has one, else the usual depth.
unsigned ControlRegisters::compute_fifo_depth() const {
    if (!fifo_mode) return 1;
    if (fifo_override) return fifo_override;
    if (wide_mode && features.wide_fifo_depth) return features.wide_fifo_depth;
    if (enhanced() && features.enhanced_fifo_depth) return features.enhanced_fifo_depth;
    return features.fifo_depth;
}

void ControlRegisters::update_fifo_levels() {
    fifo_depth = compute_fifo_depth();
    rx_trigger = compute_rx_trigger_level();
    iir_fifo_bits = 0;
    if (fifo_enabled) {
        // A broken FIFO still shows its IIR bits, but fifo_mode stays false, so depth and trigger
        // are 1.
        if (features.fifo == FifoKind::broken) {
            iir_fifo_bits = iir_bits::fifo_broken;
        } else {
            iir_fifo_bits = iir_bits::fifo_enabled;
            if (wide_mode && features.wide_mode_in_iir) iir_fifo_bits |= iir_bits::wide_fifo;
        }
    }
}

unsigned ControlRegisters::compute_rx_trigger_level() const {
    if (!fifo_mode) return 1;
    const unsigned depth = compute_fifo_depth();
    // The part's usual table gives the level unless a later case picks another.
    unsigned level = features.rx_triggers[rx_trigger_choice];
    if (fifo_override) {
        level = features.rx_triggers[rx_trigger_choice];
    } else if (wide_mode && features.wide_fifo_depth) {
        level = features.wide_rx_triggers[rx_trigger_choice];
    } else if (features.indexed_registers && enhanced()) {
        // With ACR's trigger-level bit set, the RTL register gives the level directly.
        level = (icr[icr_index::acr] & acr_bits::trigger_levels)
                    ? icr[icr_index::rtl]
                    : features.enhanced_rx_triggers[rx_trigger_choice];
    } else if (features.xr_trigger_registers) {
        // 1 and 2 pick the fixed tables, 3 the programmed level; 0 keeps the usual table.
        switch (fctr_bits::trigger_table.of(xr_fctr)) {
        case 1:
            level = xr_table_b[rx_trigger_choice];
            break;
        case 2:
            level = xr_table_c[rx_trigger_choice];
            break;
        case 3:
            level = xr_rx_trigger;
            break;
        default:
            break;
        }
    }
    // A programmed level of 0 becomes 1; one above the depth becomes the depth.
    return std::clamp(level, 1u, depth);
}

// Turned on by MCR's AFE on parts with MCR flow control, or by EFR's auto CTS bit.
bool ControlRegisters::auto_cts() const {
    if (features.mcr_auto_flow && (mcr & mcr_bits::afe)) return true;
    return features.efr != EfrAccess::none && (efr & efr_bits::auto_cts);
}

bool ControlRegisters::auto_rts() const {
    // Automatic RTS needs MCR's RTS bit set, whichever enable turns it on.
    if (!(mcr & mcr_bits::rts)) return false;
    if (features.mcr_auto_flow && (mcr & mcr_bits::afe)) return true;
    return features.efr != EfrAccess::none && (efr & efr_bits::auto_rts);
}

// With the defaults (prescale 1/1, 16 samples, divisor 12) and a 1.8432 MHz clock, bit_time gives
// 16 × 12 / 1.8432 MHz, about 104.17 µs: 9600 bit/s.
ClockPath ControlRegisters::clock_path() const {
    ClockPath path;
    std::uint64_t& clock_num = path.prescale_numerator;
    std::uint64_t& clock_den = path.prescale_denominator;
    if (features.natsemi_banks) {
        // EXCR2 PRESL: 00 divides the 24 MHz input by 13 (the PC clock), 01 by 1.625 (eight
        // times faster), 11 by 1. Modelled against the nominal clock so 01 is exactly 8x.
        switch (excr2_bits::prescaler.of(ns_excr2)) {
        case 1:
            clock_num *= 8;
            break;
        case 3:
            clock_num *= 13;
            break;
        default:
            break;
        }
    }
    // These prescalers need both EFR's enhanced bit and MCR's clock-divide bit.
    if (enhanced() && (mcr & mcr_bits::clock_div)) {
        if (features.indexed_registers) {
            // 16C950: the prescaler divides by CPR / 8 (five integer and three fraction bits).
            const unsigned cpr = std::max<unsigned>(icr[icr_index::cpr], 8);
            clock_num *= 8;
            clock_den *= cpr;
        } else if (features.mcr_clock_divide) {
            clock_den *= 4;
        }
    }
    if (features.indexed_registers) {
        const unsigned tcr = tcr_bits::sample_clock.of(icr[icr_index::tcr]);
        if (tcr >= 4) path.samples_per_bit = tcr;  // 0 to 3 mean the usual 16
    }
    // DLM 1 with DLL 0 makes 256; under the low-byte fault it becomes 1.
    unsigned latch = static_cast<unsigned>(dlm) << 8 | dll;
    if (features.divisor_low_byte_bug && dll == 0 && dlm != 0) {
        // This revision miscounts when the low byte is 0; modelled as dropping the low byte.
        latch = dlm;
    }
    path.divisor = latch == 0 ? 0x10000 : latch;
    return path;
}

std::uint8_t ControlRegisters::indexed(std::uint8_t index) const {
    // ID1 to REV read the part's ID bytes; CSR and indices past the table read 0.
    if (index >= icr_index::id1 && index <= icr_index::rev) return features.ids[index - icr_index::id1];
    if (index == icr_index::csr || index >= icr_index::count) return 0;
    return icr[index];
}

std::uint8_t ControlRegisters::read_divisor_byte(bool high) const {
    // Parts with a divisor identification answer with it while the latch holds zero.
    if (features.divisor_id && dll == 0 && dlm == 0) {
        return static_cast<std::uint8_t>(high ? *features.divisor_id >> 8 : *features.divisor_id);
    }
    return high ? dlm : dll;
}

RegisterTarget ControlRegisters::bank_target(unsigned reg, bool is_write) const {
    using Target = RegisterTarget;
    // Banking follows lcr_written as a whole value: bank BF and the NS banks need its exact value,
    // DLAB only its bit.
    const std::uint8_t l = lcr_written;
    const bool dlab = l & lcr_bits::dlab;
    const bool bf = l == lcr_bits::efr_bank && features.efr == EfrAccess::bank_bf;
    const bool xr = bf && features.xr_trigger_registers;
    const bool ns2 = features.natsemi_banks && l == lcr_bits::ns_bank2;
    const bool ns3 = features.natsemi_banks && l == lcr_bits::ns_bank3;
    // Only the low three offset bits count; the XR trigger registers, then NS bank 3, win over
    // DLAB.
    switch (reg & 7u) {
    case 0:
        if (xr) return is_write ? Target::trg : Target::fc;
        if (ns3) return Target::reserved;
        if (dlab) return Target::dll;
        return is_write ? Target::thr : Target::rbr;
    case 1:
        if (xr) return Target::fctr;
        if (ns3) return Target::reserved;
        if (dlab) return Target::dlm;
        return Target::ier;
    case 2:
        // EFR sits in bank BF, or under DLAB on parts that put it there.
        if (bf || (features.efr == EfrAccess::under_dlab && dlab)) return Target::efr;
        if (ns2) return Target::excr1;
        if (ns3) return Target::reserved;
        // Reached only when bank BF's value is written and no earlier case took offset 2.
        if (!is_write && l == lcr_bits::efr_bank && features.bank_bf_register2_reads_zero) {
            return Target::iir_zero;
        }
        return is_write ? Target::fcr : Target::iir;
    case 3:
        // LCR answers at offset 3 in every bank, so any bank can be left.
        return Target::lcr;
    case 4:
        if (bf) return Target::xon1;
        if (ns2) return Target::excr2;
        if (ns3) return Target::reserved;
        return Target::mcr;
    case 5:
        if (bf) return Target::xon2;
        if (ns2 || ns3) return Target::reserved;
        // Writes at offset 5 always reach ICR on the 16C950; reads do only while ACR enables them.
        if (features.indexed_registers && (is_write || icr_read_enabled())) return Target::icr;
        return Target::lsr;
    case 6:
        if (bf) return Target::xoff1;
        if (ns2) return Target::txflv;
        if (ns3) return Target::reserved;
        return Target::msr;
    default:
        if (bf) return Target::xoff2;
        if (ns2) return Target::rxflv;
        if (ns3) return Target::reserved;
        return Target::scr;
    }
}

}  // namespace sim::hw
